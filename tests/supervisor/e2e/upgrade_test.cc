// Replacing the supervisor without losing a service: the upgrade line makes
// it execute its program file again in the same process (records, links,
// restart marks, marks, the pass count, the FIFO with what is written into
// it meanwhile, and the lock carried over), a program that cannot be
// executed leaves the old one running as it was, and a supervisor that
// ended without a handover (killed) is replaced by one that adopts what
// still runs instead of starting a second copy.
#include "kx_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace kxe2e {
namespace {

namespace fs = std::filesystem;

class Upgrade : public KxMaster {
protected:
    // Starts a copy of the supervisor's program kept in the root, so that a
    // test can remove or replace the file it executes on an upgrade.
    void launch_copy()
    {
        fs::create_directories(rootpath("bin"));
        fs::copy_file(master_path(), copy_path(), fs::copy_options::overwrite_existing);
        fs::permissions(copy_path(), fs::perms(0755));
        program = copy_path();
        launch();
    }
    std::string copy_path() const { return rootpath("bin/kx.master.test"); }
    // The program file becomes a shell script that runs body, then the
    // real program with the arguments it was given ("-H FD").
    void wrap_copy(const std::string& body)
    {
        fs::rename(copy_path(), rootpath("bin/kx.master.real"));
        ASSERT_TRUE(write_file(copy_path(), "#!/bin/sh\n" + body + "\nexec " +
                                                rootpath("bin/kx.master.real") + " \"$@\"\n",
                               0755));
    }

    std::string state() const { return read_file(rootpath("var/run/kx.state")); }
    // The items of one service's line in the state file.
    std::string items_of(const std::string& name) const
    {
        std::istringstream in(state());
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(name + ":", 0) == 0)
                return line.substr(line.rfind(':') + 1);
        return "(no line)";
    }
    bool wait_items(const std::string& name, const std::string& items)
    {
        return wait_until([&] {
            log();
            return items_of(name) == items;
        }, 15s);
    }
    // The state file's header and its record lines apart.
    static std::string header_of(const std::string& s) { return s.substr(0, s.find('\n')); }
    static std::string records_of(const std::string& s) { return s.substr(s.find('\n') + 1); }
    static unsigned long long pass_of(const std::string& s)
    {
        std::string h = header_of(s);
        size_t a = h.find(':', h.find(':') + 1);
        return std::stoull(h.substr(a + 1, h.find(':', a + 1) - a - 1));
    }
    static std::string marks_of(const std::string& s)
    {
        std::string h = header_of(s);
        return h.substr(h.rfind(':') + 1);
    }
    bool wait_marks(const std::string& prefix)
    {
        return wait_until([&] {
            log();
            return marks_of(state()).rfind(prefix, 0) == 0;
        }, 15s);
    }

    // The supervisor's descriptors, "FD->target" each; not the temporary
    // status or state file of a pass that is writing it at that moment.
    std::set<std::string> descriptors() const
    {
        std::set<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator("/proc/" + std::to_string(kx->pid()) + "/fd", ec)) {
            std::error_code ec2;
            std::string target = fs::read_symlink(e.path(), ec2).string();
            if (target.ends_with(".new"))
                continue;
            out.insert(e.path().filename().string() + "->" + target);
        }
        return out;
    }
    // Whether the descriptor is close-on-exec (its flags in fdinfo, octal).
    bool close_on_exec(int fd) const
    {
        std::ifstream in("/proc/" + std::to_string(kx->pid()) + "/fdinfo/" + std::to_string(fd));
        std::string key;
        std::string flags;
        while (in >> key && key != "flags:")
            in.ignore(1 << 20, '\n');
        in >> flags;
        return !flags.empty() && (std::stoul(flags, nullptr, 8) & O_CLOEXEC);
    }
    int lock_descriptor() const
    {
        for (const std::string& d : descriptors())
            if (d.ends_with("/var/run/kx.lock"))
                return std::stoi(d);
        return -1;
    }
    void expect_second_supervisor_refused()
    {
        RunResult second = run({master_path()}, {}, 30s);
        EXPECT_TRUE(second.exited(1)) << describe_status(second.status) << second.err;
        EXPECT_NE(second.err.find("another supervisor runs on this root"), std::string::npos)
            << second.err;
    }
};

