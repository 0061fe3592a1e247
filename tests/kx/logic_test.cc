// The client's pure parts: names, signal names, status lines and the words
// it prints for them.
#include <gtest/gtest.h>
#include <signal.h>

#include "child.h"
#include "names.h"
#include "signal_names.h"
#include "status_reader.h"
#include "status_table.h"
#include "upgrade_command.h"

namespace {

// One spelling and the name it must come out as; the null pointer also selects which set of checks
// the loop makes.
struct NameCase {
    const char* input;
    const char* canonical;   // nullptr: refused
};

// Empty and "." components are dropped, so "group/./web/" becomes "group/web". A ".." component is
// refused even where the path would stay inside the root, but "..web" is an ordinary name. Colon
// and comma are refused too: status lines separate their fields with the one and their list items
// with the other.
TEST(CanonicalName, AcceptsOneSpellingPerServiceAndRefusesTheRest)
{
    const NameCase cases[] = {
        {"web", "web"},
        {"./web", "web"},
        {"web/", "web"},
        {"./web/.", "web"},
        {"group//web", "group/web"},
        {"group/./web/", "group/web"},
        {"a-b_c.d", "a-b_c.d"},
        {".hidden", ".hidden"},
        {"..web", "..web"},
        {"", nullptr},
        {".", nullptr},
        {"./", nullptr},
        {"/web", nullptr},
        {"..", nullptr},
        {"../web", nullptr},
        {"group/../web", nullptr},
        {"web/..", nullptr},
        {"we b", nullptr},
        {"web\t", nullptr},
        {"web\r", nullptr},
        {"w\x7f", nullptr},
        {"w\xc3\xa9", nullptr},
        {"web:1", nullptr},
        {"a,b", nullptr},
    };
    for (const NameCase& c : cases) {
        // The old text in the buffer makes a call that returns true without writing a name fail
        // the comparison. The extra byte is for the terminating zero.
        char buffer[max_name_length + 1] = "left over";
        const char* why = nullptr;
        bool ok = canonical_name(c.input, buffer, why);
        std::string out = buffer;
        if (c.canonical) {
            EXPECT_TRUE(ok) << "[" << c.input << "]: " << (why ? why : "");
            EXPECT_EQ(out, c.canonical) << "[" << c.input << "]";
        } else {
            EXPECT_FALSE(ok) << "[" << c.input << "] gave [" << out << "]";
            // A refusal must come with its reason; the wording is left open here.
            EXPECT_NE(why, nullptr) << "[" << c.input << "]";
        }
    }
}

// The limit itself is accepted and one character more is refused. It applies to the whole
// canonical name and not to each component: two parts of 600 and the slash make 1201, which is too
// long.
TEST(CanonicalName, RefusesNamesTooLongForOneLine)
{
    char out[max_name_length + 1];
    const char* why;
    EXPECT_TRUE(canonical_name(std::string(max_name_length, 'a'), out, why));
    EXPECT_EQ(std::string(out), std::string(max_name_length, 'a'));
    EXPECT_FALSE(canonical_name(std::string(max_name_length + 1, 'a'), out, why));
    EXPECT_FALSE(canonical_name(std::string(600, 'a') + "/" + std::string(600, 'b'), out, why));
    // Dropped components do not count.
    EXPECT_TRUE(canonical_name("./" + std::string(max_name_length, 'a') + "/", out, why));
}

// Case does not matter and one SIG prefix may be left out or given, but not two. Numbers are plain
// decimal digits without sign or base prefix. Everything else gives -1, since 0 is a valid answer.
TEST(SignalNames, NamesAndNumbersBothWays)
{
    struct Case {
        const char* text;
        int number;
    } const cases[] = {
        {"HUP", SIGHUP},   {"SIGHUP", SIGHUP}, {"hup", SIGHUP},   {"sigterm", SIGTERM},
        {"TERM", SIGTERM}, {"USR1", SIGUSR1},  {"USR2", SIGUSR2}, {"KILL", SIGKILL},
        {"WINCH", SIGWINCH}, {"CHLD", SIGCHLD}, {"9", 9},         {"0", 0},
        {"15", 15},        {"SIG", -1},        {"", -1},          {"HUPX", -1},
        {"-1", -1},        {"9x", -1},         {"+9", -1},        {"99999", -1},
        {"SIGSIGHUP", -1}, {"0x9", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(signal_number(c.text), c.number) << "[" << c.text << "]";
    EXPECT_STREQ(signal_name(SIGTERM), "TERM");
    EXPECT_STREQ(signal_name(SIGSEGV), "SEGV");
    // 0 is accepted as a number but has no name, so the two directions are not full mirrors of
    // each other.
    EXPECT_EQ(signal_name(0), nullptr);
    EXPECT_EQ(signal_name(100), nullptr);
    // Every name maps back to its own number.
    for (int n = 1; n < 65; ++n) {
        // Numbers without a name are skipped; the loop checks only that a name, once given, leads
        // back.
        if (const char* name = signal_name(n)) {
            EXPECT_EQ(signal_number(name), n) << name;
        }
    }
}

TEST(StatusLine, ReadsAWholeFileAndCountsWhatItCannotRead)
{
    testsupport::TempDir dir;
    std::string path = dir / "kx.status";
    // Four pieces: two complete lines of ten fields, one line without any separators, and a last
    // one cut short. An unreadable line takes no place among the records, so b is records[1].
    ASSERT_TRUE(testsupport::write_file(path, "a:1:2:::manual::::\nbroken line\nb:3:4:0:5:::::a\nc:6:7"));
    StatusPicture picture;
    ASSERT_TRUE(read_status(path.c_str(), picture));
    EXPECT_TRUE(picture.present);
    ASSERT_EQ(picture.count, 2u);
    EXPECT_EQ(picture.records[0].name, "a");
    EXPECT_EQ(picture.records[1].needed_by.text, "a");
    // The unreadable line and the last one, which lacks its newline.
    EXPECT_EQ(picture.bad_lines, 2u);
    EXPECT_NE(find_record(picture, "b"), nullptr);
    EXPECT_EQ(find_record(picture, "c"), nullptr);
    // The records are released before the same picture is filled again, so every check on them has
    // to come first.
    free_picture(picture);

    // A missing file is not a failed read: the call returns true and the picture says that nothing
    // was present.
    ASSERT_TRUE(read_status((dir / "missing").c_str(), picture));
    EXPECT_FALSE(picture.present);
    EXPECT_EQ(picture.count, 0u);
}

// A state file is read the same way, its header taken apart and its
// records' items kept; a status line in it (no item field) is unreadable.
TEST(StatusLine, ReadsAStateFileWithItsHeaderAndItems)
{
    StatusPicture picture;
    // The header gives pass 42 and the marks t2 and t1. The line for a has eleven fields, the last
    // holding its items; the line for b has ten, as in a status file, and is counted as bad.
    read_status_text("kx.state:1:42:t2,t1\na:1:2:::manual:::::respawn,deaths=2\nb:3:4:::::::\n", picture);
    EXPECT_TRUE(picture.from_state);
    EXPECT_EQ(picture.pass, 42u);
    EXPECT_TRUE(picture.marks.contains("t1"));
    EXPECT_FALSE(picture.marks.contains("t3"));
    ASSERT_EQ(picture.count, 1u);
    EXPECT_TRUE(picture.records[0].manual);
    EXPECT_TRUE(picture.records[0].items.has("respawn"));
    EXPECT_EQ(picture.bad_lines, 1u);
    free_picture(picture);

    // Without the header it is a status file, whose lines carry no items.
    read_status_text("a:1:2:::manual::::\n", picture);
    EXPECT_FALSE(picture.from_state);
    ASSERT_EQ(picture.count, 1u);
    EXPECT_TRUE(picture.records[0].items.empty());
    free_picture(picture);
}

TEST(StatusLine, ReadsEveryField)
{
    StatusLine r;
    // The ten fields in order: name, pid, start time, wait status, time reaped, the word manual,
    // stop time, finish pid, needs and needed by. The wait status is kept raw, so 256 here stands
    // for exit code 1.
    ASSERT_TRUE(parse_status_line("group/web:812:1765900000:256:1765900010:manual:1765900009:813:db,cache:app", r));
    EXPECT_EQ(r.name, "group/web");
    EXPECT_EQ(r.pid, 812);
    EXPECT_EQ(r.started, 1765900000);
    // Whether the field was filled decides this flag, not its value: a wait status of 0 is a real
    // end.
    EXPECT_TRUE(r.ended);
    EXPECT_EQ(r.wait_status, 256);
    EXPECT_EQ(r.reaped, 1765900010);
    EXPECT_TRUE(r.manual);
    EXPECT_TRUE(r.sigterm_sent);
    EXPECT_EQ(r.sigterm_time, 1765900009);
    EXPECT_EQ(r.finish_pid, 813);
    EXPECT_EQ(r.needs.text, "db,cache");
    EXPECT_EQ(r.needed_by.text, "app");
    // An ended process with a finish pid is finishing; without one it would be down.
    EXPECT_EQ(life_seen(r), Life::finishing);

    // The same record is parsed into again, so everything the first line set must be cleared by
    // the empty fields. A start time of 0 is accepted.
    ASSERT_TRUE(parse_status_line("web:7:0:::::::", r));
    EXPECT_FALSE(r.ended);
    EXPECT_FALSE(r.manual);
    EXPECT_FALSE(r.sigterm_sent);
    EXPECT_EQ(r.finish_pid, 0);
    EXPECT_EQ(r.needs.text, "");
    EXPECT_EQ(life_seen(r), Life::running);
}

TEST(StatusLine, TimesAtFullWidthAndPidsAtThirtyTwoBits)
{
    StatusLine r;
    // After 2038 and far beyond 32 bits.
    ASSERT_TRUE(parse_status_line("web:2147483647:4294967296:-2147483648:9223372036854775807:::::", r));
    EXPECT_EQ(r.pid, 2147483647);
    EXPECT_EQ(r.started, 4294967296LL);
    EXPECT_EQ(r.wait_status, INT32_MIN);
    EXPECT_EQ(r.reaped, INT64_MAX);
    // Each line breaks one rule and is otherwise well formed. Wait status and reaping time come
    // together or not at all, and the number of fields must be exactly ten.
    const char* refused[] = {
        "web:2147483648:1:::::::",          // pid beyond 32 bits
        "web:1:9223372036854775808:::::::", // time beyond 63 bits
        "web:1:-5:::::::",                  // negative time
        "web:1:1:9::::::",                  // exit status without exit time
        "web:1:1::9:::::",                  // exit time without status
        "web:1:1:::yes::::",                // not the word manual
        "web:1:1::::x:::",                  // stop time not a number
        "web:1:1:::::0::",                  // finish pid 0 is written as nothing
        "web:1:1::::::",                    // nine fields
        "we:b:1:1:::::::",                  // eleven: a name with ':' is ambiguous
        ":1:1:::::::",                      // no name
        "web::1:::::::",                    // no pid
        "web: 1:1:::::::",                  // a blank before a number
    };
    for (const char* line : refused)
        EXPECT_FALSE(parse_status_line(line, r)) << line;
}

// The record is filled by hand to show which fact wins: a stop signal alone means stopping, but
// once the process has ended that no longer matters.
TEST(StatusLine, StatesAndEnds)
{
    StatusLine r;
    r.sigterm_sent = true;
    EXPECT_STREQ(life_word(life_seen(r)), "stopping");
    r.ended = true;
    EXPECT_STREQ(life_word(life_seen(r)), "down");

    // Raw wait statuses: the exit code sits in the second byte, so 768 is 3 * 256 and reads as
    // exit 3. The low seven bits hold the signal and 128 marks a core dump, so 139 is 128 + 11,
    // SEGV. Signal 40 has no name and is shown as a number; 0x7f is neither an exit nor a death by
    // signal, so it is printed raw.
    struct Case {
        int32_t status;
        const char* text;
    } const ends[] = {
        {0, "exit 0"},          {256, "exit 1"},         {768, "exit 3"},
        {15, "signal TERM"},    {9, "signal KILL"},      {139, "signal SEGV (core dumped)"},
        {40, "signal 40"},      {0x7f, "wait status 127"}, {-1, "status unknown"},
    };
    for (const Case& c : ends) {
        char text[48];
        describe_end(c.status, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.status;
    }
}

TEST(StatusLine, ListsAndDurations)
{
    // Items match only as a whole: "cach" is not found in "cache", nor "db" in "dbx". An empty
    // list contains nothing.
    EXPECT_TRUE(NameList{"db,cache"}.contains("cache"));
    EXPECT_TRUE(NameList{"db"}.contains("db"));
    EXPECT_FALSE(NameList{"db,cache"}.contains("cach"));
    EXPECT_FALSE(NameList{""}.contains("db"));
    EXPECT_FALSE(NameList{"dbx"}.contains("db"));

    // The two largest units are shown, the second padded to two digits, and the rest is dropped.
    // 5000000000 seconds are 57870 days and 32000 seconds, of which 8 whole hours are printed.
    struct Case {
        long long seconds;
        const char* text;
    } const durations[] = {
        {0, "0s"},           {59, "59s"},         {60, "1m00s"},
        {3599, "59m59s"},    {3600 + 5 * 60, "1h05m"}, {4 * 86400 + 3 * 3600, "4d03h"},
        // Beyond 32-bit seconds still printed whole.
        {5000000000LL, "57870d08h"},
    };
    for (const Case& c : durations) {
        char text[32];
        format_duration(c.seconds, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.seconds;
    }
}

// The outcome of an upgrade is the mark the supervisor lists right after
// the client's token (the marks run newest first).
TEST(UpgradeOutcome, IsTheMarkRightAfterTheToken)
{
    // The token here is t. Without it among the marks the request is still pending; with it, but
    // with no outcome directly behind it, the request was ignored. A failure carries its error
    // number after "=", so "upgrade-failedx" does not count as one.
    struct Case {
        const char* picture;
        UpgradeOutcome outcome;
        int error;
    } const cases[] = {
        {"kx.state:1:9:t,upgraded,old\n", UpgradeOutcome::upgraded, 0},
        {"kx.state:1:9:other,t,upgraded\n", UpgradeOutcome::upgraded, 0},
        {"kx.state:1:9:t,upgrade-failed=2,upgraded\n", UpgradeOutcome::failed, 2},
        {"kx.state:1:9:t,upgrade-failed=13\n", UpgradeOutcome::failed, 13},
        // An earlier request's outcome further on is not ours.
        {"kx.state:1:9:t,m,upgraded\n", UpgradeOutcome::ignored, 0},
        {"kx.state:1:9:t\n", UpgradeOutcome::ignored, 0},
        {"kx.state:1:9:upgraded,t2\n", UpgradeOutcome::pending, 0},
        {"kx.state:1:9:\n", UpgradeOutcome::pending, 0},
        {"web:1:2:::::::\n", UpgradeOutcome::pending, 0},   // a status file: no marks
        {"kx.state:1:9:t,upgrade-failedx\n", UpgradeOutcome::ignored, 0},
    };
    // The error starts at 0 in each round, so the cases that did not fail also check that no
    // number is left in it.
    for (const Case& c : cases) {
        StatusPicture picture;
        read_status_text(c.picture, picture);
        int error = 0;
        EXPECT_EQ(upgrade_outcome(picture, "t", error), c.outcome) << c.picture;
        EXPECT_EQ(error, c.error) << c.picture;
        free_picture(picture);
    }
}

}  // namespace
