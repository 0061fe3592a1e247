// One supervisor per root: a second kx.master on the same root is refused
// before it touches the control FIFO or the status file, and the lock goes
// with the process that held it, not with the services it started.
#include "kx_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kxe2e {
namespace {

using RunLock = KxMaster;

ino_t status_inode()
{
    struct stat st {};
    return stat(rootpath("var/run/kx.status").c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(RunLock, SecondSupervisorOnTheSameRootIsRefused)
{
    add_service("a", kSleep);
    launch();
    ino_t before = status_inode();
    ASSERT_NE(before, 0u);
    PassWatch watch;

    RunResult second = run({master_path()}, {}, 30s);
    ASSERT_NE(second.status, -1) << "the second supervisor did not end";
    EXPECT_TRUE(second.exited(1)) << describe_status(second.status);
    EXPECT_EQ(second.err, "kx.master: " + rootpath("var/run/kx.lock") +
                              ": another supervisor runs on this root\n");
    EXPECT_EQ(second.out, "");
    // It wrote no status file: the first one's file is still in place.
    EXPECT_FALSE(watch.seen());
    EXPECT_EQ(status_inode(), before);

    // Had it opened the FIFO, it could have taken this line from the first.
    send("start a\n");
    EXPECT_TRUE(wait_masked_status("a:P:T:::manual::::\n")) << status() << log();
    EXPECT_EQ(mask_log(log()), "Ready.\na: started pid P\n");
}

TEST_F(RunLock, EndsWithTheSupervisorEvenWhileItsServicesRun)
{
    add_service("a", kSleep);
    launch();
    send("start a\n");
    ASSERT_TRUE(wait_log("a: started pid ")) << log();
    pid_t first_group = kx->pid();
    pid_t a = started_pid("a");

    // Only the supervisor dies; its service keeps the old process group.
    ASSERT_EQ(kill(kx->pid(), SIGKILL), 0);
    ASSERT_TRUE(kx->wait(15s).has_value());
    ASSERT_EQ(kill(a, 0), 0) << "the service should outlive the supervisor";

    kx.reset();
    launch();
    EXPECT_TRUE(kx->running());
    kill(-first_group, SIGKILL);
}

}  // namespace
}  // namespace kxe2e
