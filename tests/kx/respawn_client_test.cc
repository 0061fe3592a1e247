// kx with services kept running and services that report readiness: the
// real client against the real supervisor in the test root.
#include "kx_fixture.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

namespace kxe2e {
namespace {

namespace fs = std::filesystem;

// Runs the real client with KX_CLIENT put in front of the arguments; the vector is taken by value,
// so the insert changes only this function's copy.
RunResult client(std::vector<std::string> args)
{
    args.insert(args.begin(), KX_CLIENT);
    return run(args, {}, 30s);
}

// Streamed after the expectations, so gtest builds this text only when one of them fails.
std::string describe(const RunResult& r)
{
    return describe_status(r.status) + "\nstdout: [" + r.out + "]\nstderr: [" + r.err + "]";
}

// Gives -1 when the client did not exit by itself or the status is negative. Real exit codes run
// from 0 to 255, so a client killed by a signal can never match an expected code.
int exit_code(const RunResult& r)
{
    return r.status >= 0 && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

// Makes output comparable between runs: "late: up and ready (pid 4711)" becomes "late: up and
// ready (pid P)". At least one digit must follow "pid ", so a line without its pid still fails the
// comparison.
std::string with_pids_masked(const std::string& text)
{
    static const std::regex pid("pid [0-9]+");
    return std::regex_replace(text, pid, "pid P");
}

class ClientKeepsRunning : public KxMaster {
protected:
    // Call it after add_service for the same service. ASSERT_TRUE leaves only this helper when the
    // write fails; the calling test goes on.
    void add_file(const std::string& service, const std::string& file, const std::string& text)
    {
        ASSERT_TRUE(write_file(service_dir(service) + "/" + file, text));
    }
};

TEST_F(ClientKeepsRunning, StartOfAServiceThatReportsReadiness)
{
    // Ready after a while; never ready; dead before it is.
    add_service("late", "sleep 0.7\necho >&3\nexec sleep 1000\n");
    // The number names the descriptor that the script's "echo >&3" writes to; that write is what
    // makes the service ready.
    add_file("late", "notification-fd", "3\n");
    add_service("never", kSleep);
    add_file("never", "notification-fd", "3\n");
    // The 0.7 s outlast the 0.5 s a new run must last to count as up, so the death is reported as
    // coming before readiness and not as "right after start".
    add_service("dies", "sleep 0.7\necho no database >&2\nexit 1\n");
    add_file("dies", "notification-fd", "3\n");
    launch();

    RunResult late = client({"start", "late"});
    EXPECT_EQ(exit_code(late), 0) << describe(late);
    EXPECT_EQ(with_pids_masked(late.out), "late: up and ready (pid P)\n");
    EXPECT_TRUE(wait_log("late: ready\n"));   // logged before kx could see it

    // Running out of time fails the command but leaves the service running: the later wait and
    // status still find it up.
    RunResult never = client({"start", "-t", "1.5", "never"});
    EXPECT_EQ(exit_code(never), 1) << describe(never);
    EXPECT_EQ(with_pids_masked(never.err), "never: started but not ready after 1.5 s (pid P)\n");

    RunResult dies = client({"start", "dies"});
    EXPECT_EQ(exit_code(dies), 1) << describe(dies);
    EXPECT_EQ(dies.err, "dies: exited with status 1 before it was ready\n  dies.err: no database\n");

    RunResult ready = client({"wait", "ready", "late", "-t", "1"});
    EXPECT_EQ(exit_code(ready), 0) << describe(ready);
    EXPECT_EQ(ready.out, "late: ready\n");
    RunResult not_ready = client({"wait", "ready", "never", "-t", "0.5"});
    EXPECT_EQ(exit_code(not_ready), 1) << describe(not_ready);
    EXPECT_EQ(not_ready.err, "never: up but not ready after 0.5 s\n");

    // Status exits 0 although never is not ready; being up is enough. The leading newline in the
    // patterns ties each name to the start of a row below the first line.
    RunResult table = client({"status", "late", "never"});
    EXPECT_EQ(exit_code(table), 0) << describe(table);
    EXPECT_TRUE(std::regex_search(table.out, std::regex("\nlate +up, ready +[0-9]+ "))) << table.out;
    EXPECT_TRUE(std::regex_search(table.out, std::regex("\nnever +up, not ready +[0-9]+ "))) << table.out;
}

// A run script that needs its database: the daemon starts only once the
// database is ready, and after a crash of the service the script's need
// finds its link still in place and the database as it was.
TEST_F(ClientKeepsRunning, NeedWaitsForReadinessAndSurvivesARestart)
{
    add_service("db", "sleep 0.7\necho >&3\nexec sleep 1000\n");
    add_file("db", "notification-fd", "3");
    // Each run of web appends one line, and only after need has returned. A "yes" therefore shows
    // that db was ready by then, and the number of lines tells how many runs got that far.
    add_service("web", std::string(KX_CLIENT) + " need \"$THIS\" db || exit 1\n" +
                           KX_CLIENT + " status -o ready db >> ../../out/web.saw\n"
                           "exec sleep 1000\n");
    add_file("web", "respawn", "quick=0");
    launch();
    RunResult start = client({"start", "-t", "10", "web"});
    EXPECT_EQ(exit_code(start), 0) << describe(start);
    // The start may return while the script is still inside need, since db takes 0.7 s and web is
    // up after 0.5 s; hence the file is polled.
    ASSERT_TRUE(wait_until([&] { return read_file(out_dir() + "/web.saw") == "yes\n"; }))
        << read_file(out_dir() + "/web.saw") << log();
    // Both pids are taken before the crash, to tell a new web process from an unchanged db process
    // afterwards.
    pid_t db = started_pid("db");
    pid_t web = started_pid("web");

    ASSERT_EQ(kill(web, SIGKILL), 0);   // a crash
    ASSERT_TRUE(wait_until([&] { return read_file(out_dir() + "/web.saw") == "yes\nyes\n"; }))
        << read_file(out_dir() + "/web.saw") << log();
    EXPECT_NE(started_pid("web"), web);
    EXPECT_EQ(started_pid("db"), db) << "db was stopped while web waited for its restart";
    EXPECT_EQ(count_in_log("db: started pid"), 1u) << log();
    // web has no notification-fd and still shows yes for ready. Its 1 is the restart after the
    // crash, while db stays at 0.
    RunResult fields = client({"status", "-o", "name,state,needs,needed-by,restarts,ready", "web", "db"});
    EXPECT_EQ(exit_code(fields), 0) << describe(fields);
    EXPECT_EQ(fields.out, "web up db - 1 yes\ndb up - web 0 yes\n");

    // Stopped, it is not restarted, and the database goes with it.
    RunResult stop = client({"stop", "web"});
    EXPECT_EQ(exit_code(stop), 0) << describe(stop);
    ASSERT_TRUE(wait_exited("db")) << log();
    sync();
    // Two starts are the first one and the one after the crash; a third would mean that the stop
    // was followed by a restart.
    EXPECT_EQ(count_in_log("web: started pid"), 2u) << log();
}

TEST_F(ClientKeepsRunning, StatusOfARestartingAndAFailedService)
{
    add_service("slow", "exit 3\n");
    // A delay of 30 s keeps slow waiting for its restart while the rest of the test looks at it.
    add_file("slow", "respawn", "delay=30\n");
    add_service("crash", "exit 4\n");
    add_file("crash", "respawn", "give-up=2");
    launch();
    RunResult start = client({"start", "slow"});
    EXPECT_EQ(exit_code(start), 1) << describe(start);
    EXPECT_EQ(start.err, "slow: exited with status 3 right after start\n");

    RunResult slow = client({"status", "slow"});
    // The table form exits 3 when a named service is not up; the -o form below exits 0 for the
    // same two services.
    EXPECT_EQ(exit_code(slow), 3) << describe(slow);
    // The countdown goes on between the death and the status call, so up to two seconds less than
    // 30 are accepted.
    EXPECT_TRUE(std::regex_search(
        slow.out, std::regex("\nslow +down, restarting in (30|29|28) s \\(1 quick death\\) +[0-9]+ ")))
        << slow.out;

    // Goes straight to the supervisor, so no client reports the outcome and the log has to be
    // awaited.
    send("start crash\n");
    ASSERT_TRUE(wait_log("crash: failed after 2 quick deaths")) << log();
    RunResult crash = client({"status", "crash", "slow"});
    EXPECT_EQ(exit_code(crash), 3) << describe(crash);
    EXPECT_TRUE(std::regex_search(crash.out, std::regex("\ncrash +failed after 2 quick deaths +[0-9]+ ")))
        << crash.out;
    RunResult fields = client({"status", "-o", "name,state,last-end,deaths,restarts,by-hand"});
    EXPECT_EQ(exit_code(fields), 0) << describe(fields);
    // crash died twice with one restart in between, so 2 deaths and 1 restart; slow died once and
    // its restart is still pending, so 1 and 0.
    EXPECT_EQ(fields.out, "crash failed exit=4 2 1 yes\nslow restarting exit=3 1 0 yes\n");
    RunResult wait = client({"wait", "up", "crash", "-t", "0.3"});
    EXPECT_EQ(wait.err, "crash: still failed after 0.3 s\n");

    // A restart waiting 30 s is called off by a stop.
    RunResult stop = client({"stop", "slow"});
    EXPECT_EQ(exit_code(stop), 0) << describe(stop);
    EXPECT_EQ(stop.out, "slow: down (exit 3)\n");
    EXPECT_TRUE(wait_log("slow: restart cancelled\n")) << log();

    RunResult bad = client({"status", "-o", "name,colour"});
    EXPECT_EQ(exit_code(bad), 2) << describe(bad);
    // rfind from position 0 compares only the beginning, which leaves the rest of the field list
    // and the text after it open.
    EXPECT_EQ(bad.err.rfind("kx: -o name,colour: colour is not a field (name, state, ", 0), 0u) << bad.err;
    RunResult misplaced = client({"start", "-o", "name", "slow"});
    EXPECT_EQ(exit_code(misplaced), 2) << describe(misplaced);
    EXPECT_EQ(misplaced.err.rfind("kx: -o goes only with status\n", 0), 0u) << misplaced.err;
}

TEST_F(ClientKeepsRunning, StartAndCheckRefuseFilesTheSupervisorWould)
{
    add_service("web", kSleep);
    // delay=1 is valid, so the message must pick out retries=3 alone.
    add_file("web", "respawn", "delay=1 retries=3\n");
    add_service("db", kSleep);
    add_file("db", "notification-fd", "2\n");
    launch();
    RunResult start = client({"start", "web", "db"});
    EXPECT_EQ(exit_code(start), 2) << describe(start);
    // Both services are refused in one call: the first bad file does not hide the second.
    EXPECT_EQ(start.err,
              "kx: web: " + service_dir("web") +
                  "/respawn: retries=3: not a setting (delay=, max-delay=, quick=, give-up=)\n"
                  "kx: db: " + service_dir("db") +
                  "/notification-fd: 2: not a descriptor a service may get (3 to 1023)\n");
    // check finds the same faults but prints them on stdout, without the "kx: " prefix, and exits
    // 1 where start exits 2.
    RunResult check = client({"check", "web", "db"});
    EXPECT_EQ(exit_code(check), 1) << describe(check);
    EXPECT_EQ(check.out, "web: " + service_dir("web") +
                             "/respawn: retries=3: not a setting (delay=, max-delay=, quick=, give-up=)\n"
                             "db: " + service_dir("db") +
                             "/notification-fd: 2: not a descriptor a service may get (3 to 1023)\n");
    // After the sync the log must hold nothing but the greeting, which shows that the refused
    // start launched neither service.
    sync();
    EXPECT_EQ(log_without_syncs(), "Ready.\n");
}

}  // namespace
}  // namespace kxe2e