// The same process goes on with the same services, records, links, marks
// and descriptors: the status file is the same byte for byte, the state
// file's records too, and its pass number goes on from where it was. What
// followed the upgrade line in the same write (here the start of a line
// finished later) is the new program's.
TEST_F(Upgrade, KeepsEveryRecordLinkMarkAndDescriptor)
{
    add_service("a", kSleep);
    add_service("b", kSleep);
    add_service("c", kSleep);
    add_service("x", "exit 3\n");
    launch();
    send("start x\nstart a\nneed a b\nmark before\n");
    ASSERT_TRUE(wait_exited("x"));
    sync();
    const std::string status_before = status();
    const std::string state_before = state();
    ASSERT_EQ(marks_of(state_before), "before");
    const std::set<std::string> fds_before = descriptors();
    const int lock = lock_descriptor();
    ASSERT_GT(lock, 2) << log();

    FifoWriter writer(rootpath("var/run/kx.ctl"));
    ASSERT_TRUE(writer.write("upgrade\nsta"));
    ASSERT_TRUE(wait_log("Upgraded.\n")) << log();
    ASSERT_TRUE(writer.write("rt c\n"));
    writer.close();
    ASSERT_TRUE(wait_log("c: started pid")) << log();
    sync();
    EXPECT_TRUE(kx->running());
    EXPECT_NE(log().find("Upgrading: executing " + master_path() + "\nUpgraded.\n"),
              std::string::npos) << log();
    // The same, and c in front of them.
    const std::string c_line = status().substr(0, status().find('\n') + 1);
    EXPECT_EQ(c_line.substr(0, 2), "c:");
    EXPECT_EQ(status(), c_line + status_before);
    const std::string state_after = state();
    EXPECT_EQ(records_of(state_after), c_line.substr(0, c_line.size() - 1) + ":\n" + records_of(state_before));
    EXPECT_EQ(marks_of(state_after), "upgraded,before");
    EXPECT_GT(pass_of(state_after), pass_of(state_before));
    EXPECT_EQ(descriptors(), fds_before);
    EXPECT_TRUE(close_on_exec(0));
    EXPECT_TRUE(close_on_exec(lock));
    expect_second_supervisor_refused();

    // A service started now gets nothing of the supervisor's but 0, 1, 2.
    add_probe_service("p", true, false);
    send("start p\n");
    EXPECT_EQ(probe_value(wait_report(out_dir() + "/p.run"), "fds"), "0,1,2");

    // The link still works: a's end stops b, which nothing else wants.
    send("stop a\n");
    ASSERT_TRUE(wait_exited("b")) << log();
    EXPECT_NE(log().find("b: sending signal 15 to pid"), std::string::npos) << log();
}

