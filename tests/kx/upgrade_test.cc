// kx upgrade, and kx on services adopted from a supervisor that was killed:
// the real client against the real supervisor.
#include "kx_fixture.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

namespace kxe2e {
namespace {

namespace fs = std::filesystem;

// args is taken by value, so the client's path can go in front without changing the caller's list.
RunResult client(std::vector<std::string> args)
{
    args.insert(args.begin(), KX_CLIENT);
    return run(args, {}, 30s);
}

std::string describe(const RunResult& r)
{
    return describe_status(r.status) + "\nstdout: [" + r.out + "]\nstderr: [" + r.err + "]";
}

// Turns pid 123 into pid P, so that an expected text holds although pids differ from run to run.
// The pattern is static and built once.
std::string with_pids_masked(const std::string& text)
{
    static const std::regex pid("pid [0-9]+");
    return std::regex_replace(text, pid, "pid P");
}

using KxUpgrade = KxMaster;

TEST_F(KxUpgrade, SaysWhetherTheSupervisorRunsItsNewProgram)
{
    // Nothing is launched yet, so the FIFO has no reader and the client ends with 5. The extra
    // argument below gives 2 all the same, so it is refused before the supervisor matters.
    RunResult none = client({"upgrade"});
    EXPECT_TRUE(none.exited(5)) << describe(none);
    EXPECT_EQ(none.err, "kx: kx.master is not running (" + rootpath("var/run/kx.ctl") +
                            ": nobody reads the FIFO)\n");
    RunResult extra = client({"upgrade", "web"});
    EXPECT_TRUE(extra.exited(2)) << describe(extra);
    EXPECT_EQ(extra.err.rfind("kx: upgrade takes no arguments\n", 0), 0u) << extra.err;

    // A copy of the program in the root, which the test then removes.
    fs::create_directories(rootpath("bin"));
    // Set before launch(), so that the supervisor runs from a copy whose removal leaves the real
    // binary in place.
    program = rootpath("bin/kx.master.test");
    fs::copy_file(master_path(), program);
    add_service("web", kSleep);
    launch();
    RunResult started = client({"start", "web"});
    ASSERT_TRUE(started.exited(0)) << describe(started);
    // Taken once web is up, so the comparison after the upgrade covers a running service.
    const std::string status_before = status();

    RunResult done = client({"upgrade"});
    EXPECT_TRUE(done.exited(0)) << describe(done) << log();
    EXPECT_EQ(done.out, "kx.master: upgraded (pid " + std::to_string(kx->pid()) + ")\n");
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(status(), status_before);

    // With its file gone the new program cannot be executed, hence ENOENT; the old process has to
    // survive that and still answer.
    fs::remove(program);
    RunResult failed = client({"upgrade"});
    EXPECT_TRUE(failed.exited(1)) << describe(failed);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "kx: kx.master cannot upgrade: " + program_error_text(ENOENT) +
                              " (see its log); it runs on as before\n");
    EXPECT_TRUE(kx->running());
    RunResult still = client({"status", "web"});
    EXPECT_TRUE(still.exited(0)) << describe(still);
}

// After a kill, kx status shows what the new supervisor adopted, start
// finds it up (no second copy) and stop ends it, its status unknown.
TEST_F(KxUpgrade, AdoptedServicesAreShownStartedAndStopped)
{
    add_service("web", kSleep);
    add_service("db", kSleep);
    launch();
    RunResult started = client({"start", "web", "db"});
    ASSERT_TRUE(started.exited(0)) << describe(started);
    // Read before the kill, so the later checks can tell that the same process was kept.
    const pid_t web = started_pid("web");
    replace_after_kill();
    // Without this wait the client could ask before the adoption has happened.
    ASSERT_TRUE(wait_log("web: adopted pid " + std::to_string(web) + "\n")) << log();
    sync();

    RunResult table = client({"status"});
    EXPECT_TRUE(table.exited(0)) << describe(table);
    EXPECT_NE(table.out.find("web   up, adopted  " + std::to_string(web)), std::string::npos)
        << table.out;

    RunResult again = client({"start", "web"});
    EXPECT_TRUE(again.exited(0)) << describe(again);
    EXPECT_EQ(again.out, "web: up (pid " + std::to_string(web) + ")\n");

    RunResult stopped = client({"stop", "web", "db"});
    EXPECT_TRUE(stopped.exited(0)) << describe(stopped) << log();
    // The new supervisor did not fork these processes, so it has no exit status to report for
    // them.
    EXPECT_EQ(with_pids_masked(stopped.out), "web: down (status unknown)\ndb: down (status unknown)\n");
    RunResult after = client({"status", "web"});
    // Status 3 is what kx status gives for a service that is down.
    EXPECT_TRUE(after.exited(3)) << describe(after);
    EXPECT_NE(after.out.find("status unknown"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("adopted"), std::string::npos) << after.out;
}

}  // namespace
}  // namespace kxe2e
