// start, stop, restart, signal and gc through the FIFO, seen in the log and
// the status file.
#include "kx_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>

#include <filesystem>

namespace kxe2e {
namespace {

namespace fs = std::filesystem;

using Commands = KxMaster;

TEST_F(Commands, StartLogsThePidAndRecordsAHandStartedService)
{
    add_service("a", kSleep);
    launch();
    unsigned long t0 = static_cast<unsigned long>(time(nullptr));
    send("start a\n");
    ASSERT_TRUE(wait_masked_status("a:P:T:::manual::::\n")) << status();
    unsigned long t1 = static_cast<unsigned long>(time(nullptr));
    EXPECT_EQ(mask_log(log()), "Ready.\na: started pid P\n");
    StatusLine a = status_of("a");
    EXPECT_EQ(std::stol(a[1]), started_pid("a"));
    EXPECT_GE(std::stoul(a[2]), t0);
    EXPECT_LE(std::stoul(a[2]), t1);
    EXPECT_EQ(kill(started_pid("a"), 0), 0) << "run process not running";
}

TEST_F(Commands, StartOfARunningServiceStartsNothing)
{
    add_service("a", kSleep);
    launch();
    send("start a\nstart a\n");
    sync();
    send("start a\n");
    sync();
    EXPECT_EQ(mask_log(log_without_syncs()), "Ready.\na: started pid P\n");
    EXPECT_EQ(masked_status(), "a:P:T:::manual::::\n");
}

TEST_F(Commands, StopSendsSigtermAndRecordsTheEnd)
{
    add_service("a", kSleep);
    launch();
    send("start a\n");
    ASSERT_TRUE(wait_log("a: started pid ")) << log();
    send("stop a\n");
    ASSERT_TRUE(wait_masked_status("a:P:T:15:T::T:::\n")) << status();
    EXPECT_EQ(mask_log(log()),
              "Ready.\na: started pid P\na: sending signal 15 to pid P\n"
              "a: process P was terminated by signal 15\n");
    StatusLine a = status_of("a");
    EXPECT_LE(std::stoul(a[6]), std::stoul(a[4])) << "stop time after exit time";
    // A second stop finds manual clear and does nothing.
    send("stop a\n");
    sync();
    EXPECT_EQ(count_in_log("a: sending signal"), 1u) << log();
}

// The start finds the process not yet reaped: nothing new is started, but
// the service is marked as started by hand again.
TEST_F(Commands, StopFollowedAtOnceByStartLeavesTheServiceDown)
{
    add_service("a", kSleep);
    launch();
    send("start a\n");
    ASSERT_TRUE(wait_log("a: started pid ")) << log();
    send("stop a\nstart a\n");
    ASSERT_TRUE(wait_masked_status("a:P:T:15:T:manual:T:::\n")) << status();
    sync();
    EXPECT_EQ(count_in_log("a: started pid "), 1u) << log();
}

TEST_F(Commands, RestartWithoutFinishStartsAgainInTheSamePass)
{
    add_service("a", kSleep);
    launch();
    send("start a\n");
    ASSERT_TRUE(wait_log("a: started pid ")) << log();
    pid_t first = started_pid("a");
    send("restart a\n");
    ASSERT_TRUE(wait_log_count("a: started pid ", 2)) << log();
    EXPECT_EQ(mask_log(log()),
              "Ready.\na: started pid P\na: sending signal 15 to pid P\n"
              "a: process P was terminated by signal 15\na: restart requested\n"
              "a: started pid P\n");
    EXPECT_NE(started_pid("a"), first);
    // The new run clears the stop and exit fields and keeps manual.
    EXPECT_TRUE(wait_masked_status("a:P:T:::manual::::\n")) << status();
}

TEST_F(Commands, RestartWithFinishWaitsForTheFinishProcess)
{
    add_service("a", kSleep, kWaitGate);
    launch();
    send("start a\n");
    ASSERT_TRUE(wait_log("a: started pid ")) << log();
    send("restart a\n");
    ASSERT_TRUE(wait_log("a: started finish process ")) << log();
    ASSERT_TRUE(wait_masked_status("a:P:T:15:T:manual:T:P::\n")) << status();
    EXPECT_EQ(status_of("a")[7], std::to_string(finish_pid("a")));
    sync();
    EXPECT_EQ(count_in_log("restart requested"), 0u) << log();

    ASSERT_TRUE(write_file(service_dir("a") + "/gate", ""));
    ASSERT_TRUE(wait_log_count("a: started pid ", 2)) << log();
    EXPECT_EQ(mask_log(log_without_syncs()),
              "Ready.\na: started pid P\na: sending signal 15 to pid P\n"
              "a: process P was terminated by signal 15\na: started finish process P\n"
              "a: finish process P exited with status 0\na: restart requested\n"
              "a: started pid P\n");
    // The finish line names the finish process's own id.
    EXPECT_NE(log().find("a: finish process " + std::to_string(finish_pid("a")) + " exited"),
              std::string::npos)
        << log();
    EXPECT_TRUE(wait_masked_status("a:P:T:::manual::::\n")) << status();
}

TEST_F(Commands, RestartOfAnEndedServiceIsIgnored)
{
    add_service("a", "exit 0\n");
    launch();
    send("start a\n");
    ASSERT_TRUE(wait_exited("a")) << status();
    send("restart a\n");
    sync();
    EXPECT_EQ(mask_log(log_without_syncs()),
              "Ready.\na: started pid P\na: process P exited with status 0\n");
    EXPECT_EQ(masked_status(), "a:P:T:0:T:manual::::\n");
}

struct SignalCase {
    const char* command;   // "%" stands for the service name
    int signal;
    bool ends;       // the run program (sleep) dies of it
    bool stopping;   // recorded like a stop
};

TEST_F(Commands, SignalSendsTheNumberAsWritten)
{
    const std::vector<SignalCase> cases = {
        {"signal 10 %", SIGUSR1, true, false},
        {"signal 0x9 %", SIGKILL, true, false},
        {"signal 017 %", SIGTERM, true, true},
        {"signal 15x %", SIGTERM, true, true},
        {"signal   2   %  ", SIGINT, true, false},
        // The run program receives SIGHUP: the child unblocks it.
        {"signal 1 %", SIGHUP, true, false},
        {"signal 0 %", 0, false, false},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        add_service("s" + std::to_string(i), kSleep);
    launch();
    for (size_t i = 0; i < cases.size(); ++i) {
        const SignalCase& c = cases[i];
        SCOPED_TRACE(c.command);
        std::string name = "s" + std::to_string(i);
        send("start " + name + "\n");
        ASSERT_TRUE(wait_log(name + ": started pid ")) << log();
        std::string pid = std::to_string(started_pid(name));
        std::string command = c.command;
        command.replace(command.find('%'), 1, name);
        send(command + "\n");
        EXPECT_TRUE(wait_log(name + ": sending signal " + std::to_string(c.signal) + " to pid " +
                             pid + "\n"))
            << log();
        if (c.ends) {
            EXPECT_TRUE(wait_log(name + ": process " + pid + " was terminated by signal " +
                                 std::to_string(c.signal) + "\n"))
                << log() << describe_process(std::stoi(pid));
            ASSERT_TRUE(wait_exited(name)) << status();
        } else {
            sync();
            EXPECT_EQ(kill(std::stoi(pid), 0), 0);
        }
        StatusLine line = status_of(name);
        ASSERT_EQ(line.size(), 10u) << status();
        EXPECT_EQ(!line[6].empty(), c.stopping) << status();
        EXPECT_EQ(line[5], "manual") << status();
    }
}

TEST_F(Commands, SignalThatIsNoSignalReportsKillAndChangesNothing)
{
    add_service("a", kSleep);
    launch();
    send("start a\n");
    ASSERT_TRUE(wait_log("a: started pid ")) << log();
    send("signal 99 a\n");
    ASSERT_TRUE(wait_log("kill: Invalid argument\n")) << log();
    sync();
    EXPECT_EQ(mask_log(log_without_syncs()),
              "Ready.\na: started pid P\na: sending signal 99 to pid P\nkill: Invalid argument\n");
    EXPECT_EQ(masked_status(), "a:P:T:::manual::::\n");
}

TEST_F(Commands, SignalToAnEndedServiceDoesNothing)
{
    add_service("a", "exit 0\n");
    launch();
    send("start a\n");
    ASSERT_TRUE(wait_exited("a")) << status();
    send("signal 15 a\nstop a\n");
    sync();
    EXPECT_EQ(count_in_log("sending signal"), 0u) << log();
    // stop cleared manual but sent nothing: no stop time.
    EXPECT_EQ(masked_status(), "a:P:T:0:T:::::\n");
}

TEST_F(Commands, GcCollectsEndedRecordsOnly)
{
    add_service("done", "exit 0\n");
    add_service("live", kSleep);
    launch();
    send("start done\nstart live\n");
    ASSERT_TRUE(wait_exited("done")) << status();
    // Neither a word glued to the keyword nor a word after it is gc.
    send("gcx\ngc x\n");
    sync();
    EXPECT_EQ(masked_status(), "live:P:T:::manual::::\ndone:P:T:0:T:manual::::\n");
    send("gc   \n");
    sync();
    EXPECT_EQ(masked_status(), "live:P:T:::manual::::\n");
    // A collected service starts afresh as a new record, at the head.
    send("start done\n");
    ASSERT_TRUE(wait_masked_status("done:P:T:0:T:manual::::\nlive:P:T:::manual::::\n"))
        << status();
}

// Names are compared byte for byte: "web" and "./web" are two services.
TEST_F(Commands, NamesAreExact)
{
    add_service("web", kSleep);
    launch();
    send("start web\nstart ./web\n");
    ASSERT_TRUE(wait_masked_status("./web:P:T:::manual::::\nweb:P:T:::manual::::\n"))
        << status();
    EXPECT_NE(started_pid("web"), started_pid("./web"));
}


// A signal sent while the new child is still between fork and exec must
// reach the program, not the supervisor's own handler in the child: the
// start and the signal come in one write, so the signal is sent at once.
// A signal that reaches the child before it has executed its program must
// not be swallowed by the supervisor's handler, which the child inherited:
// each child is held before its exec (its .log is a FIFO without a reader),
// signalled, then let go.
TEST_F(Commands, SignalRightAfterTheStartReachesTheRunProgram)
{
    // SIGTERM, which the supervisor does not catch, is the control case.
    const int signals[] = {SIGHUP, SIGIO, SIGTERM};
    for (int signal : signals) {
        std::string name = "s" + std::to_string(signal);
        add_service(name, kSleep);
        ASSERT_EQ(mkfifo(rootpath("var/log/kx/" + name + ".log").c_str(), 0600), 0);
    }
    launch();
    for (int signal : signals) {
        SCOPED_TRACE(signal);
        std::string name = "s" + std::to_string(signal);
        send("start " + name + "\nsignal " + std::to_string(signal) + " " + name + "\n");
        ASSERT_TRUE(wait_log(name + ": sending signal ")) << log();
        pid_t pid = started_pid(name);
        const std::string held_log = rootpath("var/log/kx/" + name + ".log");
        int reader = open(held_log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        EXPECT_TRUE(wait_log(name + ": process " + std::to_string(pid) +
                             " was terminated by signal " + std::to_string(signal) + "\n"))
            << log() << describe_process(pid);
        close(reader);
    }
}

}  // namespace
}  // namespace kxe2e
