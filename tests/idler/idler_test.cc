#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string.h>
#include <unistd.h>

#include <thread>

#include "child.h"

using namespace testsupport;

namespace {

// Long enough for a pending signal to have acted; used only to assert that
// the process is still there, never to wait for an outcome.
constexpr auto settle = 100ms;

Child start_idler(SignalSetup signals = {}, std::vector<std::string> args = {})
{
    std::vector<std::string> argv{IDLER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions o;
    o.signals = std::move(signals);
    auto c = spawn(argv, o);
    // spawn returns after the exec, so signals hit idler, not the set-up
    // code that installs its mask and dispositions.
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

void expect_killed_by(Child& c, int sig)
{
    auto st = c.wait();
    ASSERT_TRUE(st.has_value()) << "idler did not end";
    EXPECT_TRUE(WIFSIGNALED(*st)) << describe_status(*st);
    EXPECT_EQ(WTERMSIG(*st), sig) << describe_status(*st);
}

}  // namespace

TEST(Idler, TerminatingSignalsEndItWithTheSignalInTheStatus)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL, SIGUSR1}) {
        SCOPED_TRACE(strsignal(sig));
        auto c = start_idler();
        kill(c.pid(), sig);
        expect_killed_by(c, sig);
    }
}

TEST(Idler, SignalsIgnoredByDefaultLeaveItWaiting)
{
    auto c = start_idler();
    for (int sig : {SIGCHLD, SIGWINCH, SIGURG})
        kill(c.pid(), sig);
    std::this_thread::sleep_for(settle);
    EXPECT_TRUE(c.running());
    kill(c.pid(), SIGTERM);
    expect_killed_by(c, SIGTERM);
}

TEST(Idler, StopAndContinueLeaveItWaiting)
{
    auto c = start_idler();
    kill(c.pid(), SIGSTOP);
    ASSERT_TRUE(c.wait_stopped());
    kill(c.pid(), SIGCONT);
    std::this_thread::sleep_for(settle);
    EXPECT_TRUE(c.running());
    kill(c.pid(), SIGTERM);
    expect_killed_by(c, SIGTERM);
}

TEST(Idler, InheritedIgnoredOrBlockedSignalLeavesItWaiting)
{
    struct Case {
        const char* name;
        SignalSetup setup;
    };
    const Case cases[] = {
        {"blocked", {.blocked = {SIGTERM}, .ignored = {}}},
        {"ignored", {.blocked = {}, .ignored = {SIGTERM}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = start_idler(k.setup);
        // qemu-user installs a handler of its own for every signal, also
        // for one the program inherited as ignored, so that signal ends the
        // emulated pause (idler then exits 0). The kernel alone never wakes
        // a pause for an ignored signal: only the emulator differs here.
        if (k.setup.ignored.size() && runs_under_emulator(c.pid(), IDLER_PATH))
            GTEST_SKIP() << "under an emulator an ignored signal interrupts pause";
        kill(c.pid(), SIGTERM);
        std::this_thread::sleep_for(settle);
        EXPECT_TRUE(c.running());
        // Another terminating signal still ends it.
        kill(c.pid(), SIGINT);
        expect_killed_by(c, SIGINT);
    }
}

TEST(Idler, IgnoresArgumentsAndWritesNothing)
{
    auto c = start_idler({}, {"-x", "--help", "anything"});
    std::this_thread::sleep_for(settle);
    EXPECT_TRUE(c.running());
    kill(c.pid(), SIGTERM);
    expect_killed_by(c, SIGTERM);
    c.drain();
    EXPECT_EQ(c.out(), "");
    EXPECT_EQ(c.err(), "");
}
