// The status line written by the supervisor's writer and read by the
// client's reader: every field comes back as it went out, at the widths
// the format promises, and writing what was read gives the same bytes.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "protocol/state_line.h"
#include "protocol/status_line.h"

namespace {

using Names = std::vector<std::string>;

// Every byte a name may hold and still be read back: the printable ones
// without blanks, and without the separators ':' and ','.
std::string every_allowed_byte()
{
    std::string name;
    for (int c = 0x21; c <= 0x7e; ++c)
        if (c != ':' && c != ',')
            name += static_cast<char>(c);
    return name;
}

std::string written(const StatusLine& line, const Names& needs, const Names& needed_by)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    put_status_line(out, line, needs, needed_by);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

std::string written_back(const StatusLine& line)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    put_status_line(out, line);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

Names names_of(const NameList& list)
{
    Names out;
    for (std::string_view n : list)
        out.emplace_back(n);
    return out;
}

struct Case {
    const char* label;
    StatusLine line;
    Names needs;
    Names needed_by;
    Life life;
};

StatusLine make(std::string_view name, int32_t pid, int64_t started)
{
    StatusLine l;
    l.name = name;
    l.pid = pid;
    l.started = started;
    return l;
}

StatusLine ended(StatusLine l, int32_t wait_status, int64_t reaped)
{
    l.ended = true;
    l.wait_status = wait_status;
    l.reaped = reaped;
    return l;
}

StatusLine sigterm(StatusLine l, int64_t at)
{
    l.sigterm_sent = true;
    l.sigterm_time = at;
    return l;
}

StatusLine with_finish(StatusLine l, int32_t pid)
{
    l.finish_pid = pid;
    return l;
}

StatusLine by_hand(StatusLine l)
{
    l.manual = true;
    return l;
}

TEST(StatusLineRoundTrip, EveryFieldComesBackAsItWentOut)
{
    const std::string odd = every_allowed_byte();
    const Names many = {"a", "group/b", odd, "c.d-e_f", "x/y/z", "0", "9", "~", "ab", "ba"};
    const Case cases[] = {
        {"running, every field that may be empty empty", make("web", 812, 1765900000), {}, {},
         Life::running},
        {"a name with every byte a name may hold", make(odd, 1, 2), {odd}, {odd}, Life::running},
        {"times beyond 32 bits and at the 64-bit limit",
         sigterm(ended(make("t", 1, 4294967296LL), 0, 4294967297LL), INT64_MAX), {}, {},
         Life::ended},
        {"times of zero are written, not left empty",
         sigterm(ended(make("z", 0, 0), 0, 0), 0), {}, {}, Life::ended},
        {"the largest pid and finish pid", with_finish(ended(make("p", INT32_MAX, 5), 256, 6), INT32_MAX),
         {}, {}, Life::finishing},
        {"negative pid and the lowest wait status", ended(make("n", INT32_MIN, 5), INT32_MIN, 6), {}, {},
         Life::ended},
        {"the highest wait status, core dumped", ended(make("c", -1, 5), INT32_MAX, 6), {}, {},
         Life::ended},
        {"a signal with core dump", ended(make("s", 7, 5), 139, 6), {}, {}, Life::ended},
        {"stopping, started by hand", by_hand(sigterm(make("m", 7, 5), 6)), {}, {}, Life::stopping},
        {"a finish process of an older run while a new one runs", with_finish(make("f", 9, 5), 8), {},
         {}, Life::running},
        {"need lists of one and of many", by_hand(make("l", 3, 4)), {"db"}, many, Life::running},
        {"many needs, needed by none", make("l", 3, 4), many, {}, Life::running},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string text = written(c.line, c.needs, c.needed_by);
        ASSERT_TRUE(text.ends_with('\n')) << text;
        ASSERT_EQ(text.find('\n'), text.size() - 1) << text;
        StatusLine r;
        ASSERT_TRUE(parse_status_line(std::string_view(text).substr(0, text.size() - 1), r)) << text;
        EXPECT_EQ(r.name, c.line.name);
        EXPECT_EQ(r.pid, c.line.pid);
        EXPECT_EQ(r.started, c.line.started);
        EXPECT_EQ(r.ended, c.line.ended);
        EXPECT_EQ(r.wait_status, c.line.wait_status);
        EXPECT_EQ(r.reaped, c.line.reaped);
        EXPECT_EQ(r.manual, c.line.manual);
        EXPECT_EQ(r.sigterm_sent, c.line.sigterm_sent);
        EXPECT_EQ(r.sigterm_time, c.line.sigterm_time);
        EXPECT_EQ(r.finish_pid, c.line.finish_pid);
        EXPECT_EQ(names_of(r.needs), c.needs);
        EXPECT_EQ(names_of(r.needed_by), c.needed_by);
        EXPECT_EQ(life_seen(r), c.life);
        EXPECT_EQ(written_back(r), text);
    }
}

// What the writer leaves out on purpose: the facts of a run that has not
// ended, a time of a SIGTERM never sent, a finish pid that names no process.
TEST(StatusLineRoundTrip, FactsThatDoNotApplyAreWrittenAsEmptyFields)
{
    StatusLine line = make("web", 100, 1000);
    line.wait_status = 15;        // no end yet: not written
    line.reaped = 1010;
    line.sigterm_time = 1005;     // no SIGTERM sent: not written
    line.finish_pid = -1;         // no process
    EXPECT_EQ(written(line, {}, {}), "web:100:1000:::::::\n");
    line.finish_pid = 0;
    EXPECT_EQ(written(line, {}, {}), "web:100:1000:::::::\n");
}

// A longer line made of the ten fields and more after them (a later file
// with more facts per record) reuses the writer and the reader of the ten.
TEST(StatusLineRoundTrip, TenFieldsAtTheStartOfALongerLine)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    const StatusLine line = by_hand(ended(make("web", 5, 6), 256, 7));
    put_status_fields(out, line, Names{"db"}, Names{});
    fputs(":more:fields", out);
    fclose(out);
    std::string longer(text, size);
    free(text);