// While clients write without a pause and the handover is made slow, a
// service ends and another waits to be restarted: no line is lost (each
// signal line is executed once), an unfinished line is finished after the
// upgrade, the ended service is reaped and reported by the new program,
// and the restart asked of the old one is carried out by the new one.
TEST_F(Upgrade, UnderLoadNoLineIsLostAndWhatEndsMeanwhileIsReaped)
{
    add_service("b", kSleep);
    add_service("e", kSleep);
    add_service("r", "trap 'while [ ! -e gate ]; do sleep 0.01; done; exit 0' TERM\n"
                     ": > trapped\n"
                     "while :; do sleep 0.05; done\n");
    launch_copy();
    send("start b\nstart e\nstart r\n");
    ASSERT_TRUE(wait_until([&] { return fs::exists(service_dir("r") + "/trapped"); }, 15s));
    sync();
    const pid_t e_pid = started_pid("e");
    const pid_t r_pid = started_pid("r");
    // restart: SIGTERM now, a new run once this one has ended (it waits
    // for its gate, so it ends only after the upgrade).
    send("restart r\n");
    ASSERT_TRUE(wait_log("r: sending signal 15 to pid " + std::to_string(r_pid))) << log();

    // The new program is the real one after a pause in which e ends (and
    // stays a zombie of the supervisor's process) and lines pile up.
    wrap_copy(std::string("exec ") + KX_EXEC_LATER + " " + std::to_string(e_pid) + " 300 " +
              rootpath("bin/kx.master.real") + " \"$@\"");

    std::atomic<bool> stop{false};
    std::atomic<long> written{0};
    std::thread flood([&] {
        FifoWriter w(rootpath("var/run/kx.ctl"));
        std::string chunk;
        for (int i = 0; i < 40; ++i)
            chunk += "signal 0 b\n";
        while (!stop && written < 20000) {
            if (!w.write(chunk))
                return;
            written += 40;
        }
    });
    send("upgrade\nmark up1\n");
    bool upgraded = wait_log("Upgraded.\n");
    // Some more lines after the new program took over.
    const long at_upgrade = written;
    wait_until([&] { log(); return written > at_upgrade + 400 || written >= 20000; }, 15s);
    stop = true;
    flood.join();
    ASSERT_TRUE(upgraded) << log();
    sync();
    ASSERT_TRUE(wait_until([&] { return count_in_log("b: sending signal 0 to pid") >= static_cast<size_t>(written); }, 15s));
    EXPECT_EQ(count_in_log("b: sending signal 0 to pid"), static_cast<size_t>(written));
    EXPECT_GT(written, 0);
    EXPECT_TRUE(wait_marks("up1,upgraded")) << state();

    // e ended during the handover: the new program reaped it.
    const std::string& l = log();
    size_t upgraded_at = l.find("Upgraded.\n");
    EXPECT_NE(l.find("b: sending signal 0 to pid", upgraded_at), std::string::npos)
        << "no line was left for the new program";
    size_t e_end = l.find("e: process " + std::to_string(e_pid) + " was terminated by signal 15\n");
    EXPECT_NE(e_end, std::string::npos) << l;
    EXPECT_GT(e_end, upgraded_at) << l;
    EXPECT_EQ(status_of("e").at(3), "15");

    // r's restart was asked of the old program and is done by the new one.
    ASSERT_TRUE(write_file(service_dir("r") + "/gate", ""));
    ASSERT_TRUE(wait_log("r: restart requested\nr: started pid")) << log();
    EXPECT_NE(started_pid("r"), r_pid);
    EXPECT_TRUE(kx->running());
}

