// Services kept running and services that report readiness, end to end:
// the real supervisor, its FIFO, its log, the status and state files, with
// small shell services whose respawn file sets small limits.
#include "kx_fixture.h"

#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

namespace kxe2e {
namespace {

namespace fs = std::filesystem;

std::string state_path() { return rootpath("var/run/kx.state"); }

// The items of one service's line in the state file, "" when it has no line.
std::string items_of(const std::string& name)
{
    std::istringstream in(read_file(state_path()));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(line.rfind(':') + 1);
    return "(no line)";
}

// The pipes a process holds. The supervisor's readiness ends are pipes; the
// files it opens for a moment while it writes the status are not, so a
// pass under way when we look does not change the count.
int count_pipes(pid_t pid)
{
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code link_ec;
        n += fs::read_symlink(it->path(), link_ec).string().rfind("pipe:", 0) == 0;
    }
    return ec ? -1 : n;
}

// Counts the renames of the status file, each the end of one pass.
class RenameCounter {
public:
    RenameCounter()
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd_, rootpath("var/run").c_str(), IN_MOVED_TO);
    }
    ~RenameCounter() { close(fd_); }
    int count()
    {
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->len > 0 && strcmp(e->name, "kx.status") == 0)
                    ++renames_;
                p += sizeof(inotify_event) + e->len;
            }
        return renames_;
    }

private:
    int fd_ = -1;
    int renames_ = 0;
};

class Respawn : public KxMaster {
protected:
    void add_file(const std::string& service, const std::string& file, const std::string& text)
    {
        ASSERT_TRUE(write_file(service_dir(service) + "/" + file, text));
    }
    bool wait_items(const std::string& name, const std::string& items, Clock::duration timeout = 15s)
    {
        return wait_until(
            [&] {
                log();
                return items_of(name) == items;
            },
            timeout);
    }
};

// Crashes at once, every time: started again after the delay, then failed.
// A start by hand clears it; a stop during the wait cancels the start.
TEST_F(Respawn, ACrashingServiceIsRestartedThenFails)
{
    add_service("crash", "date +%s%N >> ../../out/crash.starts\necho cannot start >&2\nexit 3\n");
    add_file("crash", "respawn", "# small limits\ndelay=1 max-delay=1\ngive-up=3\n");
    launch();
    send("start crash\n");
    ASSERT_TRUE(wait_log("crash: failed after")) << log();
    EXPECT_EQ(mask_log(log()),
              "Ready.\n"
              "crash: started pid P\n"
              "crash: process P exited with status 3\n"
              "crash: restarting in 1 s (1 quick death)\n"
              "crash: started pid P\n"
              "crash: process P exited with status 3\n"
              "crash: restarting in 1 s (2 quick deaths)\n"
              "crash: started pid P\n"
              "crash: process P exited with status 3\n"
              "crash: failed after 3 quick deaths; not restarted until started by hand\n");
    ASSERT_TRUE(wait_items("crash", "respawn,failed,deaths=3,restarts=2")) << items_of("crash");
    // The status file is as it always was (written just after the state file).
    EXPECT_TRUE(wait_masked_status("crash:P:T:768:T:manual::::\n")) << status();
    // Two starts are at least the delay apart.
    std::istringstream starts(read_file(out_dir() + "/crash.starts"));
    std::vector<long long> at;
    for (long long ns; starts >> ns;)
        at.push_back(ns);
    ASSERT_EQ(at.size(), 3u);
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 950000000LL) << "start " << i;

    // Failed stays down.
    sync();
    EXPECT_EQ(count_in_log("crash: started pid"), 3u);

    // A start by hand clears the failure; a stop during the wait cancels.
    send("start crash\n");
    ASSERT_TRUE(wait_until([&] {
        log();
        return items_of("crash").rfind("respawn,restart-at=", 0) == 0;
    })) << items_of("crash");
    EXPECT_NE(items_of("crash").find(",deaths=1"), std::string::npos) << items_of("crash");
    send("stop crash\n");
    ASSERT_TRUE(wait_log("crash: restart cancelled\n")) << log();
    ASSERT_TRUE(wait_items("crash", "respawn,deaths=1"));
    size_t starts_before = count_in_log("crash: started pid");
    EXPECT_FALSE(wait_until([&] { return count_in_log("crash: started pid") > starts_before; }, 1500ms))
        << log();
}

