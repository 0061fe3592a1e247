// kx master: whether a supervisor runs on the root, and its pid, as the
// kernel reports the holder of the run lock; the boot script stops the
// supervisor with this pid.
#include "kx_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kxe2e {
namespace {

RunResult kx_master(std::vector<std::string> extra = {})
{
    std::vector<std::string> args {KX_CLIENT, "master"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, {}, 30s);
}

std::string describe(const RunResult& r)
{
    return describe_status(r.status) + "\nstdout: [" + r.out + "]\nstderr: [" + r.err + "]";
}

using MasterCommand = KxMaster;

TEST_F(MasterCommand, NamesTheProcessThatHoldsTheRunLock)
{
    // Nothing has run on this root yet: no lock file at all.
    RunResult none = kx_master();
    EXPECT_TRUE(none.exited(5)) << describe(none);
    EXPECT_EQ(none.err, "kx: kx.master is not running (no process holds " + rootpath("var/run/kx.lock") + ")\n");

    launch();
    RunResult up = kx_master();
    EXPECT_TRUE(up.exited(0)) << describe(up);
    EXPECT_EQ(up.out, "kx.master: running (pid " + std::to_string(kx->pid()) + ")\n");

    // A second supervisor, refused, leaves the answer as it was.
    RunResult second = run({master_path()}, {}, 30s);
    ASSERT_TRUE(second.exited(1)) << describe(second);
    EXPECT_EQ(kx_master().out, up.out);

    // Ended however it ends, it holds nothing; the lock file stays.
    pid_t group = kx->pid();
    ASSERT_EQ(kill(kx->pid(), SIGKILL), 0);
    ASSERT_TRUE(kx->wait(15s).has_value());
    kx.reset();
    kill(-group, SIGKILL);
    ASSERT_EQ(access(rootpath("var/run/kx.lock").c_str(), F_OK), 0);
    RunResult gone = kx_master();
    EXPECT_TRUE(gone.exited(5)) << describe(gone);
    EXPECT_EQ(gone.out, "");
}

TEST_F(MasterCommand, TakesNoArguments)
{
    RunResult r = kx_master({"web"});
    EXPECT_TRUE(r.exited(2)) << describe(r);
    EXPECT_EQ(r.err.rfind("kx: master takes no arguments\n", 0), 0u) << r.err;
}

}  // namespace
}  // namespace kxe2e