// What keeping a service running and readiness hold goes on: a service
// waiting to be restarted is restarted at its time by the new program, with
// its back-off counts; a ready service stays ready; one not ready yet still
// has its pipe (passed on, close-on-exec again) and becomes ready when it
// writes its newline after the upgrade.
TEST_F(Upgrade, CarriesTheBackOffAndReadiness)
{
    // Crashes once, then stays up.
    add_service("crash", "[ -e once ] && exec sleep 1000\n: > once\nexit 1\n");
    ASSERT_TRUE(write_file(service_dir("crash") + "/respawn", "delay=4 max-delay=4\n"));
    add_service("ready", "echo >&3\nexec sleep 1000\n");
    ASSERT_TRUE(write_file(service_dir("ready") + "/notification-fd", "3\n"));
    add_service("slow", "while [ ! -e gate ]; do sleep 0.05; done\necho >&4\nexec sleep 1000\n");
    ASSERT_TRUE(write_file(service_dir("slow") + "/notification-fd", "4\n"));
    launch();
    send("start ready\nstart slow\nstart crash\n");
    ASSERT_TRUE(wait_items("ready", "notify,ready")) << log();
    ASSERT_TRUE(wait_until([&] { return items_of("crash").rfind("respawn,restart-at=", 0) == 0; }, 15s))
        << state();
    sync();
    const std::string crash_items = items_of("crash");
    const long long restart_at = std::stoll(crash_items.substr(crash_items.find('=') + 1));
    EXPECT_EQ(items_of("slow"), "notify");
    const std::string records_before = records_of(state());
    const std::set<std::string> fds_before = descriptors();
    ASSERT_EQ(count_in_log("crash: started pid"), 1u);

    send("upgrade\n");
    ASSERT_TRUE(wait_log("Upgraded.\n")) << log();
    sync();
    // Everything as it was, the wait for the restart included.
    EXPECT_EQ(records_of(state()), records_before);
    EXPECT_EQ(descriptors(), fds_before);
    for (const std::string& d : descriptors()) {
        if (std::stoi(d) > 2 && d.find("pipe:") != std::string::npos) {
            EXPECT_TRUE(close_on_exec(std::stoi(d))) << d;
        }
    }
    EXPECT_EQ(count_in_log("crash: started pid"), 1u) << "restarted before its time";

    // Restarted once its delay is over, the back-off counts going on.
    ASSERT_TRUE(wait_log_count("crash: started pid", 2, 20s)) << log();
    ASSERT_TRUE(wait_until([&] { return status_of("crash").at(1) == std::to_string(started_pid("crash")); }, 15s));
    // restart-at is whole seconds, rounded up from the monotonic due time.
    EXPECT_GE(std::stoll(status_of("crash").at(2)), restart_at - 1);
    EXPECT_TRUE(wait_items("crash", "respawn,deaths=1,restarts=1")) << state();

    // The newline written now reaches the new program through the old pipe.
    ASSERT_TRUE(write_file(service_dir("slow") + "/gate", ""));
    ASSERT_TRUE(wait_log("slow: ready\n")) << log();
    EXPECT_TRUE(wait_items("slow", "notify,ready"));
    EXPECT_EQ(items_of("ready"), "notify,ready");
    // Its pipe is closed once it has said it.
    EXPECT_TRUE(wait_until([&] { return descriptors().size() + 1 == fds_before.size(); }, 15s));
}

// The whole log of a kxlog directory, oldest file first.
std::string whole_log(const std::string& dir)
{
    std::vector<std::string> old;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("old.", 0) == 0)
            old.push_back(e.path().string());
    std::sort(old.begin(), old.end());
    std::string text;
    for (auto& f : old)
        text += read_file(f);
    return text + read_file(dir + "/current");
}

// A service logged through its logger writes without a pause while the
// handover is made slow: every line arrives once, in order, through the
// same pipe and the same logger, which is still the supervisor's child
// (started again by the new program when it ends).
TEST_F(Upgrade, ALoggedServiceLosesNoLineAndKeepsItsLogger)
{
    constexpr int count = 5000;
    add_service("w", "i=0\n"
                     "while [ $i -lt " + std::to_string(count) + " ]; do\n"
                     "    echo \"line $i\"; i=$((i + 1))\n"
                     "    [ $((i % 100)) = 0 ] && sleep 0.05\n"
                     "done\n"
                     ": > written\n"
                     "exec sleep 1000\n");
    fs::create_directories(service_dir("w") + "/log");
    const std::string dir = rootpath("var/log/kx/w");
    ASSERT_TRUE(write_file(service_dir("w") + "/log/run",
                           std::string("#!/bin/sh\nexec ") + KXLOG + " -s 16384 -n 1000 " + dir + "\n", 0755));
    launch_copy();
    // A slow start, without a shell that waits for a child: the shell would
    // let in the pending SIGIO (whose default action ends it) and reap
    // children that are the supervisor's.
    wrap_copy(std::string("exec ") + KX_EXEC_LATER + " 0 300 " + rootpath("bin/kx.master.real") + " \"$@\"");
    send("start w\n");
    ASSERT_TRUE(wait_log("w: started pid")) << log();
    const size_t at = log().find("w: started logger pid ");
    ASSERT_NE(at, std::string::npos) << log();
    const pid_t logger = std::stoi(log().substr(at + 22));
    ASSERT_TRUE(wait_until([&] { return whole_log(dir).find("line 100\n") != std::string::npos; }, 15s));

    send("upgrade\n");
    ASSERT_TRUE(wait_log("Upgraded.\n")) << log();
    EXPECT_FALSE(fs::exists(service_dir("w") + "/written")) << "every line was written before the upgrade";
    ASSERT_TRUE(wait_until([&] { return fs::exists(service_dir("w") + "/written"); }, 60s));
    std::string expected;
    for (int i = 0; i < count; ++i)
        expected += "line " + std::to_string(i) + "\n";
    EXPECT_TRUE(wait_until([&] { return whole_log(dir).size() >= expected.size(); }, 15s));
    EXPECT_EQ(whole_log(dir), expected);
    EXPECT_EQ(items_of("w"), "logger=" + std::to_string(logger));

    ASSERT_EQ(kill(logger, SIGTERM), 0);
    ASSERT_TRUE(wait_log_count("w: started logger pid", 2)) << log();
    EXPECT_NE(log().find("w: logger process " + std::to_string(logger)), std::string::npos) << log();
}

