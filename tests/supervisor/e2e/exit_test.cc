// How ended run and finish processes are reported and recorded.
#include "kx_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace kxe2e {
namespace {

namespace fs = std::filesystem;

using Exits = KxMaster;

struct ExitCase {
    const char* name;
    const char* body;
};

std::string expected_end(const std::string& name, int status)
{
    if (WIFEXITED(status))
        return name + ": process P exited with status " + std::to_string(WEXITSTATUS(status)) + "\n";
    return name + ": process P was terminated by signal " + std::to_string(WTERMSIG(status)) +
           (WCOREDUMP(status) ? " (core dumped)" : "") + "\n";
}

// Each body is also run here directly, so the expected wait status is what
// this machine gives (a core dump needs core files to be allowed).
TEST_F(Exits, EndOfARunProcessIsLoggedAndStoredRaw)
{
    const std::vector<ExitCase> cases = {
        {"code0", "exit 0\n"},
        {"code1", "exit 1\n"},
        {"code3", "exit 3\n"},
        {"code255", "exit 255\n"},
        {"kill9", "kill -9 $$\n"},
        {"term", "kill -15 $$\n"},
        {"core", "ulimit -c unlimited 2>/dev/null; kill -SEGV $$\n"},
    };
    std::string commands;
    for (const auto& c : cases) {
        add_service(c.name, c.body);
        commands += std::string("start ") + c.name + "\n";
    }
    launch();
    send(commands);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wait_exited(c.name)) << status();
        TempDir scratch;
        RunResult direct = run({"/bin/sh", "-c", std::string("cd ") + scratch.path() + "; " + c.body});
        ASSERT_GE(direct.status, 0);
        EXPECT_EQ(status_of(c.name)[3], std::to_string(direct.status));
        EXPECT_NE(mask_log(log()).find(expected_end(c.name, direct.status)), std::string::npos)
            << "expected " << expected_end(c.name, direct.status) << "in\n" << log();
    }
    // The fixed points of the wait status encoding.
    EXPECT_EQ(status_of("code3")[3], "768");
    EXPECT_EQ(status_of("code1")[3], "256");
    EXPECT_EQ(status_of("kill9")[3], "9");
}

// Three children end while the supervisor is stopped: one SIGCHLD is pending
// when it goes on, and one pass must hand all three to the exit handling.
TEST_F(Exits, ThreeChildrenEndingTogetherAreAllReaped)
{
    for (const char* name : {"x", "y", "z"})
        add_service(name, kSleep);
    launch();
    send("start x\nstart y\nstart z\n");
    ASSERT_TRUE(wait_log_count(": started pid ", 3)) << log();
    std::vector<pid_t> pids = {started_pid("x"), started_pid("y"), started_pid("z")};
    ASSERT_TRUE(wait_masked_status(
        "z:P:T:::manual::::\ny:P:T:::manual::::\nx:P:T:::manual::::\n"));

    kill(kx->pid(), SIGSTOP);
    ASSERT_TRUE(kx->wait_stopped(10s));
    for (pid_t p : pids)
        kill(p, SIGKILL);
    auto zombie = [](pid_t p) {
        std::string stat = read_file("/proc/" + std::to_string(p) + "/stat");
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
    };
    ASSERT_TRUE(wait_until([&] { return zombie(pids[0]) && zombie(pids[1]) && zombie(pids[2]); }));
    kill(kx->pid(), SIGCONT);

    ASSERT_TRUE(wait_log_count("was terminated by signal 9\n", 3)) << log();
    EXPECT_TRUE(wait_masked_status(
        "z:P:T:9:T:manual::::\ny:P:T:9:T:manual::::\nx:P:T:9:T:manual::::\n"))
        << status();
}

// The finish process of a record that gc freed belongs to no service.
TEST_F(Exits, FinishOfACollectedRecordIsAnUnknownChild)
{
    add_service("a", "exit 0\n", std::string(kWaitGate) + "exit 2\n");
    launch();
    send("start a\n");
    ASSERT_TRUE(wait_log("a: started finish process ")) << log();
    pid_t finish = finish_pid("a");
    send("gc\n");
    ASSERT_TRUE(wait_status([](const std::string& s) { return s.empty(); })) << status();
    ASSERT_TRUE(write_file(service_dir("a") + "/gate", ""));
    EXPECT_TRUE(wait_log("unknown child exited (pid " + std::to_string(finish) + " status 512)\n"))
        << log();
}

