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

// A supervisor started with one of its standard descriptors closed (a boot
// script's "<&-", a careless daemonizer) must not put the lock there: the
// control FIFO is opened as descriptor 0 after closing it, which would drop
// the lock, and log lines written to descriptor 2 would land in the lock file.
// Its services still get no descriptor of the supervisor's but 0, 1 and 2.
TEST_F(RunLock, HoldsWhenTheSupervisorStartsWithAStandardDescriptorClosed)
{
    struct Case {
        const char* what;
        const char* redirection;
    };
    for (const Case& c : {Case{"standard input closed", "<&-"},
                          Case{"standard error closed", "2>&-"}}) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        add_probe_service("a", true, false);
        PassWatch watch;
        spawn_master({}, {},
                     {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + c.redirection});
        ASSERT_TRUE(wait_pass(watch)) << log();
        send("start a\n");
        ASSERT_TRUE(wait_masked_status("a:P:T:::manual::::\n")) << status() << log();

        RunResult second = run({master_path()}, {}, 30s);
        ASSERT_NE(second.status, -1) << "the second supervisor did not end";
        EXPECT_TRUE(second.exited(1)) << describe_status(second.status) << second.err;
        EXPECT_EQ(read_file(rootpath("var/run/kx.lock")), "");
        // The moved lock is close-on-exec like the descriptor it came from.
        EXPECT_EQ(probe_value(wait_report(out_dir() + "/a.run"), "fds"), "0,1,2");
    }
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
