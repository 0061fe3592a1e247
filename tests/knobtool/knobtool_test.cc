// knobtool end to end: the real binary against the simulated front panel
// (preloaded), against nodes that are not the driver, and on bad command
// lines. The simulator logs every open, ioctl and close on its node, so each
// test sees exactly what reached the "driver".
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child.h"

using namespace testsupport;
using namespace std::string_literals;

namespace {

const std::string version_line = "1.1 (2015-11-02)\n";

std::string usage_page()
{
    // Read once and kept. The check below runs on each call, because an empty page would reduce
    // the usage comparisons to the bare message.
    static const std::string page = read_file(USAGE_FIXTURE);
    EXPECT_FALSE(page.empty()) << "missing fixture " << USAGE_FIXTURE;
    return page;
}

// ASan refuses to start when another library is loaded before its runtime;
// the simulator must come first to stand in for open and ioctl.
std::vector<std::string> preload_env()
{
    constexpr const char* link_order = "verify_asan_link_order=0";
    std::vector<std::string> env{"LD_PRELOAD="s + KNOBSIM_PATH};
    // Three cases. Nothing inherited: the option joins the entries for the child. Inherited
    // without it: this process's own variable is extended, so detect_leaks=0 becomes
    // detect_leaks=0:verify_asan_link_order=0. Already in it, also because an earlier call put it
    // there: nothing is added.
    const char* inherited = getenv("ASAN_OPTIONS");
    if (!inherited)
        env.push_back("ASAN_OPTIONS="s + link_order);
    else if (!strstr(inherited, link_order))
        // An appended entry would lose to the inherited one.
        setenv("ASAN_OPTIONS", (inherited + ":"s + link_order).c_str(), 1);
    return env;
}

// A simulated front panel standing in for `node` (by default a path in its
// scratch directory), with its log and LED memory in that directory.
class Panel {
public:
    Panel() : node_(dir_ / "btncpy") {}
    explicit Panel(std::string node) : node_(std::move(node)) {}

    const std::string& node() const { return node_; }
    std::string missing() const { return dir_ / "missing"; }
    // Read afresh on each call, so it shows what the runs so far have written; the tests expect it
    // empty when the node was not opened.
    std::string log() const { return read_file(dir_ / "log"); }

    // fail has the form REQUEST=RESULT: "0x6707=-1" makes that request answer -1, and the tests
    // write * where the request does not matter. When it is empty the variable is not passed.
    std::vector<std::string> env(const std::string& fail = {}) const
    {
        auto env = preload_env();
        env.push_back("KNOBSIM_NODE=" + node_);
        env.push_back("KNOBSIM_LOG=" + (dir_ / "log"));
        env.push_back("KNOBSIM_LEDS=" + (dir_ / "leds"));
        if (!fail.empty())
            env.push_back("KNOBSIM_FAIL=" + fail);
        return env;
    }

private:
    // Must stay declared before node_: members are initialised in the order of declaration, and
    // the default constructor builds node_ from dir_.
    TempDir dir_;
    std::string node_;
};

// What one ioctl on the node leaves in the panel's log.
std::string one_request(const std::string& ioctl_line)
{
    // 0x2 is O_RDWR on Linux. Tests compare this text with the whole log, so a second open, a
    // repeated request or a missing close fails them too.
    return "open flags=0x2\nioctl " + ioctl_line + "\nclose\n";
}

struct Outcome {
    // The raw wait status, not an exit code; -1 means that none was obtained, which expect_outcome
    // does not accept as an exit.
    int status = -1;
    std::string out;
    std::string err;
};

Outcome knobtool(const std::vector<std::string>& args, std::vector<std::string> env = {})
{
    // A statically linked knobtool cannot load the simulator; requests to
    // a simulated panel then go through a dynamically linked build of the
    // same sources.
    const bool simulated = std::any_of(env.begin(), env.end(),
                                       [](const std::string& e) { return e.starts_with("LD_PRELOAD="); });
    std::vector<std::string> argv{simulated ? KNOBTOOL_SIM_PATH : KNOBTOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.pipe_stdin = false;
    // Moved only here, because the search for LD_PRELOAD above still needed the entries.
    options.env = std::move(env);
    auto child = spawn(argv, options);
    EXPECT_TRUE(child.has_value()) << "cannot start " << KNOBTOOL_PATH;
    if (!child)
        return {};
    // The output is read to its end before the wait: a child blocked on a full pipe would never
    // exit.
    EXPECT_TRUE(child->drain()) << "knobtool did not close its output";
    Outcome o;
    o.status = child->wait().value_or(-1);
    o.out = child->out();
    o.err = child->err();
    return o;
}

std::string joined(const std::vector<std::string>& args)
{
    // The brackets keep an empty word or a leading blank visible: an empty word and a 3 become
    // "knobtool [] [3]".
    std::string s = "knobtool";
    for (const auto& a : args)
        s += " [" + a + "]";
    return s;
}

void expect_outcome(const Outcome& o, const std::string& out, int exit_code)
{
    EXPECT_EQ(o.out, out);
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == exit_code)
        << describe_status(o.status) << ", expected exit " << exit_code;
    EXPECT_EQ(o.err, "") << "nothing goes to standard error";
}

}  // namespace