// A run process that ends while the finish process of its previous run
// still runs gets a new finish process; the earlier one becomes unknown.
TEST_F(Exits, SecondFinishProcessReplacesTheFirst)
{
    add_service("a", "exit 0\n", kWaitGate);
    launch();
    send("start a\n");
    ASSERT_TRUE(wait_log_count("a: started finish process ", 1)) << log();
    pid_t first = finish_pid("a");
    send("start a\n");
    ASSERT_TRUE(wait_log_count("a: started finish process ", 2)) << log();
    pid_t second = finish_pid("a");
    ASSERT_TRUE(wait_status([&](const std::string&) {
        auto l = status_of("a");
        return l.size() == 10 && l[7] == std::to_string(second);
    })) << status();
    ASSERT_TRUE(write_file(service_dir("a") + "/gate", ""));
    EXPECT_TRUE(wait_log("a: finish process " + std::to_string(second) + " exited with status 0\n"))
        << log();
    EXPECT_TRUE(wait_log("unknown child exited (pid " + std::to_string(first) + " status 0)\n"))
        << log();
    EXPECT_TRUE(wait_masked_status("a:P:T:0:T:manual::::\n")) << status();
}

// A process id handed out again must not be attributed to the ended record
// that still holds it. The supervisor runs in a pid namespace of its own, so
// that the next pid can be chosen there without touching the machine's.
TEST_F(Exits, ReusedPidIsNotAttributedToAnEndedRecord)
{
    const std::string unshare = find_program("unshare");
    if (unshare.empty())
        GTEST_SKIP() << "no unshare program here";
    RunResult probe = run({unshare, "--pid", "--fork", "true"});
    if (!probe.exited(0))
        GTEST_SKIP() << "cannot make a pid namespace here: " << describe_status(probe.status)
                     << " " << probe.err;

    add_service("b", "exit 0\n");
    add_service("a", "exit 0\n");
    // Sets the namespace's last pid from inside it, with builtins only.
    add_service("setter", "read n < " + out_dir() +
                              "/lastpid; echo \"$n\" > /proc/sys/kernel/ns_last_pid\n");
    spawn_master({}, {}, {unshare, "--pid", "--fork"});
    ASSERT_TRUE(wait_log("Ready.\n")) << log();

    // b's record is older than a's, so a walk by pid meets a's first.
    send("start b\n");
    ASSERT_TRUE(wait_log("b: process ")) << log();
    send("start a\n");
    ASSERT_TRUE(wait_log("a: process ")) << log();
    pid_t reused = started_pid("a");
    ASSERT_TRUE(write_file(out_dir() + "/lastpid", std::to_string(reused - 1) + "\n"));
    send("start setter\n");
    ASSERT_TRUE(wait_log("setter: process ")) << log();
    ASSERT_NE(log().find("setter: process " + std::to_string(started_pid("setter")) +
                         " exited with status 0\n"),
              std::string::npos)
        << log();

    send("start b\n");
    ASSERT_TRUE(wait_log_count("b: started pid ", 2)) << log();
    ASSERT_EQ(started_pid("b"), reused) << "the namespace did not hand out the pid again";
    EXPECT_TRUE(wait_log_count("b: process " + std::to_string(reused) + " exited with status 0\n", 1))
        << log();
    sync();
    EXPECT_EQ(count_in_log("a: process "), 1u) << log();
    EXPECT_EQ(masked_status(),
              "setter:P:T:0:T:manual::::\na:P:T:0:T:manual::::\nb:P:T:0:T:manual::::\n");
}


// A run program that cannot be executed: the fork succeeded, so the start
// is logged and recorded, and the child ends with status 1 and no message.
TEST_F(Exits, RunThatCannotBeExecutedEndsWithStatus1)
{
    add_service("a", "");
    ASSERT_TRUE(write_file(service_dir("a") + "/run", "#!/nonexistent/interpreter\n", 0755));
    launch();
    send("start a\n");
    ASSERT_TRUE(wait_masked_status("a:P:T:256:T:manual::::\n")) << status();
    EXPECT_EQ(mask_log(log()), "Ready.\na: started pid P\na: process P exited with status 1\n");
}

}  // namespace
}  // namespace kxe2e