    std::string_view fields[status_fields + 2];
    ASSERT_EQ(split_status_fields(longer, fields, status_fields + 2), 12u);
    std::string_view ten[status_fields];
    std::copy(fields, fields + status_fields, ten);
    StatusLine r;
    ASSERT_TRUE(parse_status_fields(ten, r));
    EXPECT_EQ(r.name, "web");
    EXPECT_EQ(r.wait_status, 256);
    EXPECT_TRUE(r.manual);
    EXPECT_EQ(names_of(r.needs), Names{"db"});
    EXPECT_EQ(fields[11], "fields");
    // The ten-field reader itself refuses the longer line.
    EXPECT_FALSE(parse_status_line(longer, r));
}

}  // namespace

// The state file's header and lines: the ten fields come back as the status
// line's reader reads them, the items as written, the marks in order.
TEST(StateLine, HeaderAndLinesRoundTrip)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    put_state_header(out, UINT64_MAX, Names{"c-9", "b", "a"});
    const std::string name = every_allowed_byte();
    StatusLine line = make(name, INT32_MIN, INT64_C(1) << 40);
    put_status_fields(out, line, Names{"x"}, Names{});
    fputc(':', out);
    ItemWriter items{out};
    items.put("respawn");
    items.put("deaths", 3);
    items.put("restart-at", -1);
    fputc('\n', out);
    put_status_fields(out, make("plain", 1, 2), Names{}, Names{});
    fputc(':', out);
    fputc('\n', out);
    fclose(out);
    std::string written_text(text, size);
    free(text);

    std::string_view rest = written_text;
    auto next_line = [&rest] {
        std::string_view l = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(l.size() + 1);
        return l;
    };
    StateHeader header;
    ASSERT_TRUE(parse_state_header(next_line(), header));
    EXPECT_EQ(header.pass, UINT64_MAX);
    EXPECT_EQ(names_of(header.marks), (Names{"c-9", "b", "a"}));

    StatusLine back;
    ASSERT_TRUE(parse_state_line(next_line(), back));
    EXPECT_EQ(back.name, every_allowed_byte());
    EXPECT_EQ(back.pid, INT32_MIN);
    EXPECT_EQ(back.started, INT64_C(1) << 40);
    EXPECT_EQ(names_of(back.needs), Names{"x"});
    EXPECT_TRUE(back.items.has("respawn"));
    EXPECT_FALSE(back.items.has("resp"));
    StateItem item;
    ASSERT_TRUE(back.items.find("deaths", item));
    EXPECT_EQ(item.value, "3");
    ASSERT_TRUE(back.items.find("restart-at", item));
    EXPECT_EQ(item.value, "-1");

    ASSERT_TRUE(parse_state_line(next_line(), back));
    EXPECT_EQ(back.name, "plain");
    EXPECT_TRUE(back.items.empty());
    EXPECT_TRUE(rest.empty());
}

TEST(StateLine, MalformedHeadersAndLinesAreRefused)
{
    StateHeader header;
    for (std::string_view bad : {"", "kx.state", "kx.state:1:5", "kx.state:2:5:", "kx.status:1:5:",
                                 "kx.state:1:-5:", "kx.state:1:5:a:b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_state_header(bad, header));
    }
    StatusLine line;
    // A status line without the item field, and one with a field too many.
    EXPECT_FALSE(parse_state_line("a:1:2:::::::", line));
    EXPECT_FALSE(parse_state_line("a:1:2::::::::x:y", line));
    EXPECT_TRUE(parse_state_line("a:1:2::::::::x,y=1", line));
}
