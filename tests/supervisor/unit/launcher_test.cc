// The launcher's policy with the system calls under the test's control:
// failed forks, an exhausted heap, a kill that fails, and the clock.
#include <errno.h>
#include <signal.h>

#include "exit_handling.h"
#include "fakes.h"
#include "launcher.h"
#include "need_links.h"

namespace {

using Journal = std::vector<std::string>;

class SupervisorLauncher : public SupervisorWorld {};

TEST_F(SupervisorLauncher, FailedForkOfAFirstStartLeavesNoRecord)
{
    fake::failing_spawn = "run";
    command("start web");
    EXPECT_EQ(fake::journal, Journal{"web: Resource temporarily unavailable\n"});
    EXPECT_EQ(lookup_service("web"), nullptr);
}

// The ended record comes back unchanged, so the start command still marks
// it as started by hand.
TEST_F(SupervisorLauncher, FailedForkOfARestartKeepsTheEndedRecord)
{
    command("start web");
    command("stop web");
    reap_child(1000, SIGTERM);
    fake::journal.clear();
    fake::failing_spawn = "run";
    command("start web");
    EXPECT_EQ(fake::journal, Journal{"web: Resource temporarily unavailable\n"});
    const Service& s = record("web");
    EXPECT_EQ(s.life, Life::ended);
    EXPECT_EQ(s.pid, 1000);
    EXPECT_EQ(s.exit_status, SIGTERM);
    EXPECT_TRUE(s.manual);
}

// A finish program that cannot be started counts as none: a pending
// restart happens at once.
TEST_F(SupervisorLauncher, FailedForkOfAFinishProgramRestartsAtOnce)
{
    fake::has_finish.insert("web");
    command("start web");
    command("restart web");
    fake::failing_spawn = "finish";
    fake::journal.clear();
    reap_child(1000, SIGTERM);
    EXPECT_EQ(fake::journal,
              (Journal{"web: process 1000 was terminated by signal 15\n",
                       "web: Resource temporarily unavailable\n", "web: restart requested\n",
                       "start web", "web: started pid 1001\n"}));
    EXPECT_EQ(record("web").finish_pid, 0);
    EXPECT_EQ(record("web").life, Life::running);
}

// The record is allocated before the fork: with no memory nothing runs
// without a record.
TEST_F(SupervisorLauncher, ExhaustedHeapStartsNothing)
{
    fake::allocations_left = 0;
    command("start web");
    EXPECT_EQ(fake::journal, Journal{"web: Cannot allocate memory\n"});
    EXPECT_EQ(lookup_service("web"), nullptr);

    // A need whose link cannot be allocated: the dependency runs, unlinked.
    fake::allocations_left = -1;
    command("start a");
    fake::allocations_left = 1;   // the record of b, not the link
    fake::journal.clear();
    command("need a b");
    EXPECT_EQ(fake::journal, (Journal{"start b", "b: started pid 1001\n",
                                      "a: Cannot allocate memory\n"}));
    EXPECT_EQ(record("b").needed_by_count, 0);
    EXPECT_EQ(record("a").needs, nullptr);
}

TEST_F(SupervisorLauncher, FailedKillChangesNothing)
{
    command("start web");
    fake::kill_error = ESRCH;
    fake::journal.clear();
    testing::internal::CaptureStderr();
    command("stop web");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kill: No such process\n");
    EXPECT_EQ(fake::journal, Journal{"web: sending signal 15 to pid 1000\n"});
    EXPECT_EQ(record("web").life, Life::running);
    EXPECT_FALSE(record("web").sigterm_sent);
    EXPECT_EQ(record("web").sigterm_time, 0);
}

TEST_F(SupervisorLauncher, TimesComeFromTheClock)
{
    fake::now = 7000;
    command("start web");
    fake::now = 7005;
    command("stop web");
    fake::now = 7009;
    reap_child(1000, SIGTERM);
    const Service& s = record("web");
    EXPECT_EQ(s.start_time, 7000);
    EXPECT_EQ(s.sigterm_time, 7005);
    EXPECT_EQ(s.exit_time, 7009);
    fake::now = 7020;
    command("start web");
    EXPECT_EQ(s.start_time, 7020);
    EXPECT_EQ(s.sigterm_time, 0);
    EXPECT_EQ(s.exit_time, 0);
}

}  // namespace