TEST(KnobtoolRequests, EachCommandSendsItsRequestWithThePackedArgument)
{
    struct Case {
        // The word @node is replaced by the panel's path, which is known only when the case runs.
        std::vector<std::string> args;
        const char* ioctl;
        const char* out;
    };
    // The expected arg is the packed form of the words read as numbers: 100 2 becomes 100*8 + 2 =
    // 802 = 0x322. A word without leading digits counts as 0, digits count up to the first other
    // character (12abc is 0xc), and 4294967297, which is 2^32 + 1, keeps its low 32 bits, 1.
    const Case cases[] = {
        {{"BTNCPY_IOC_SET_NUM", "1234"}, "request=0x6701 arg=0x4d2 result=0", "Succeeded\n"},
        {{"LED_SET_CTL_IOC_NUM", "3", "2", "1"}, "request=0x6702 arg=0x39 result=0", "Succeeded\n"},
        {{"led_s", "17", "5", "6"}, "request=0x6702 arg=0x16 result=0", "Succeeded\n"},
        {{"LED_GET_CTL_IOC_NUM", "3"}, "request=0x6703 arg=0x3 result=0", "Return value is 0\n"},
        {{"BUZ_SET_CTL_IOC_NUM", "10", "5", "1"}, "request=0x6704 arg=0x295 result=0", "Succeeded\n"},
        {{"buz", "31", "15", "3"}, "request=0x6704 arg=0x7ff result=0", "Succeeded\n"},
        {{"BUTTON_TEST_IN_IOC_NUM", "100", "2"}, "request=0x6709 arg=0x322 result=0", "Succeeded\n"},
        {{"BUTTON_TEST_OUT_IOC_NUM"}, "request=0x670a arg=0x0 result=0", "Succeeded\n"},
        {{"SPR_HD0_IOC_NUM", "7"}, "request=0x6705 arg=0x7 result=0", "Succeeded\n"},
        {{"GPOUT_BLK_QUERY_IOC_NUM", "2"}, "request=0x6706 arg=0x2 result=0", "Return value is 0\n"},
        {{"BTN_POWER_ENABLE", "1"}, "request=0x6707 arg=0x1 result=0", "Succeeded\n"},
        {{"BTN_RESET_ENABLE", "0"}, "request=0x6708 arg=0x0 result=0", "Succeeded\n"},
        {{"WOL_ICO_ENABLE", "1"}, "request=0x6716 arg=0x1 result=0", "Succeeded\n"},
        {{"POWER_RESUME_SET"}, "request=0x6720 arg=0x0 result=0", "Succeeded\n"},
        {{"power_resume_c"}, "request=0x6721 arg=0x0 result=0", "Succeeded\n"},
        {{"POWER_RESUME_SET", "-q"}, "request=0x6720 arg=0x0 result=0", ""},
        // A leading blank gets a negative number past the option scan; it
        // travels as its 32-bit pattern.
        {{"BtNcPy", " -5"}, "request=0x6701 arg=0xfffffffb result=0", "Succeeded\n"},
        {{"BTN_P", "on"}, "request=0x6707 arg=0x0 result=0", "Succeeded\n"},
        {{"BTN_P", "12abc"}, "request=0x6707 arg=0xc result=0", "Succeeded\n"},
        {{"BTNC", "4294967297"}, "request=0x6701 arg=0x1 result=0", "Succeeded\n"},
        // Options between the arguments; the value of -d is not an argument.
        {{"LED_SET_CTL_IOC_NUM", "3", "-d", "@node", "2", "1"},
         "request=0x6702 arg=0x39 result=0", "Succeeded\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // A new panel for each case, so that its log holds this run alone.
        Panel panel;
        std::vector<std::string> args{"-d", panel.node()};
        for (const std::string& a : c.args)
            args.push_back(a == "@node" ? panel.node() : a);
        const Outcome o = knobtool(args, panel.env());
        expect_outcome(o, c.out, 0);
        EXPECT_EQ(panel.log(), one_request(c.ioctl));
    }
}

TEST(KnobtoolRequests, DefaultNodeIsDevBtncpy)
{
    // The simulator stands in for the default path and the run gets no -d, so a request in the log
    // shows that knobtool chose this path itself.
    Panel panel("/dev/btncpy");
    const Outcome o = knobtool({"BTN_POWER_ENABLE", "1"}, panel.env());
    expect_outcome(o, "Succeeded\n", 0);
    EXPECT_EQ(panel.log(), one_request("request=0x6707 arg=0x1 result=0"));
}

TEST(KnobtoolResults, OutputAndExitStatusFollowTheDriversAnswer)
{
    struct Case {
        std::vector<std::string> args;
        const char* fail;   // KNOBSIM_FAIL
        const char* out;
        int status;
    };
    // For commands that return no value, 0 is success and anything else a failure whose low byte
    // becomes the exit status: -22 ends as 256 - 22 = 234. Where that byte is 0, as for 256 and
    // 512, the status is 255 instead. Commands that return a value exit with its low byte as it
    // is, so 256 ends as 0. -q drops the text but leaves the status alone.
    const Case cases[] = {
        {{"BTN_POWER_ENABLE", "1"}, "0x6707=-1", "Failed. Error -1\n", 255},
        {{"-q", "BTN_POWER_ENABLE", "1"}, "0x6707=-1", "", 255},
        {{"BTN_POWER_ENABLE", "1", "-q"}, "0x6707=-1", "", 255},
        {{"WOL_ICO_ENABLE", "1"}, "*=5", "Failed. Error 5\n", 5},
        {{"POWER_RESUME_SET"}, "*=-22", "Failed. Error -22\n", 234},
        // A failure whose low byte is zero must not read as success.
        {{"WOL_ICO_ENABLE", "1"}, "*=256", "Failed. Error 256\n", 255},
        {{"-q", "BUZ", "1", "1", "1"}, "*=512", "", 255},
        {{"GPOUT_BLK_QUERY_IOC_NUM", "1"}, "0x6706=7", "Return value is 7\n", 7},
        {{"-quiet", "GPOUT_BLK_QUERY_IOC_NUM", "1"}, "0x6706=7", "", 7},
        // A value is reported as a value, whatever it is.
        {{"LED_GET_CTL_IOC_NUM", "3"}, "0x6703=-1", "Return value is -1\n", 255},
        {{"-q", "LED_G", "3"}, "0x6703=-1", "", 255},
        {{"GPOUT_BLK_QUERY_IOC_NUM", "1"}, "0x6706=256", "Return value is 256\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args) + " answering " + c.fail);
        Panel panel;
        std::vector<std::string> args{"-d", panel.node()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = knobtool(args, panel.env(c.fail));
        expect_outcome(o, c.out, c.status);
        const std::string log = panel.log();
        // Open, ioctl and close, one line each: the node is closed after a failure too, and the
        // request is not tried again.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
        EXPECT_NE(log.find("ioctl "), std::string::npos) << log;
    }
}

TEST(KnobtoolResults, LedStatusReadsBackWhatWasSet)
{
    // One panel for the whole test: each run is a process of its own, and the LED state passes
    // from one to the next through the leds file.
    Panel panel;
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-d", panel.node()});
        return knobtool(args, panel.env());
    };
    expect_outcome(run({"LED_SET_CTL_IOC_NUM", "3", "0", "3"}), "Succeeded\n", 0);
    expect_outcome(run({"led_s", "5", "2", "1"}), "Succeeded\n", 0);
    expect_outcome(run({"LED_GET_CTL_IOC_NUM", "3"}), "Return value is 3\n", 3);
    expect_outcome(run({"-q", "led_g", "3"}), "", 3);
    // The value read back holds the two small fields without the LED's number: 2<<2 | 1 = 9.
    expect_outcome(run({"led_g", "5"}), "Return value is 9\n", 9);
    // No run above has set LED 4, so it reads 0.
    expect_outcome(run({"led_g", "4"}), "Return value is 0\n", 0);
}

TEST(KnobtoolCommandLine, ErrorsPrintTheirMessageThenTheUsagePageAndNeverOpenTheDevice)
{
    struct Case {
        std::vector<std::string> args;
        // A std::string, because a lone dash reports a NUL character as its option; a C string
        // would end there and lose the newline.
        std::string message;
    };
    // These runs exit with 0, and -q silences neither message nor page. Each argument too many
    // gets its own line with the count so far, 2 to 6 where BTN_POWER_ENABLE is given six; the
    // line with the needed count follows once the words are through. An unknown option ends the
    // scan, so that last line does not appear after -x. A negative number is taken for an option:
    // LED_G -1 reports option 1.
    const Case cases[] = {
        {{}, ""},
        {{"-h"}, ""},
        {{"-?"}, ""},
        {{"-help"}, ""},
        {{"BTN_P", "1", "-h"}, ""},
        {{"-q"}, ""},
        {{"-d", "/dev/btncpy"}, ""},
        {{""}, ""},
        {{"", "3"}, ""},
        {{"-x"}, "Unknown option x\n"},
        {{"-H"}, "Unknown option H\n"},
        {{"-"}, "Unknown option \0\n"s},
        {{"LED_G", "-1"}, "Unknown option 1\n"},
        {{"-d"}, "-d needs an argument\n"},
        {{"BTN_P", "1", "-d"}, "-d needs an argument\n"},
        {{"led", "3"}, "Ambiguous command led\n"},
        {{"-q", "LeD"}, "Ambiguous command LeD\n"},
        {{"LED_GET_CTL_IOC_NUMBER", "3"}, "Unrecognized command LED_GET_CTL_IOC_NUMBER\n"},
        {{"-q", "on"}, "Unrecognized command on\n"},
        {{"LED_G"}, "LED_GET_CTL_IOC_NUM needs 1 arguments\n"},
        {{"LED_SET_CTL_IOC_NUM", "1", "2"}, "LED_SET_CTL_IOC_NUM needs 3 arguments\n"},
        {{"POWER_RESUME_SET", "1"},
         "POWER_RESUME_SET doesn't take 1 args\nPOWER_RESUME_SET needs 0 arguments\n"},
        {{"-q", "POWER_RESUME_SET", "1"},
         "POWER_RESUME_SET doesn't take 1 args\nPOWER_RESUME_SET needs 0 arguments\n"},
        {{"BTN_POWER_ENABLE", "1", "2", "3", "4", "5", "6"},
         "BTN_POWER_ENABLE doesn't take 2 args\nBTN_POWER_ENABLE doesn't take 3 args\n"
         "BTN_POWER_ENABLE doesn't take 4 args\nBTN_POWER_ENABLE doesn't take 5 args\n"
         "BTN_POWER_ENABLE doesn't take 6 args\nBTN_POWER_ENABLE needs 1 arguments\n"},
        // Words are examined in order: the warning comes before the bad option.
        {{"BTN_P", "1", "2", "-x"}, "BTN_POWER_ENABLE doesn't take 2 args\nUnknown option x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // Stands in for the default path, so a run that went on to open the device without a -d
        // would show in the log.
        Panel panel("/dev/btncpy");
        const Outcome o = knobtool(c.args, panel.env());
        expect_outcome(o, c.message + usage_page(), 0);
        EXPECT_EQ(panel.log(), "") << "the device was reached";
    }
}

TEST(KnobtoolCommandLine, VersionEndsTheRunWhereTheScanReachesIt)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The scan stops at -v: an unknown option or ambiguous word behind it goes unreported, while a
    // warning printed before it stays. A complete command in front of it is not carried out, and
    // no usage page follows.
    const Case cases[] = {
        {{"-v"}, version_line},
        {{"-version"}, version_line},
        {{"-v", "-x"}, version_line},
        {{"-v", "led"}, version_line},
        {{"LED_SET_CTL_IOC_NUM", "3", "2", "1", "-v"}, version_line},
        {{"BTN_P", "1", "2", "-v"}, "BTN_POWER_ENABLE doesn't take 2 args\n" + version_line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Panel panel("/dev/btncpy");
        const Outcome o = knobtool(c.args, panel.env());
        expect_outcome(o, c.out, 0);
        EXPECT_EQ(panel.log(), "") << "the device was reached";
    }
}

TEST(KnobtoolDevice, LastDashDWins)
{
    Panel panel;
    expect_outcome(knobtool({"-d", panel.missing(), "-d", panel.node(), "BTN_P", "1"}, panel.env()),
                   "Succeeded\n", 0);
    EXPECT_EQ(panel.log(), one_request("request=0x6707 arg=0x1 result=0"));

    Panel other;
    // The reverse, with the second -d behind the command's arguments. It still counts, so the
    // device is opened only after the whole line has been scanned.
    expect_outcome(knobtool({"-d", other.node(), "BTN_P", "1", "-d", other.missing()}, other.env()),
                   "Cannot open " + other.missing() + ". Error -1\n", 255);
    EXPECT_EQ(other.log(), "");
}

TEST(KnobtoolDevice, DashDTakesTheNextWordVerbatim)
{
    // The node is literally "-q": it is the device path, and quiet stays off.
    Panel panel("-q");
    expect_outcome(knobtool({"-d", "-q", "BTN_P", "1"}, panel.env()), "Succeeded\n", 0);
    EXPECT_EQ(panel.log(), one_request("request=0x6707 arg=0x1 result=0"));
}

TEST(KnobtoolDevice, MissingNodeCannotBeOpened)
{
    // Without the simulator there is no LD_PRELOAD entry, so knobtool() runs the plain build; both
    // builds must answer alike.
    for (bool simulated : {true, false}) {
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(simulated ? "with" : "without") + " the simulator" +
                         (quiet ? ", quiet" : ""));
            Panel panel;
            std::vector<std::string> args{"-d", panel.missing(), "LED_GET_CTL_IOC_NUM", "1"};
            if (quiet)
                args.insert(args.begin(), "-q");
            const Outcome o = knobtool(args, simulated ? panel.env() : std::vector<std::string>{});
            // -q drops this message as well, which leaves the exit status 255 as the only sign of
            // the failure.
            expect_outcome(o, quiet ? "" : "Cannot open " + panel.missing() + ". Error -1\n", 255);
            EXPECT_EQ(panel.log(), "");
        }
    }
}

TEST(KnobtoolDevice, NodeThatIsNotTheDriverFailsTheRequest)
{
    struct Case {
        std::vector<std::string> args;
        const char* out;
    };
    // /dev/null can be opened but does not know these requests, so ioctl returns -1. The LED read
    // reports that -1 as its value, the others as a failure; the exit status is 255, the low byte
    // of -1, in both cases.
    const Case cases[] = {
        {{"-d", "/dev/null", "BTN_POWER_ENABLE", "1"}, "Failed. Error -1\n"},
        {{"-d", "/dev/null", "POWER_RESUME_CLR"}, "Failed. Error -1\n"},
        {{"-d", "/dev/null", "LED_GET_CTL_IOC_NUM", "1"}, "Return value is -1\n"},
        {{"-q", "-d", "/dev/null", "BTN_POWER_ENABLE", "1"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        expect_outcome(knobtool(c.args), c.out, 255);
    }
}