// A program that cannot be executed: the old one says why, lists the
// failure for the client and goes on with everything as it was; commands
// still work, and no descriptor has lost close-on-exec or leaked.
TEST_F(Upgrade, AProgramThatCannotBeExecutedLeavesTheOldOneRunning)
{
    add_service("a", kSleep);
    add_service("b", kSleep);
    launch_copy();
    send("start a\nneed a b\n");
    ASSERT_TRUE(wait_log("b: started pid")) << log();
    sync();
    const std::string status_before = status();
    const std::set<std::string> fds_before = descriptors();
    const int lock = lock_descriptor();

    struct Case {
        const char* what;
        void (*spoil)(const std::string& path);
        int error;
    };
    const Case cases[] = {
        {"removed", [](const std::string& p) { fs::remove(p); }, ENOENT},
        {"not executable",
         [](const std::string& p) { write_file(p, "#!/bin/sh\n", 0644); }, EACCES},
        {"not a program",
         [](const std::string& p) { write_file(p, std::string("\x01\x02\x03\x04 not a program\n"), 0755); },
         ENOEXEC},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(copy_path());
        c.spoil(copy_path());
        const std::string token = "t" + std::to_string(++n);
        send("upgrade\nmark " + token + "\n");
        EXPECT_TRUE(wait_marks(token + ",upgrade-failed=" + std::to_string(c.error))) << state() << log();
        EXPECT_NE(log().find("kx.master: cannot upgrade: " + copy_path() + ": " +
                             program_error_text(c.error) + "\n"), std::string::npos) << log();
        EXPECT_EQ(log().find("Upgraded."), std::string::npos);
        EXPECT_EQ(status(), status_before);
        EXPECT_EQ(descriptors(), fds_before);
        EXPECT_TRUE(close_on_exec(0));
        EXPECT_TRUE(close_on_exec(lock));
    }
    send("stop a\n");
    ASSERT_TRUE(wait_exited("b")) << log();
    EXPECT_TRUE(kx->running());
}

// A new program that cannot read the handover (here: of another version)
// does not lose the services: it says why, drops every descriptor it was
// passed, takes the lock again and starts over as after a crash, taking
// the run processes of the last status file back. They are its children,
// so their ends are reaped with their real status.
TEST_F(Upgrade, AHandoverThatCannotBeReadStartsOverKeepingTheServices)
{
    add_service("a", kSleep);
    add_service("b", kSleep);
    launch_copy();
    send("start a\nneed a b\n");
    ASSERT_TRUE(wait_log("b: started pid")) << log();
    sync();
    const std::string status_before = status();
    wrap_copy("printf 'kx.handover 999\\n' > /proc/self/fd/$2");

    send("upgrade\n");
    ASSERT_TRUE(wait_log("a: adopted pid")) << log();
    sync();
    EXPECT_NE(log().find("kx.master: cannot read the handover: line 1: version 999, not 1; "
                         "starting over\nReady.\nb: adopted pid " +
                         std::to_string(started_pid("b")) + "\na: adopted pid " +
                         std::to_string(started_pid("a")) + "\n"),
              std::string::npos) << log();
    EXPECT_EQ(status(), status_before);
    std::set<std::string> fds;
    for (const std::string& d : descriptors())
        fds.insert(d.substr(0, d.find("->")));
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
    EXPECT_TRUE(close_on_exec(0));
    EXPECT_TRUE(close_on_exec(3));
    expect_second_supervisor_refused();

    send("stop a\n");
    ASSERT_TRUE(wait_exited("b")) << log();
    EXPECT_NE(log().find("a: process " + std::to_string(started_pid("a")) +
                         " was terminated by signal 15\n"), std::string::npos) << log();
}

