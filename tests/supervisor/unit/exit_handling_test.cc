// reap_child: the log line for each kind of end, the record's exit fields,
// and the order of finish processes and restarts.
#include <signal.h>

#include "exit_handling.h"
#include "fakes.h"

namespace {

using Journal = std::vector<std::string>;

// Hands raw wait statuses to reap_child and checks the log lines, the record and whatever is
// launched next. Log lines and launches share one journal, so their relative order can be
// compared. Fake pids begin at 1000 in a fresh world and each run or finish process takes the next
// one; the tests rely on this to name processes, so an extra start shifts every later pid.
class SupervisorExitHandling : public SupervisorWorld {};

TEST_F(SupervisorExitHandling, EachKindOfEndIsLoggedAndStoredWhole)
{
    struct Case {
        int status;
        const char* line;  // null: no line
    };
    // Statuses are in the form wait returns: the exit code sits in the second byte, so 3 << 8 is
    // exit 3; a terminating signal sits in the low seven bits, with 0x80 added for a core dump;
    // 0x7f in the low byte means stopped. The stopped row logs nothing, yet the record is still
    // expected to be ended.
    const Case cases[] = {
        {0, "web: process 1000 exited with status 0\n"},
        {3 << 8, "web: process 1000 exited with status 3\n"},
        {1 << 8, "web: process 1000 exited with status 1\n"},
        {SIGKILL, "web: process 1000 was terminated by signal 9\n"},
        {SIGTERM, "web: process 1000 was terminated by signal 15\n"},
        {SIGSEGV | 0x80, "web: process 1000 was terminated by signal 11 (core dumped)\n"},
        {(SIGSTOP << 8) | 0x7f, nullptr},  // stopped: never asked for, never logged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        fake::reset_world();
        command("start web");
        fake::journal.clear();
        reap_child(1000, c.status);
        EXPECT_EQ(fake::log_lines(), c.line ? Journal{c.line} : Journal{});
        const Service& s = record("web");
        EXPECT_EQ(s.life, Life::ended);
        EXPECT_EQ(s.exit_status, c.status);
        // The pid stays in the record after the end, so a match on pid alone does not prove that
        // the process is this run.
        EXPECT_EQ(s.pid, 1000);
    }
}

TEST_F(SupervisorExitHandling, FinishProcessLinesNameTheFinishProcess)
{
    fake::has_finish.insert("web");
    command("start web");
    reap_child(1000, 0);
    ASSERT_EQ(record("web").finish_pid, 1001);
    fake::journal.clear();
    reap_child(1001, SIGSEGV | 0x80);
    EXPECT_EQ(fake::journal,
              Journal{"web: finish process 1001 was terminated by signal 11 (core dumped)\n"});
    EXPECT_EQ(record("web").finish_pid, 0);
    EXPECT_EQ(record("web").exit_status, 0);  // a finish process's end is not stored

    // The second round uses run process 1002 and finish process 1003, and covers a finish process
    // that exits normally.
    command("start web");
    reap_child(1002, 0);
    fake::journal.clear();
    reap_child(1003, 2 << 8);
    EXPECT_EQ(fake::journal, Journal{"web: finish process 1003 exited with status 2\n"});
}

TEST_F(SupervisorExitHandling, UnknownChildIsOnlyLogged)
{
    command("start web");
    fake::journal.clear();
    reap_child(4242, SIGTERM);
    // With no record to match, the status is printed undecoded: 15 here is the raw value.
    EXPECT_EQ(fake::journal, Journal{"unknown child exited (pid 4242 status 15)\n"});
    EXPECT_EQ(record("web").life, Life::running);
}

TEST_F(SupervisorExitHandling, ReusedPidOfAReapedRunProcessIsNotAttributedToIt)
{
    command("start web");
    reap_child(1000, 0);
    fake::journal.clear();
    // The record still holds pid 1000 but is already ended, so the second report must count as
    // unknown.
    reap_child(1000, 0);
    EXPECT_EQ(fake::journal, Journal{"unknown child exited (pid 1000 status 0)\n"});
}

TEST_F(SupervisorExitHandling, RestartWithoutFinishHappensInTheSamePass)
{
    command("start web");
    command("restart web");
    fake::journal.clear();
    reap_child(1000, SIGTERM);
    EXPECT_EQ(fake::journal, (Journal{"web: process 1000 was terminated by signal 15\n",
                                      "web: restart requested\n", "start web",
                                      "web: started pid 1001\n"}));
    // The request is used up by the new start; if it stayed set, the end of process 1001 would
    // start web once more.
    EXPECT_FALSE(record("web").restart_requested);
    EXPECT_EQ(record("web").life, Life::running);
    EXPECT_FALSE(record("web").sigterm_sent);
    EXPECT_EQ(record("web").pid, 1001);
}

TEST_F(SupervisorExitHandling, RestartWithFinishWaitsForTheFinishProcess)
{
    fake::has_finish.insert("web");
    command("start web");
    command("restart web");
    fake::journal.clear();
    reap_child(1000, SIGTERM);
    EXPECT_EQ(fake::journal, (Journal{"web: process 1000 was terminated by signal 15\n",
                                      "finish web", "web: started finish process 1001\n"}));
    // The end of the run process does not use up the request while a finish process is still to
    // come; reaping 1001 does.
    EXPECT_TRUE(record("web").restart_requested);
    fake::journal.clear();
    reap_child(1001, 0);
    EXPECT_EQ(fake::journal, (Journal{"web: finish process 1001 exited with status 0\n",
                                      "web: restart requested\n", "start web",
                                      "web: started pid 1002\n"}));
    EXPECT_EQ(record("web").pid, 1002);
}

// A finish process of an earlier run can outlive it: the service was started
// again meanwhile. Its end must not use up a restart requested for the new
// run process, which would then end without being started again.
TEST_F(SupervisorExitHandling, RestartWaitsForTheRunNotForAnOlderFinishProcess)
{
    fake::has_finish.insert("web");
    command("start web");
    reap_child(1000, 0);                 // finish process 1001 starts
    command("start web");                // run process 1002
    command("restart web");
    fake::journal.clear();
    // Process 1002 is still running when the older finish process ends, so the request must
    // survive this call.
    reap_child(1001, 0);
    EXPECT_EQ(fake::journal, Journal{"web: finish process 1001 exited with status 0\n"});
    EXPECT_TRUE(record("web").restart_requested);

    reap_child(1002, SIGTERM);           // finish process 1003 starts
    fake::journal.clear();
    reap_child(1003, 0);
    EXPECT_EQ(fake::journal, (Journal{"web: finish process 1003 exited with status 0\n",
                                      "web: restart requested\n", "start web",
                                      "web: started pid 1004\n"}));
    EXPECT_EQ(record("web").life, Life::running);
}

TEST_F(SupervisorExitHandling, FailedRestartIsNotRetried)
{
    command("start web");
    command("restart web");
    // Set only after the first start, so that just the restart fails. The request is dropped all
    // the same, and web stays ended after one attempt.
    fake::cannot_start.insert("web");
    reap_child(1000, SIGTERM);
    EXPECT_FALSE(record("web").restart_requested);
    EXPECT_EQ(record("web").life, Life::ended);
}

// Stop acts only on manual services, so a restart that lost the flag would leave web running with
// stop ignored.
TEST_F(SupervisorExitHandling, ManualFlagSurvivesARestart)
{
    command("start web");
    command("restart web");
    reap_child(1000, SIGTERM);
    EXPECT_TRUE(record("web").manual);
}

}  // namespace
