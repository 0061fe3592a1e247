// run_command: which lines mean what. The fake launcher records what the
// commands start and signal.
#include <signal.h>

#include "control.h"
#include "fakes.h"

namespace {

using Actions = std::vector<std::string>;

// Runs one command line at a time through command(), then compares what the fake launcher recorded
// and what the service records hold. The journal and the records carry over from one command to
// the next, so table rows reset the world first and clear the journal after their setup commands.
// The last test goes the other way round: it formats commands and parses the text again.
class SupervisorCommand : public SupervisorWorld {};

// A start line is the lower-case word at the very beginning, at least one space, and exactly one
// name; only white space may follow. A second word voids the whole line, so "start web other" does
// not start web.
TEST_F(SupervisorCommand, StartLinesAcceptedOrIgnored)
{
    struct Case {
        const char* line;
        bool starts;
    };
    const Case cases[] = {
        {"start web", true},
        {"start    web", true},
        {"start web   ", true},
        {"start web\r", true},  // white space at the end; the reader never passes \r on
        {"start web other", false},
        {"start ", false},
        {"start", false},
        {"startweb", false},
        {"start\tweb", false},
        {" start web", false},
        {"START web", false},
        {"Start web", false},
        {"", false},
        {"web", false},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the line, so a \r or a tab is visible in a failure message.
        SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
        fake::reset_world();
        command(c.line);
        EXPECT_EQ(fake::actions(), c.starts ? Actions{"start web"} : Actions{});
        if (c.starts) {
            EXPECT_TRUE(record("web").manual);
        }
    }
}

// Each case starts from web running, started by hand.
TEST_F(SupervisorCommand, CommandsOnARunningService)
{
    struct Case {
        const char* line;
        Actions actions;
    };
    // Numbers follow C notation: 0x9 is 9, and 017 is 1*8+7 = 15. Digits are read up to the first
    // character that does not fit, so "15x" gives 15, while "x9" has none and voids the line.
    // Values out of range are clamped: 4294967297 is 2^32+1 and would wrap to 1, but 2147483647 is
    // expected.
    const Case cases[] = {
        {"start web", {}},  // running: nothing is started again
        {"stop web", {"signal web 15"}},
        {"stop   web  ", {"signal web 15"}},
        {"stop web now", {}},
        {"stop nosuch", {}},
        {"restart web", {"signal web 15"}},
        {"restart web x", {}},
        {"signal 9 web", {"signal web 9"}},
        {"signal 0x9 web", {"signal web 9"}},
        {"signal 017 web", {"signal web 15"}},
        {"signal 15x web", {"signal web 15"}},
        {"signal   1    web   ", {"signal web 1"}},
        {"signal 0 web", {"signal web 0"}},
        {"signal -3 web", {"signal web -3"}},
        {"signal 4294967297 web", {"signal web 2147483647"}},
        {"signal -4294967297 web", {"signal web -2147483648"}},
        {"signal web", {}},
        {"signal 9", {}},
        {"signal 9 web extra", {}},
        {"signal 9 nosuch", {}},
        {"signal x9 web", {}},
        {"need web dep", {"start dep"}},
        {"need web   dep  ", {"start dep"}},
        {"need web", {}},
        {"need web dep more", {}},
        {"need nosuch dep", {}},
        {"gc", {}},
        {"stop", {}},
        {"stopweb", {}},
        {"restart", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fake::reset_world();
        command("start web");
        fake::journal.clear();
        command(c.line);
        EXPECT_EQ(fake::actions(), c.actions);
        ASSERT_NE(lookup_service("web"), nullptr);
    }
}

TEST_F(SupervisorCommand, SignalFifteenMarksStoppingLikeStop)
{
    for (const char* line : {"signal 15 web", "signal 017 web", "signal 0xf web", "stop web"}) {
        SCOPED_TRACE(line);
        fake::reset_world();
        command("start web");
        command(line);
        EXPECT_EQ(record("web").life, Life::stopping);
    }
    // Another signal is only passed on: after signal 9 the record stays running and manual until
    // the end is reported.
    fake::reset_world();
    command("start web");
    command("signal 9 web");
    EXPECT_EQ(record("web").life, Life::running);
    EXPECT_TRUE(record("web").manual);
}

// A service started through need is not manual. A later start by hand only sets the flag, which is
// what lets stop act on it afterwards.
TEST_F(SupervisorCommand, StartOfARunningDependencyMarksItManualWithoutStarting)
{
    command("start a");
    command("need a b");
    EXPECT_FALSE(record("b").manual);
    command("start b");
    EXPECT_EQ(fake::actions(), (Actions{"start a", "start b"}));
    EXPECT_TRUE(record("b").manual);
}

TEST_F(SupervisorCommand, StopActsOnlyOnHandStartedServicesAndSparesNeededOnes)
{
    command("start a");
    command("need a b");
    fake::journal.clear();

    command("stop b");  // only a dependency
    EXPECT_EQ(fake::actions(), Actions{});

    command("start b");
    command("stop b");  // hand-started but needed by a: manual goes, b runs on
    EXPECT_EQ(fake::actions(), Actions{});
    EXPECT_FALSE(record("b").manual);
    EXPECT_EQ(record("b").life, Life::running);

    command("stop a");
    EXPECT_EQ(fake::actions(), Actions{"signal a 15"});
    // The journal is not cleared in between, so a second signal would show up as a second entry.
    command("stop a");  // manual already cleared
    EXPECT_EQ(fake::actions(), Actions{"signal a 15"});
}

// A start during stopping sets manual but is not remembered as a restart: neither the command nor
// the end that follows launches a new process.
TEST_F(SupervisorCommand, StopThenStartBeforeTheEndStartsNothing)
{
    command("start web");
    command("stop web");
    command("start web");
    EXPECT_EQ(fake::actions(), (Actions{"start web", "signal web 15"}));
    EXPECT_TRUE(record("web").manual);
    end("web", SIGTERM);
    EXPECT_EQ(fake::actions(), (Actions{"start web", "signal web 15"}));
}

TEST_F(SupervisorCommand, RestartIsIgnoredOnceTheRunProcessWasReaped)
{
    command("start web");
    end("web", 0);
    fake::journal.clear();
    command("restart web");
    EXPECT_EQ(fake::journal, Actions{});
    // A request left standing here would be used up at the end of some later run and start the
    // service again unasked.
    EXPECT_FALSE(record("web").restart_requested);
}

TEST_F(SupervisorCommand, GcCollectsEndedUnneededRecordsOnlyWhenWrittenAlone)
{
    struct Case {
        const char* line;
        bool collects;
    };
    // A tab is accepted after gc because it is trailing white space, though it does not separate
    // words in "start\tweb".
    const Case cases[] = {
        {"gc", true},
        {"gc   ", true},
        {"gc\t", true},
        {"gcx", false},
        {"gc x", false},
        {" gc", false},
        {"GC", false},
        {"g c", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fake::reset_world();
        command("start gone");
        command("start alive");
        end("gone");
        command(c.line);
        EXPECT_EQ(lookup_service("gone") == nullptr, c.collects);
        EXPECT_NE(lookup_service("alive"), nullptr);
    }
}

TEST_F(SupervisorCommand, GcCollectsHandStartedRecordsAndKeepsTheListWellFormed)
{
    for (const char* n : {"a", "b", "c", "d", "e"})
        command(std::string("start ") + n);
    end("a");
    end("c");
    end("e");
    command("gc");
    std::vector<std::string> left;
    for (Service* s = service_list; s; s = s->next_record)
        left.emplace_back(s->dir_name);
    // New records go to the front, so the list was e, d, c, b, a. Collecting e, c and a removes
    // the head, one from the middle and the tail.
    EXPECT_EQ(left, (std::vector<std::string>{"d", "b"}));
    // back_link holds the address of the pointer that leads to the record. Once e is gone, d must
    // point back at service_list itself, and b at d's next_record; a stale link would make a later
    // removal write into a collected record.
    EXPECT_EQ(service_list->back_link, &service_list);
    EXPECT_EQ(service_list->next_record->back_link, &service_list->next_record);
}

// The client formats its lines with the shared formatter; the supervisor
// must read each back as the same command, names byte for byte, numbers
// across their whole range.
TEST_F(SupervisorCommand, LinesTheClientFormatsAreReadBackWhole)
{
    std::string odd;
    // Printable ASCII without the space, which would split the name in two.
    for (int c = 0x21; c <= 0x7e; ++c)
        if (c != ':' && c != ',')
            odd += static_cast<char>(c);
    const ControlLine lines[] = {
        {ControlWord::start, 0, "web", nullptr},
        {ControlWord::start, 0, odd.c_str(), nullptr},
        {ControlWord::stop, 0, "group/web", nullptr},
        {ControlWord::restart, 0, odd.c_str(), nullptr},
        {ControlWord::need, 0, "web", odd.c_str()},
        {ControlWord::signal, 15, "web", nullptr},
        {ControlWord::signal, 0, "web", nullptr},
        {ControlWord::signal, INT32_MAX, odd.c_str(), nullptr},
        {ControlWord::signal, INT32_MIN, "web", nullptr},
        {ControlWord::gc, 0, nullptr, nullptr},
    };
    for (const ControlLine& sent : lines) {
        char text[control_line_size];
        size_t n = format_control_line(sent, text, sizeof text);
        SCOPED_TRACE(std::string(text, n));
        ASSERT_GT(n, 0u);
        ASSERT_EQ(text[n - 1], '\n');
        text[n - 1] = '\0';   // the newline ends the line, as drain_control hands it over
        ControlLine read;
        ASSERT_TRUE(parse_control_line(text, read));
        EXPECT_EQ(read.word, sent.word);
        EXPECT_EQ(read.number, sent.number);
        // A missing name is null, and EXPECT_STREQ treats null and "" as different, so both sides
        // are mapped to "" first.
        EXPECT_STREQ(read.name ? read.name : "", sent.name ? sent.name : "");
        EXPECT_STREQ(read.dependency ? read.dependency : "", sent.dependency ? sent.dependency : "");
    }
    // A line that does not fit is not formatted at all.
    char small[8];
    const std::string long_name(10, 'w');
    // "start ", ten letters and the newline need 17 bytes, and there are 8. Cutting the line short
    // would name a different service.
    EXPECT_EQ(format_control_line({ControlWord::start, 0, long_name.c_str(), nullptr}, small, sizeof small), 0u);
}

}  // namespace