// A killed supervisor is replaced by one that adopts the run processes that
// still run: start finds them running (no second copy), the state file
// says they are adopted, and stop ends them, their ends noticed without
// their status, the link between them kept.
TEST_F(Upgrade, AKilledSupervisorsServicesAreAdoptedNotStartedTwice)
{
    add_service("a", kSleep);
    add_service("b", kSleep);
    add_service("x", "exit 0\n");
    launch();
    send("start x\nstart a\nneed a b\n");
    ASSERT_TRUE(wait_exited("x"));
    sync();
    const pid_t a_pid = started_pid("a"), b_pid = started_pid("b");
    const std::string kept = status();

    replace_after_kill();
    sync();
    EXPECT_EQ(log_without_syncs(), "Ready.\nb: adopted pid " + std::to_string(b_pid) +
                                       "\na: adopted pid " + std::to_string(a_pid) + "\n");
    // The ended x is not carried over; a and b are, as they were.
    std::string expected;
    for (auto& line : parse_status(kept))
        if (line[0] != "x")
            expected += line[0] + ":" + line[1] + ":" + line[2] + ":" + line[3] + ":" + line[4] +
                        ":" + line[5] + ":" + line[6] + ":" + line[7] + ":" + line[8] + ":" +
                        line[9] + "\n";
    EXPECT_EQ(status(), expected);
    EXPECT_EQ(records_of(state()),
              "b:" + std::to_string(b_pid) + ":" + status_of("b")[2] + ":::::::a:adopted\n"
              "a:" + std::to_string(a_pid) + ":" + status_of("a")[2] + ":::manual:::b::adopted\n");

    // Neither start nor need runs a second copy.
    send("start a\nneed a b\n");
    sync();
    EXPECT_EQ(started_pid("a"), -1) << log();
    EXPECT_EQ(started_pid("b"), -1) << log();
    EXPECT_EQ(status_of("a")[1], std::to_string(a_pid));

    send("stop a\n");
    ASSERT_TRUE(wait_exited("a")) << log();
    ASSERT_TRUE(wait_exited("b")) << log();
    EXPECT_NE(log().find("a: adopted process " + std::to_string(a_pid) + " ended (status unknown)\n"),
              std::string::npos) << log();
    EXPECT_NE(log().find("b: sending signal 15 to pid " + std::to_string(b_pid)), std::string::npos);
    EXPECT_EQ(status_of("a")[3], "-1");
    EXPECT_TRUE(wait_until([&] { return kill(a_pid, 0) != 0 || read_file("/proc/" + std::to_string(a_pid) + "/stat").find(") Z") != std::string::npos; }));
    // With nothing adopted any more the state file goes.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(rootpath("var/run/kx.state")); }, 15s));

    // Started again, a is a child like any other.
    send("start a\n");
    ASSERT_TRUE(wait_log("a: started pid")) << log();
}

