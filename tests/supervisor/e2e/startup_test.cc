// Start-up, the end of the supervisor, and the signals that drive its loop.
#include "kx_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace kxe2e {
namespace {

namespace fs = std::filesystem;

bool alive(pid_t pid)
{
    // A zombie still answers kill(pid, 0); look at its state instead.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

using Startup = KxMaster;

TEST_F(Startup, UnknownOptionPrintsGetoptDiagnosticAndUsage)
{
    spawn_master({"-x"});
    auto st = kx->wait(15s);
    ASSERT_TRUE(st.has_value());
    kx->drain(5s);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << describe_status(*st);
    EXPECT_EQ(kx->out(), "Options:\n    -S    Log to syslog\n\n");
    // The diagnostic is the C library's getopt's, worded by that library
    // (glibc: "invalid option -- 'x'", musl: "unrecognized option: x"):
    // one line naming the program and the letter.
    const std::string& err = kx->err();
    const std::string prefix = master_path() + ": ";
    EXPECT_TRUE(err.starts_with(prefix) && err.ends_with("\n") &&
                err.find('\n') == err.size() - 1 && err.find('x', prefix.size()) != std::string::npos)
        << err;
    // Nothing else has happened: no pass, so no status file.
    EXPECT_FALSE(fs::exists(rootpath("var/run/kx.status")));
}

struct RootCase {
    const char* label;
    std::vector<std::string> args;
};

void PrintTo(const RootCase& c, std::ostream* os) { *os << c.label; }

class MissingServiceRoot : public KxMaster, public ::testing::WithParamInterface<RootCase> {};

TEST_P(MissingServiceRoot, EndsWithPerrorOnStandardErrorAndStatus1)
{
    fs::remove_all(rootpath("run.d"));
    spawn_master(GetParam().args);
    auto st = kx->wait(15s);
    ASSERT_TRUE(st.has_value());
    kx->drain(5s);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << describe_status(*st);
    // perror bypasses the log sink, so the line is on stderr with -S too.
    EXPECT_EQ(kx->err(), rootpath("run.d") + ": No such file or directory\n");
    EXPECT_EQ(kx->out(), "");
}

INSTANTIATE_TEST_SUITE_P(KxMaster, MissingServiceRoot,
                         ::testing::Values(RootCase{"stderr_log", {}},
                                           RootCase{"syslog", {"-S"}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Startup, MissingControlFifoEndsWithStatus1)
{
    fs::remove(rootpath("var/run/kx.ctl"));
    spawn_master();
    auto st = kx->wait(15s);
    ASSERT_TRUE(st.has_value());
    kx->drain(5s);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << describe_status(*st);
    EXPECT_EQ(kx->err(), rootpath("var/run/kx.ctl") + ": No such file or directory\n");
}

TEST_F(Startup, FirstPassWritesEmptyStatusFileAndLogsReady)
{
    launch();
    EXPECT_TRUE(fs::exists(rootpath("var/run/kx.status")));
    EXPECT_EQ(status(), "");
    sync();
    EXPECT_EQ(log_without_syncs(), "Ready.\n");
}

TEST_F(Startup, SyslogOptionKeepsStandardErrorQuietAndIgnoresOtherWords)
{
    add_service("a", kSleep);
    // -S twice and two further words: the same as -S.
    spawn_master({"-S", "-S", "one", "two"});
    ASSERT_TRUE(wait_until([] { return fs::exists(rootpath("var/run/kx.status")); }));
    send("start a\n");
    ASSERT_TRUE(wait_masked_status("a:P:T:::manual::::\n")) << status();
    EXPECT_TRUE(kx->running());
    EXPECT_EQ(log(), "");
}

TEST_F(Startup, CommandsWaitingBeforeStartRunInTheFirstPass)
{
    add_service("a", kSleep);
    // Hold the FIFO open read-write so the line can wait in it.
    int holder = open(rootpath("var/run/kx.ctl").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(write(holder, "start a\n", 8), 8);
    launch();
    EXPECT_TRUE(wait_log("a: started pid ")) << log();
    EXPECT_TRUE(wait_masked_status("a:P:T:::manual::::\n")) << status();
    close(holder);
}

TEST_F(Startup, SighupReopensFifoAndARemovedFifoEndsTheSupervisor)
{
    add_service("a", kSleep);
    launch();
    kill(kx->pid(), SIGHUP);
    ASSERT_TRUE(wait_log_count("Ready.\n", 2)) << log();

    // A FIFO removed and created anew is picked up by the next SIGHUP.
    ASSERT_EQ(unlink(rootpath("var/run/kx.ctl").c_str()), 0);
    ASSERT_EQ(mkfifo(rootpath("var/run/kx.ctl").c_str(), 0600), 0);
    kill(kx->pid(), SIGHUP);
    ASSERT_TRUE(wait_log_count("Ready.\n", 3)) << log();
    send("start a\n");
    ASSERT_TRUE(wait_log("a: started pid ")) << log();
    pid_t a = started_pid("a");

    ASSERT_EQ(unlink(rootpath("var/run/kx.ctl").c_str()), 0);
    kill(kx->pid(), SIGHUP);
    auto st = kx->wait(15s);
    ASSERT_TRUE(st.has_value()) << log();
    kx->drain(5s);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << describe_status(*st);
    EXPECT_EQ(mask_log(kx->err()),
              "Ready.\nReady.\nReady.\na: started pid P\n" + rootpath("var/run/kx.ctl") +
                  ": No such file or directory\n");
    // The supervisor stops no service when it ends.
    EXPECT_TRUE(alive(a));
}

TEST_F(Startup, SigtermEndsTheSupervisorAndServicesGoOn)
{
    add_service("a", kSleep);
    launch();
    send("start a\n");
    ASSERT_TRUE(wait_log("a: started pid ")) << log();
    pid_t a = started_pid("a");
    kill(kx->pid(), SIGTERM);
    auto st = kx->wait(15s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM) << describe_status(*st);
    EXPECT_TRUE(alive(a));
}

// A logger that died leaves the supervisor's standard error a pipe without
// a reader: every log line then fails with EPIPE, and the supervisor goes on
// (a service it started must keep its record and its supervisor).
TEST_F(Startup, DeadLogReaderDoesNotEndTheSupervisor)
{
    add_service("a", kSleep);
    add_service("b", "exit 3\n");
    launch();
    kx->close_stderr();
    send("start a\n");
    ASSERT_TRUE(wait_masked_status("a:P:T:::manual::::\n")) << status();
    send("start b\n");
    EXPECT_TRUE(wait_masked_status("b:P:T:768:T:manual::::\na:P:T:::manual::::\n")) << status();
    EXPECT_TRUE(kx->running());
    send("stop a\n");
    EXPECT_TRUE(wait_exited("a")) << status();
    EXPECT_TRUE(kx->running());
}

// A parent that blocks SIGHUP, SIGCHLD and SIGIO must not leave the
// supervisor deaf to them; other signals the parent blocked stay blocked in
// the services.
TEST_F(Startup, SignalsBlockedByTheParentStillWakeTheLoop)
{
    add_probe_service("p", /*run_pauses=*/true, /*with_finish=*/false);
    SpawnOptions options;
    options.signals.blocked = {SIGHUP, SIGCHLD, SIGIO, SIGUSR1};
    launch({}, options);

    send("start p\n");   // woken by SIGIO
    ASSERT_TRUE(wait_log("p: started pid ")) << log();
    std::string report = wait_report(out_dir() + "/p.run");
    EXPECT_EQ(probe_value(report, "blocked"), std::to_string(SIGUSR1)) << report;

    send("signal 1 p\n");   // the run program gets SIGHUP; SIGCHLD wakes us
    EXPECT_TRUE(wait_log("p: process " + std::to_string(started_pid("p")) +
                         " was terminated by signal 1\n"))
        << log();

    kill(kx->pid(), SIGHUP);
    EXPECT_TRUE(wait_log_count("Ready.\n", 2)) << log();
}

}  // namespace
}  // namespace kxe2e