// A user's SIGTERM leaves it wanted, so it comes back; a stop does not.
TEST_F(Respawn, ASignalFromAUserRestartsItAStopDoesNot)
{
    add_service("kept", kSleep);
    add_file("kept", "respawn", "quick=0\n");
    launch();
    send("start kept\n");
    ASSERT_TRUE(wait_log("kept: started pid")) << log();
    pid_t first = started_pid("kept");
    send("signal 15 kept\n");
    ASSERT_TRUE(wait_log_count("kept: started pid", 2)) << log();
    EXPECT_NE(started_pid("kept"), first);
    EXPECT_TRUE(std::regex_search(log(), std::regex("kept: restarting( in 1 s)?\n"))) << log();
    ASSERT_TRUE(wait_items("kept", "respawn,restarts=1")) << items_of("kept");

    send("stop kept\n");
    ASSERT_TRUE(wait_exited("kept")) << status();
    sync();
    EXPECT_EQ(count_in_log("kept: started pid"), 2u) << log();
    EXPECT_EQ(items_of("kept"), "respawn,restarts=1");
    // Nothing that asks for it is left: the state file goes.
    send("gc\n");
    ASSERT_TRUE(wait_until([&] { return !fs::exists(state_path()); })) << read_file(state_path());
}

// The run process gets the pipe as the descriptor it declared, and nothing
// else beyond 0, 1 and 2; the supervisor holds its end only until the
// newline comes or the run ends.
TEST_F(Respawn, ReadinessThroughTheDeclaredDescriptor)
{
    add_probe_service("probed", true, false);
    add_file("probed", "notification-fd", "5\n");
    add_service("late", "sleep 0.3\necho >&4\nexec sleep 1000\n");
    add_file("late", "notification-fd", "4");
    add_service("never", kSleep);
    add_file("never", "notification-fd", "3");
    add_service("dies", "exit 1\n");
    add_file("dies", "notification-fd", "3");
    launch();
    int pipes_idle = count_pipes(kx->pid());

    send("start probed\nstart late\nstart never\n");
    std::string report = wait_report(out_dir() + "/probed.run");
    EXPECT_EQ(probe_value(report, "fds"), "0,1,2,5") << report;
    ASSERT_TRUE(wait_log("late: ready\n")) << log();
    ASSERT_TRUE(wait_items("late", "notify,ready"));
    EXPECT_EQ(items_of("never"), "notify");
    EXPECT_EQ(items_of("probed"), "notify");
    // Two pipes wait: probed's and never's.
    EXPECT_EQ(count_pipes(kx->pid()), pipes_idle + 2);

    send("start dies\nstop probed\nstop never\n");
    ASSERT_TRUE(wait_exited("dies") && wait_exited("probed") && wait_exited("never")) << status();
    sync();
    EXPECT_EQ(count_pipes(kx->pid()), pipes_idle);
    EXPECT_EQ(count_in_log(": ready\n"), 1u) << log();
    EXPECT_EQ(items_of("dies"), "notify");

    // Ready ends with the run process.
    send("stop late\n");
    ASSERT_TRUE(wait_items("late", "notify"));
}

// An idle supervisor is woken by nothing, services kept running or not: no
// timer runs while no restart waits.
TEST_F(Respawn, IdleServicesKeptRunningCostNoWakeUps)
{
    add_service("kept", kSleep);
    add_file("kept", "respawn", "");
    add_service("ready", "echo >&3\nexec sleep 1000\n");
    add_file("ready", "notification-fd", "3");
    launch();
    send("start kept\nstart ready\n");
    ASSERT_TRUE(wait_items("ready", "notify,ready")) << log();
    sync();
    // The last writer's close of the FIFO may still wake it once.
    RenameCounter renames;
    int seen;
    do {
        seen = renames.count();
        usleep(300 * 1000);
    } while (renames.count() != seen);
    usleep(2500 * 1000);
    EXPECT_EQ(renames.count(), seen) << "passes while idle";
    // The counter does see passes.
    send("\n");
    EXPECT_TRUE(wait_until([&] { return renames.count() > seen; }));
}

TEST_F(Respawn, BadFilesRefuseTheStartWithTheirReason)
{
    add_service("web", kSleep);
    struct Case {
        const char* file;
        const char* text;
        std::string message;
    } const cases[] = {
        {"respawn", "delay=0\n", "web/respawn: delay=0: not a whole number from 1 to 3600\n"},
        {"notification-fd", "1\n", "web/notification-fd: 1: not a descriptor a service may get (3 to 1023)\n"},
        {"notification-fd", "fd\n", "web/notification-fd: \"fd\" is not a descriptor number\n"},
    };
    launch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        add_file("web", c.file, c.text);
        send("start web\n");
        ASSERT_TRUE(wait_log(c.message)) << log();
        fs::remove(service_dir("web") + "/" + c.file);
    }
    sync();
    EXPECT_EQ(status(), "");
}

}  // namespace
}  // namespace kxe2e