// An adopted service whose directory keeps it running is started again
// when its process ends, and one that reports readiness is taken as ready,
// its pipe gone with the killed supervisor; its next run gets a new pipe.
TEST_F(Upgrade, AnAdoptedServiceKeptRunningIsRestartedAndTakenAsReady)
{
    add_service("kept", kSleep);
    ASSERT_TRUE(write_file(service_dir("kept") + "/respawn", "delay=1 max-delay=1\n"));
    ASSERT_TRUE(write_file(service_dir("kept") + "/notification-fd", "3\n"));
    launch();
    send("start kept\n");
    ASSERT_TRUE(wait_items("kept", "respawn,notify")) << log();
    const pid_t old_pid = started_pid("kept");

    replace_after_kill();
    sync();
    EXPECT_EQ(log_without_syncs(), "Ready.\nkept: adopted pid " + std::to_string(old_pid) +
                                       "\nkept: adopted before it reported readiness; taken as ready\n");
    EXPECT_EQ(items_of("kept"), "respawn,notify,ready,adopted");

    ASSERT_EQ(kill(old_pid, SIGTERM), 0);
    ASSERT_TRUE(wait_log("kept: started pid")) << log();
    EXPECT_NE(log().find("kept: adopted process " + std::to_string(old_pid) +
                         " ended (status unknown)\n"), std::string::npos) << log();
    EXPECT_NE(started_pid("kept"), old_pid);
    // A child now, with a pipe of its own: not ready until it says so.
    EXPECT_TRUE(wait_items("kept", "respawn,deaths=1,restarts=1,notify")) << state();
}

// The start time of a process, as the leftover check computes it.
long long started_at(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20; ++i)
        rest >> field;
    std::istringstream proc_stat(read_file("/proc/stat"));
    std::string line;
    long long boot = 0;
    while (std::getline(proc_stat, line))
        if (line.rfind("btime ", 0) == 0)
            boot = std::stoll(line.substr(6));
    return boot + std::stoll(field) / sysconf(_SC_CLK_TCK);
}

// A status file that names pids which belong to other processes now (a
// process started at another time, or one whose environment names another
// service) and a pid nobody has: none of them is taken for a leftover, and
// start runs the service anew. A process that is the service's is adopted.
TEST_F(Upgrade, AReusedPidIsNotTakenForALeftover)
{
    for (const char* s : {"web", "db", "gone", "mine"})
        add_service(s, kSleep);
    SpawnOptions plain;
    plain.pipe_stdin = false;
    SpawnOptions as_other = plain;
    as_other.env = {"THIS=other"};
    SpawnOptions as_mine = plain;
    as_mine.env = {"THIS=mine"};
    const std::string sleep = find_program("sleep");
    std::optional<Child> stranger = spawn({sleep, "1000"}, plain);
    std::optional<Child> other = spawn({sleep, "1000"}, as_other);
    std::optional<Child> mine = spawn({sleep, "1000"}, as_mine);
    std::optional<Child> ended = spawn({find_program("true")}, plain);
    ASSERT_TRUE(stranger && other && mine && ended);
    ASSERT_TRUE(ended->wait(10s).has_value());
    const std::string started = std::to_string(started_at(stranger->pid()));
    ASSERT_TRUE(write_file(rootpath("var/run/kx.status"),
        "web:" + std::to_string(stranger->pid()) + ":" + std::to_string(started_at(stranger->pid()) - 3600) + ":::manual::::\n"
        "db:" + std::to_string(other->pid()) + ":" + std::to_string(started_at(other->pid())) + ":::manual::::\n"
        "gone:" + std::to_string(ended->pid()) + ":" + started + ":::manual::::\n"
        "mine:" + std::to_string(mine->pid()) + ":" + std::to_string(started_at(mine->pid())) + ":::manual::::\n"));

    launch();
    sync();
    EXPECT_EQ(log_without_syncs(),
              "Ready.\n"
              "web: pid " + std::to_string(stranger->pid()) + " is not its process any more; not adopted\n"
              "db: pid " + std::to_string(other->pid()) + " is not its process any more; not adopted\n"
              "mine: adopted pid " + std::to_string(mine->pid()) + "\n");
    EXPECT_EQ(mask_status(status()), "mine:P:T:::manual::::\n");
    send("start web\nstart db\nstart gone\n");
    ASSERT_TRUE(wait_log("gone: started pid")) << log();
    EXPECT_NE(started_pid("web"), stranger->pid());
    EXPECT_NE(started_pid("db"), -1);
    EXPECT_TRUE(stranger->running() && other->running());
}

}  // namespace
}  // namespace kxe2e
