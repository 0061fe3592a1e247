// kx end to end: the real test copy of the client against the real test
// copy of the supervisor in the test root, with small shell services.
#include "kx_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace kxe2e {
namespace {

namespace fs = std::filesystem;

// Every client run has a deadline: a client that hangs fails the test.
RunResult client(std::vector<std::string> args)
{
    args.insert(args.begin(), KX_CLIENT);
    return run(args, {}, 30s);
}

std::string describe(const RunResult& r)
{
    return describe_status(r.status) + "\nstdout: [" + r.out + "]\nstderr: [" + r.err + "]";
}

int exit_code(const RunResult& r)
{
    return r.status >= 0 && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

std::string with_pids_masked(const std::string& text)
{
    static const std::regex pid("pid [0-9]+");
    return std::regex_replace(text, pid, "pid P");
}

// The cells of a status table (columns are two or more blanks apart), with
// pids and durations masked, "|" between cells.
std::string table_cells(const std::string& table)
{
    static const std::regex gap(" {2,}");
    static const std::regex pid("[0-9]+");
    static const std::regex duration("[0-9]+[smhd]([0-9]+[smh])?");
    std::string out;
    size_t start = 0;
    while (start < table.size()) {
        size_t nl = table.find('\n', start);
        std::string row = table.substr(start, nl - start);
        start = nl == std::string::npos ? table.size() : nl + 1;
        std::sregex_token_iterator it(row.begin(), row.end(), gap, -1), end;
        for (int column = 0; it != end; ++it, ++column) {
            std::string cell = *it;
            if (column == 2 && std::regex_match(cell, pid))
                cell = "P";
            if (column == 3 && std::regex_match(cell, duration))
                cell = "T";
            out += (column ? "|" : "") + cell;
        }
        out += "\n";
    }
    return out;
}

// Ends when TERM arrives, but only after a moment, so that "stopping" lasts.
constexpr std::string_view kSlowStop = "trap 'sleep 0.5; exit 0' TERM\nwhile :; do sleep 0.05; done\n";

class Client : public KxMaster {
protected:
    // Nothing has reached the supervisor but the lines of sync().
    void expect_nothing_sent()
    {
        sync();
        EXPECT_EQ(log_without_syncs(), "Ready.\n");
    }
};

TEST_F(Client, HelpAndBadUsageNeverSendAnything)
{
    launch();
    RunResult help = client({"--help"});
    EXPECT_EQ(exit_code(help), 0) << describe(help);
    EXPECT_NE(help.out.find("usage: kx COMMAND"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("5  kx.master is not running"), std::string::npos) << help.out;

    add_service("web", kSleep);
    struct Case {
        std::vector<std::string> args;
        std::string message;   // expected in standard error
        bool usage;            // the usage text follows
    } const cases[] = {
        {{}, "kx: no command given\n", true},
        {{"launch", "web"}, "kx: unknown command launch\n", true},
        {{"Start", "web"}, "kx: unknown command Start\n", true},
        {{"start"}, "kx: start needs at least one name\n", true},
        {{"start", "-x", "web"}, "kx: unknown option -x\n", true},
        {{"start", "-t"}, "kx: option -t needs a number of seconds\n", true},
        {{"start", "-t", "soon", "web"}, "kx: -t soon: not a number of seconds\n", true},
        {{"start", "-t", "604801", "web"}, "kx: -t 604801: more than a week (604800 s); -t 0 waits without limit\n", true},
        {{"wait", "up", "-n", "web"}, "kx: -n does not go with wait (-t sets how long it waits)\n", true},
        {{"signal", "web"}, "kx: signal needs a signal and at least one name\n", true},
        {{"signal", "HANGUP", "web"}, "kx: HANGUP: not a signal\n", false},
        {{"need", "web"}, "kx: need takes two names: NAME DEP\n", true},
        {{"gc", "web"}, "kx: gc takes no arguments\n", true},
        {{"wait", "sideways", "web"}, "kx: wait needs up or down and at least one name\n", true},
        {{"start", "/web"}, "kx: /web: invalid name: is absolute", false},
        {{"start", "../web"}, "kx: ../web: invalid name: has a '..' component\n", false},
        {{"stop", "web:1"}, "kx: web:1: invalid name: contains ':' or ','\n", false},
        {{"start", "web\r"}, "invalid name: contains a blank", false},
        {{"start", "web", "."}, "kx: .: invalid name: names no service\n", false},
        {{"status", ""}, "kx: : invalid name: empty name\n", false},
    };
    for (const Case& c : cases) {
        RunResult r = client(c.args);
        std::string label = "kx";
        for (auto& a : c.args)
            label += " [" + a + "]";
        EXPECT_EQ(exit_code(r), 2) << label << "\n" << describe(r);
        EXPECT_EQ(r.out, "") << label;
        if (c.usage)
            EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << label << "\n" << r.err;
        else
            EXPECT_NE(r.err.find(c.message), std::string::npos) << label << "\n" << r.err;
        EXPECT_EQ(r.err.find("usage: kx COMMAND") != std::string::npos, c.usage) << label << "\n" << r.err;
    }
    expect_nothing_sent();
}

TEST_F(Client, WithoutSupervisorEveryCommandEndsAtOnceWithStatus5)
{
    add_service("web", kSleep);
    // A FIFO nobody reads; a plain file in its place (what an echo into
    // the FIFO's path leaves when there was none), which must stay as it
    // is; no FIFO at all.
    const std::string fifo = rootpath("var/run/kx.ctl");
    for (std::string_view what : {"unread FIFO", "plain file", "nothing", "no run directory"}) {
        if (what == "plain file") {
            fs::remove(fifo);
            ASSERT_TRUE(write_file(fifo, "start web\n", 0600));
        }
        if (what == "nothing")
            fs::remove(fifo);
        // Before the first start of the boot script.
        if (what == "no run directory")
            fs::remove_all(rootpath("var/run"));
        for (auto args : std::vector<std::vector<std::string>>{
                 {"start", "web"}, {"stop", "web"}, {"restart", "web"}, {"signal", "HUP", "web"},
                 {"gc"}, {"status"}, {"wait", "up", "web"}, {"-t", "0", "wait", "up", "web"}}) {
            RunResult r = client(args);
            EXPECT_EQ(exit_code(r), 5) << args[0] << " with " << what << "\n" << describe(r);
            EXPECT_NE(r.err.find("kx.master is not running"), std::string::npos) << r.err;
        }
        if (what == "plain file") {
            EXPECT_EQ(read_file(fifo), "start web\n");
        }
    }
    // Nothing to wait for: a service that is down is down without a supervisor too.
    RunResult down = client({"wait", "down", "web"});
    EXPECT_EQ(exit_code(down), 0) << describe(down);
}

// True once the process has the control FIFO open: past its checks, about
// to write or waiting for the outcome.
bool holds_fifo(pid_t pid)
{
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (fs::read_symlink(fd.path(), ec) == rootpath("var/run/kx.ctl"))
            return true;
    return false;
}

TEST_F(Client, SupervisorKilledWhileClientsWaitWithoutLimit)
{
    add_service("web", kSleep);
    add_service("stubborn", "trap '' TERM\nwhile :; do sleep 0.05; done\n");
    launch();
    ASSERT_EQ(exit_code(client({"start", "web", "stubborn"})), 0);
    // Each waits for an outcome that never comes: web stays up, stubborn
    // ignores the stop and the start waits for that stop to complete.
    std::vector<std::vector<std::string>> waiting{
        {"-t", "0", "wait", "down", "web"},
        {"stop", "-t", "0", "stubborn"},
        {"start", "-t", "0", "stubborn"},
    };
    std::vector<Child> clients;
    for (auto& args : waiting) {
        args.insert(args.begin(), KX_CLIENT);
        auto c = spawn(args);
        args.erase(args.begin());
        ASSERT_TRUE(c.has_value());
        pid_t pid = c->pid();
        clients.push_back(std::move(*c));
        ASSERT_TRUE(wait_until([&] { return holds_fifo(pid); }, 15s)) << args[0];
        if (args[0] == "stop") {
            ASSERT_TRUE(wait_log("stubborn: sending signal 15")) << log();
        }
    }
    pid_t group = kx->pid();
    ASSERT_EQ(kill(kx->pid(), SIGKILL), 0);
    ASSERT_TRUE(kx->wait(15s).has_value());
    kx.reset();
    for (size_t i = 0; i < clients.size(); ++i) {
        Child& c = clients[i];
        std::string label = "kx";
        for (const auto& word : waiting[i])
            label += " " + word;
        std::optional<int> st = c.wait(20s);
        c.drain(5s);
        EXPECT_TRUE(st.has_value()) << label << ": still waiting for a supervisor that is gone";
        if (st) {
            EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 5) << describe_status(*st) << c.err();
        }
        EXPECT_NE(c.err().find(": it went away)\n"), std::string::npos)
            << label << ": " << c.err();
    }
    kill(-group, SIGKILL);
}

TEST_F(Client, WaitOutlastsTheSupervisorReopeningItsFifo)
{
    add_service("web", kSleep);
    launch();
    ASSERT_EQ(exit_code(client({"start", "web"})), 0);
    auto waiter = spawn({KX_CLIENT, "-t", "0", "wait", "down", "web"});
    ASSERT_TRUE(waiter.has_value());
    pid_t pid = waiter->pid();
    ASSERT_TRUE(wait_until([&] { return holds_fifo(pid); }, 15s));
    // SIGHUP: the supervisor closes its FIFO and opens it again.
    ASSERT_EQ(kill(kx->pid(), SIGHUP), 0);
    ASSERT_TRUE(wait_log_count("Ready.\n", 2)) << log();
    EXPECT_TRUE(waiter->running()) << waiter->err();
    RunResult stop = client({"stop", "web"});
    EXPECT_EQ(exit_code(stop), 0) << describe(stop);
    auto st = waiter->wait(20s);
    waiter->drain(5s);
    ASSERT_TRUE(st.has_value()) << "wait did not see web go down";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describe_status(*st) << waiter->err();
    EXPECT_EQ(waiter->out(), "web: down\n");
}

// The FIFO is the supervisor's user's alone (mode 0600); anyone may read
// the status file, so anyone may look and wait.
TEST_F(Client, AUserWhoMayNotWriteTheFifoSeesAndWaits)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the client as another user";
    std::string setpriv = find_program("setpriv");
    if (setpriv.empty())
        GTEST_SKIP() << "needs setpriv to run the client as another user";
    auto as_nobody = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                                   KX_CLIENT});
        return args;
    };
    // In a clone under a directory that others may not enter (a home of mode
    // 0700), the other user reaches neither the client nor the test root.
    RunResult reach = run({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                           "-c", "test -x \"$0\" && cd \"$1\"", KX_CLIENT, rootpath("var/run")},
                          {}, 30s);
    if (!reach.exited(0))
        GTEST_SKIP() << "uid 65534 cannot reach " << KX_CLIENT << " and " << rootpath("var/run")
                     << ": a directory above them is closed to other users (clone the tree where "
                        "others may enter, such as /srv, to run this test)";
    add_service("web", kSleep);
    launch();
    chmod(rootpath("var/run/kx.ctl").c_str(), 0600);
    ASSERT_EQ(exit_code(client({"start", "web"})), 0);

    RunResult status = run(as_nobody({"status", "web"}), {}, 30s);
    EXPECT_EQ(exit_code(status), 0) << describe(status);
    EXPECT_EQ(status.err, "");
    RunResult up = run(as_nobody({"wait", "up", "web"}), {}, 30s);
    EXPECT_EQ(exit_code(up), 0) << describe(up);
    EXPECT_EQ(up.out, "web: up\n");
    RunResult start = run(as_nobody({"start", "web"}), {}, 30s);
    EXPECT_EQ(exit_code(start), 1) << describe(start);
    EXPECT_EQ(start.err, "kx: " + rootpath("var/run/kx.ctl") + ": " + strerror(EACCES) + "\n");

    // Waiting without limit, it still learns that the supervisor ended
    // (before it began to wait or while it waits).
    auto waiter = spawn(as_nobody({"-t", "0", "wait", "down", "web"}));
    ASSERT_TRUE(waiter.has_value());
    pid_t group = kx->pid();
    ASSERT_EQ(kill(kx->pid(), SIGKILL), 0);
    ASSERT_TRUE(kx->wait(15s).has_value());
    kx.reset();
    auto st = waiter->wait(20s);
    waiter->drain(5s);
    kill(-group, SIGKILL);
    ASSERT_TRUE(st.has_value()) << "still waiting for a supervisor that is gone";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 5) << describe_status(*st) << waiter->err();
    EXPECT_NE(waiter->err().find("kx.master is not running"), std::string::npos) << waiter->err();
}

// As a user other than root, with the files of a supervisor started under
// umask 077 (unreadable for that user); the test skips where it cannot.
class OtherUser {
public:
    explicit OtherUser(uid_t uid) : uid_(uid) {}
    // Why it cannot run here, "" when it can.
    std::string unavailable()
    {
        if (geteuid() != 0)
            return "needs root to run the client as another user";
        setpriv_ = find_program("setpriv");
        if (setpriv_.empty())
            return "needs setpriv to run the client as another user";
        // In a clone under a directory that others may not enter (a home of
        // mode 0700), the other user reaches neither the client nor the
        // test root.
        std::string id = std::to_string(uid_);
        RunResult reach = run({setpriv_, "--reuid=" + id, "--regid=" + id, "--clear-groups",
                               "/bin/sh", "-c", "test -x \"$0\" && cd \"$1\"", KX_CLIENT,
                               rootpath("var/run")},
                              {}, 30s);
        if (!reach.exited(0))
            return "uid " + id + " cannot reach " + KX_CLIENT + " and " + rootpath("var/run") +
                   ": a directory above them is closed to other users";
        return "";
    }
    std::vector<std::string> args(std::vector<std::string> kx_args) const
    {
        std::vector<std::string> a{setpriv_, "--reuid=" + std::to_string(uid_),
                                   "--regid=" + std::to_string(uid_), "--clear-groups", KX_CLIENT};
        a.insert(a.end(), kx_args.begin(), kx_args.end());
        return a;
    }

private:
    uid_t uid_;
    std::string setpriv_;
};

// A status file that cannot be read is no picture: the client says why and
// ends with status 1, and never takes it for an empty one (everything
// "down"). Neither a FIFO (the read would wait for ever) nor a device (a
// link to /dev/zero would fill the memory) is read, and neither is a file
// larger than any status file.
TEST_F(Client, AStatusFileThatCannotBeReadIsAnErrorNeverAnEmptyPicture)
{
    add_service("web", kSleep);
    launch();
    send("start web\n");
    ASSERT_TRUE(wait_masked_status("web:P:T:::manual::::\n")) << status();
    const std::string path = rootpath("var/run/kx.status");
    const std::string saved = status();
    // Stopped, the supervisor puts no new file in place of the planted one.
    ASSERT_EQ(kill(kx->pid(), SIGSTOP), 0);
    ASSERT_TRUE(kx->wait_stopped());
    struct Case {
        const char* label;
        std::function<bool()> plant;
        std::string why;
    };
    const Case cases[] = {
        {"a directory", [&] { return mkdir(path.c_str(), 0755) == 0; }, program_error_text(EISDIR)},
        {"a FIFO", [&] { return mkfifo(path.c_str(), 0644) == 0; }, "not a regular file"},
        {"a link to /dev/zero", [&] { return symlink("/dev/zero", path.c_str()) == 0; },
         "not a regular file"},
        {"a file larger than 8 MiB",
         [&] { return write_file(path, std::string((8 << 20) + 1, '\n')); },
         "larger than 8 MiB: not a status file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(path);
        ASSERT_TRUE(c.plant());
        for (auto args : std::vector<std::vector<std::string>>{
                 {"stop", "-t", "2", "web"}, {"wait", "down", "-t", "2", "web"}, {"status", "web"}}) {
            RunResult r = client(args);
            EXPECT_EQ(exit_code(r), 1) << args[0] << "\n" << describe(r);
            EXPECT_EQ(r.out, "") << args[0];
            EXPECT_EQ(r.err, "kx: " + path + ": " + c.why + "\n") << args[0];
        }
    }
    fs::remove_all(path);
    ASSERT_TRUE(write_file(path, saved));
    ASSERT_EQ(kill(kx->pid(), SIGCONT), 0);
    sync();
    EXPECT_EQ(count_in_log("sending signal"), 0u) << log();
    StatusLine web = status_of("web");
    ASSERT_EQ(web.size(), 10u) << status();
    EXPECT_EQ(web[3], "") << "web is not running: " << status();
}

// A supervisor started under umask 077 leaves a status file that other
// users cannot read: they are told so, not that web is down.
TEST_F(Client, AStatusFileOtherUsersMayNotReadIsAnError)
{
    OtherUser nobody(65534);
    if (std::string why = nobody.unavailable(); !why.empty())
        GTEST_SKIP() << why;
    add_service("web", kSleep);
    mode_t old_mask = umask(077);
    launch();
    umask(old_mask);
    send("start web\n");
    ASSERT_TRUE(wait_masked_status("web:P:T:::manual::::\n")) << status();
    RunResult r = run(nobody.args({"wait", "down", "-t", "2", "web"}), {}, 30s);
    EXPECT_EQ(exit_code(r), 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kx: " + rootpath("var/run/kx.status") + ": " + program_error_text(EACCES) + "\n");
}

// A client waiting while its supervisor ends and a new one takes its place
// learns that from the run lock's new holder: the new supervisor knows
// nothing of the old one's services (its status file is empty), so its
// picture must not be taken for "down".
TEST_F(Client, ASupervisorReplacedWhileAClientWaitsIsReportedNotTakenForDown)
{
    add_service("web", kSleep);
    launch();
    send("start web\n");
    ASSERT_TRUE(wait_masked_status("web:P:T:::manual::::\n")) << status();
    pid_t first = kx->pid();
    auto waiter = spawn({KX_CLIENT, "-t", "0", "wait", "down", "web"});
    ASSERT_TRUE(waiter.has_value());
    pid_t pid = waiter->pid();
    ASSERT_TRUE(wait_until([&] { return holds_fifo(pid); }, 15s));
    // Held while the supervisor is replaced, so that it sees the change
    // only afterwards, however fast it would react.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(waiter->wait_stopped());
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(kx->wait(15s).has_value());
    kx.reset();
    launch();
    pid_t second = kx->pid();
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    auto st = waiter->wait(20s);
    waiter->drain(5s);
    kill(-first, SIGKILL);
    ASSERT_TRUE(st.has_value()) << "still waiting";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 5) << describe_status(*st) << waiter->err();
    EXPECT_EQ(waiter->out(), "");
    EXPECT_EQ(waiter->err(), "kx: kx.master (pid " + std::to_string(first) +
                                 ") ended while kx waited and another one (pid " +
                                 std::to_string(second) +
                                 ") took its place; what became of the lines sent is unknown\n");
}

// A user whose inotify instances are all taken (the per-user limit, 128 by
// default, reached by as many waiting clients) still waits: the client
// looks at the status file at a short interval instead.
TEST_F(Client, WithoutAnInotifyInstanceTheClientStillWaits)
{
    constexpr uid_t uid = 64123;   // a user of its own: its limit is exhausted here
    OtherUser user(uid);
    if (std::string why = user.unavailable(); !why.empty())
        GTEST_SKIP() << why;
    long limit = std::atol(read_file("/proc/sys/fs/inotify/max_user_instances").c_str());
    if (limit <= 0 || limit > 4096)
        GTEST_SKIP() << "max_user_instances is " << limit << ": too many to take them all";
    // A process of that user that holds every instance it may have.
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Room for every instance: the per-user limit, not the descriptors, must run out.
        rlimit room{static_cast<rlim_t>(limit + 64), static_cast<rlim_t>(limit + 64)};
        if (setrlimit(RLIMIT_NOFILE, &room) != 0 || setgroups(0, nullptr) != 0 ||
            setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(1);
        long instances = 0;
        while (inotify_init1(0) >= 0)
            ++instances;
        char taken = errno == EMFILE && instances == limit ? 'y' : 'n';
        if (write(ready[1], &taken, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char taken = 0;
    ssize_t got = read(ready[0], &taken, 1);
    close(ready[0]);
    struct Reaper {
        pid_t pid;
        ~Reaper() { kill(pid, SIGKILL); waitpid(pid, nullptr, 0); }
    } reaper{holder};
    ASSERT_EQ(got, 1);
    ASSERT_EQ(taken, 'y') << "the instances ran out for another reason";

    add_service("web", kSleep);
    launch();
    send("start web\n");
    ASSERT_TRUE(wait_masked_status("web:P:T:::manual::::\n")) << status();
    auto waiter = spawn(user.args({"-t", "20", "wait", "down", "web"}));
    ASSERT_TRUE(waiter.has_value());
    // Waiting: it has read the status and found web up.
    EXPECT_FALSE(wait_until([&] { return !waiter->running(); }, 500ms)) << waiter->err();
    send("stop web\n");
    auto st = waiter->wait(20s);
    waiter->drain(5s);
    ASSERT_TRUE(st.has_value()) << "still waiting";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describe_status(*st) << waiter->err();
    EXPECT_EQ(waiter->out(), "web: down\n");
    EXPECT_EQ(waiter->err(), "");
}

// A run program that execve refuses: the child writes why into the
// service's .err before it ends with status 1, kx start shows that line
// as it shows any other, and kx check finds the mistake beforehand.
TEST_F(Client, ARunProgramThatCannotBeExecutedSaysWhy)
{
    struct Case {
        const char* name;
        std::string run;
        int error;
        std::string check;   // kx check's line after "NAME: PATH/run: "
    };
    const Case cases[] = {
        {"nointerp", "#!/nonexistent/bash\nexec sleep 1000\n", ENOENT,
         "interpreter /nonexistent/bash: " + program_error_text(ENOENT)},
        {"crlf", "#!/bin/sh\r\nexec sleep 1000\r\n", ENOENT,
         "CRLF line ends (the #! line names a program ending in a carriage return)"},
        {"noshebang", "exec sleep 1000\n", ENOEXEC,
         "no #! line and not an ELF binary: execve cannot run it"},
    };
    for (const Case& c : cases) {
        fs::create_directories(service_dir(c.name));
        ASSERT_TRUE(write_file(service_dir(c.name) + "/run", c.run, 0755));
    }
    launch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult check = client({"check", c.name});
        EXPECT_EQ(exit_code(check), 1) << describe(check);
        EXPECT_EQ(check.out, std::string(c.name) + ": " + service_dir(c.name) + "/run: " + c.check + "\n");
        RunResult start = client({"start", c.name});
        EXPECT_EQ(exit_code(start), 1) << describe(start);
        EXPECT_EQ(start.err, std::string(c.name) + ": exited with status 1 right after start\n  " +
                                 c.name + ".err: " + c.name + "/run: " +
                                 program_error_text(c.error) + "\n");
    }
    // The supervisor's own lines are as they were.
    EXPECT_EQ(count_in_log("exited with status 1"), 3u) << log();
}

// The test plays the supervisor: it holds the run lock and reads the FIFO,
// and publishes pictures (state file, then status file, each by rename)
// when it chooses. For the client's rules about time and progress.
class ScriptedSupervisor {
public:
    ScriptedSupervisor()
    {
        lock_ = open(rootpath("var/run/kx.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        locked_ = lock_ >= 0 && fcntl(lock_, F_SETLK, &whole) == 0;
        fifo_ = open(rootpath("var/run/kx.ctl").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~ScriptedSupervisor()
    {
        close(fifo_);
        close(lock_);
    }
    bool ready() const { return locked_ && fifo_ >= 0; }
    // Everything written into the FIFO so far.
    const std::string& lines()
    {
        char block[4096];
        ssize_t got;
        while ((got = read(fifo_, block, sizeof block)) > 0)
            lines_.append(block, static_cast<size_t>(got));
        return lines_;
    }
    // The token of the last mark line read.
    std::string last_mark()
    {
        size_t at = lines().rfind("mark ");
        return at == std::string::npos ? "" : lines_.substr(at + 5, lines_.find('\n', at) - at - 5);
    }
    // One pass: the records, and the marks listed ("": no state file).
    void publish(const std::string& records, const std::string& marks = "")
    {
        ++pass_;
        if (marks.empty()) {
            unlink(rootpath("var/run/kx.state").c_str());
        } else {
            std::string state = "kx.state:1:" + std::to_string(pass_) + ":" + marks + "\n";
            for (size_t at = 0; at < records.size();) {
                size_t nl = records.find('\n', at);
                state += records.substr(at, nl - at) + ":\n";
                at = nl + 1;
            }
            rename_into("kx.state", state);
        }
        rename_into("kx.status", records);
    }

private:
    static void rename_into(const std::string& file, const std::string& text)
    {
        std::string temp = rootpath("var/run/" + file + ".new");
        write_file(temp, text);
        rename(temp.c_str(), rootpath("var/run/" + file).c_str());
    }
    int lock_ = -1;
    int fifo_ = -1;
    bool locked_ = false;
    std::string lines_;
    int pass_ = 0;
};

// The time given counts from the moment the supervisor has read the lines:
// a start that waits behind a long batch, while the supervisor visibly
// works through it (new pictures at least every second), has not failed;
// a supervisor that publishes nothing after the lines went out has.
TEST_F(Client, ALongBatchIsNoFailureWhileItVisiblyProgresses)
{
    add_service("a", kSleep);
    add_service("b", kSleep);
    struct Case {
        const char* label;
        bool progress;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {"progressing", true, 0, "a: up (pid 4000001)\nb: up (pid 4000002)\n", ""},
        {"stalled", false, 1, "", "a: not started after 1 s (see kx.master's log)\n"
                                  "b: not started after 1 s (see kx.master's log)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedSupervisor master;
        ASSERT_TRUE(master.ready());
        master.publish("");
        auto starting = spawn({KX_CLIENT, "start", "-t", "1", "a", "b"});
        ASSERT_TRUE(starting.has_value());
        ASSERT_TRUE(wait_until([&] { return master.lines().find("mark ") != std::string::npos; }));
        EXPECT_EQ(master.lines().substr(0, 16), "start a\nstart b\n");
        const std::string a = "a:4000001:1:::manual::::\n";
        const std::string b = "b:4000002:1:::manual::::\n";
        if (c.progress) {
            // a starts at once, b only after 1.5 s: a busy supervisor
            // publishes what it has done every 300 ms meanwhile.
            for (int i = 0; i < 5; ++i) {
                master.publish(a);
                std::this_thread::sleep_for(300ms);
            }
            master.publish(b + a, master.last_mark());
        }
        auto st = starting->wait(20s);
        starting->drain(5s);
        ASSERT_TRUE(st.has_value()) << "still waiting";
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == c.status)
            << describe_status(*st) << starting->err();
        EXPECT_EQ(starting->out(), c.out);
        EXPECT_EQ(starting->err(), c.err);
    }
}

TEST_F(Client, StaleStatusIsShownAndFlagged)
{
    add_service("web", kSleep);
    launch();
    RunResult up = client({"start", "web"});
    ASSERT_EQ(exit_code(up), 0) << describe(up);
    pid_t group = kx->pid();
    ASSERT_EQ(kill(kx->pid(), SIGKILL), 0);
    ASSERT_TRUE(kx->wait(15s).has_value());
    kx.reset();

    RunResult r = client({"status"});
    kill(-group, SIGKILL);
    EXPECT_EQ(exit_code(r), 5) << describe(r);
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nweb +up +[0-9]+ ")) ) << r.out;
    EXPECT_NE(r.err.find("kx.master is not running: this status is stale"), std::string::npos) << r.err;
}

TEST_F(Client, StartsAndStopsOneServiceUnderItsCanonicalName)
{
    add_service("web", kSleep);
    launch();
    for (const char* spelling : {"./web/", "web", ".//web/."}) {
        RunResult r = client({"start", spelling});
        EXPECT_EQ(exit_code(r), 0) << spelling << "\n" << describe(r);
        EXPECT_EQ(with_pids_masked(r.out), "web: up (pid P)\n");
    }
    EXPECT_EQ(masked_status(), "web:P:T:::manual::::\n");
    EXPECT_EQ(count_in_log("web: started pid"), 1u) << log();

    RunResult stop = client({"stop", "web/"});
    EXPECT_EQ(exit_code(stop), 0) << describe(stop);
    EXPECT_EQ(stop.out, "web: down (signal TERM)\n");
    RunResult again = client({"stop", "web"});
    EXPECT_EQ(exit_code(again), 0) << describe(again);
    EXPECT_EQ(again.out, "web: down\n");
}

TEST_F(Client, StartRefusesWhatTheSupervisorWouldFailOn)
{
    fs::create_directories(service_dir("norun"));
    add_service("noexec", kSleep);
    fs::permissions(service_dir("noexec") + "/run", fs::perms::owner_read | fs::perms::owner_write);
    add_service("group/web", kSleep);   // no log subdirectory "group"
    ASSERT_TRUE(write_file(rootpath("run.d/plain"), "not a directory\n"));
    launch();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } const cases[] = {
        {{"start", "missing"}, 4, "kx: missing: no such service (" + rootpath("run.d/missing") + ": No such file or directory)\n"},
        {{"start", "plain"}, 4, "kx: plain: no such service (" + rootpath("run.d/plain") + " is not a directory)\n"},
        {{"start", "norun"}, 2, "kx: norun: " + rootpath("run.d/norun/run") + ": No such file or directory\n"},
        {{"restart", "group/web"}, 2, "kx: group/web: log directory " + rootpath("var/log/kx/group") + " is missing\n"},
        {{"stop", "missing"}, 4, "kx: missing: no such service\n"},
        {{"signal", "TERM", "missing"}, 4, "kx: missing: no such service\n"},
        {{"wait", "up", "missing"}, 4, "kx: missing: no such service\n"},
        {{"need", "missing", "norun"}, 4, "kx: missing: not known to kx.master (start it first)\n"},
    };
    for (const Case& c : cases) {
        RunResult r = client(c.args);
        EXPECT_EQ(exit_code(r), c.status) << c.args[1] << "\n" << describe(r);
        EXPECT_EQ(r.err.substr(0, c.message.size()), c.message) << c.args[1];
    }
    // No execute bit at all: not executable even for root.
    RunResult noexec = client({"start", "noexec"});
    EXPECT_EQ(exit_code(noexec), 2) << describe(noexec);
    EXPECT_EQ(noexec.err, "kx: noexec: " + service_dir("noexec") + "/run: Permission denied\n");
    // One bad name among good ones: nothing at all is sent.
    add_service("good", kSleep);
    RunResult mixed = client({"start", "good", "missing"});
    EXPECT_EQ(exit_code(mixed), 4) << describe(mixed);
    expect_nothing_sent();
}

TEST_F(Client, StartReportsARunThatEndsAtOnceWithItsErrLines)
{
    add_service("ok", kSleep);
    add_service("exits", "echo old line >&2\n");
    add_service("killed", "echo about to die >&2\nkill -USR1 $$\nsleep 5\n");
    launch();
    // The first run leaves an old line in exits.err; only the new ones are shown.
    ASSERT_EQ(exit_code(client({"start", "exits"})), 1);
    add_service("exits", "echo cannot bind port 80 >&2\necho giving up >&2\nexit 3\n");

    RunResult r = client({"start", "ok", "exits", "killed"});
    EXPECT_EQ(exit_code(r), 1) << describe(r);
    EXPECT_EQ(with_pids_masked(r.out), "ok: up (pid P)\n");
    EXPECT_EQ(r.err,
              "exits: exited with status 3 right after start\n"
              "  exits.err: cannot bind port 80\n"
              "  exits.err: giving up\n"
              "killed: ended by signal USR1 right after start\n"
              "  killed.err: about to die\n");
}

TEST_F(Client, StopThenStartEndsUp)
{
    add_service("web", kSlowStop);
    launch();
    ASSERT_EQ(exit_code(client({"start", "web"})), 0);
    pid_t first = started_pid("web");

    // The stop is still under way when the start arrives.
    RunResult stop = client({"stop", "-n", "web"});
    EXPECT_EQ(exit_code(stop), 0) << describe(stop);
    EXPECT_EQ(stop.out, "");
    RunResult start = client({"start", "web"});
    EXPECT_EQ(exit_code(start), 0) << describe(start);
    ASSERT_EQ(start.out.rfind("web: up (pid ", 0), 0u) << describe(start);
    pid_t second = started_pid("web");
    EXPECT_NE(second, first);
    EXPECT_EQ(start.out, "web: up (pid " + std::to_string(second) + ")\n");
    StatusLine l = status_of("web");
    ASSERT_EQ(l.size(), 10u) << status();
    EXPECT_EQ(l[1], std::to_string(second));
    EXPECT_EQ(l[3], "") << "web is not running: " << status();
    EXPECT_EQ(l[5], "manual");
}

// A service whose run has ended while its finish program still runs is
// down for kx stop only once the finish has ended too: nothing is sent for
// it, the client waits, and it refuses nothing of a list that holds it.
TEST_F(Client, StopOfAFinishingServiceWaitsForItsFinish)
{
    add_service("batch", "exit 0\n", kWaitGate);
    add_service("web", kSleep);
    launch();
    send("start batch\n");
    ASSERT_TRUE(wait_status([&](const std::string&) {
        StatusLine l = status_of("batch");
        return l.size() == 10 && !l[4].empty() && !l[7].empty();
    })) << status();
    ASSERT_EQ(exit_code(client({"start", "web"})), 0);

    std::optional<Child> stop = spawn({KX_CLIENT, "stop", "-t", "20", "batch", "web"});
    ASSERT_TRUE(stop);
    ASSERT_TRUE(wait_exited("web")) << status();
    // The client has what it needs for web; batch's finish still runs.
    EXPECT_FALSE(wait_until([&] { return !stop->running(); }, 1s))
        << "kx stop ended while batch's finish process ran: " << stop->out() << stop->err();
    ASSERT_TRUE(write_file(service_dir("batch") + "/gate", ""));
    std::optional<int> ended = stop->wait(20s);
    ASSERT_TRUE(ended);
    stop->drain();
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << describe_status(*ended) << stop->err();
    EXPECT_EQ(stop->out(), "batch: down\nweb: down (signal TERM)\n");
    EXPECT_EQ(stop->err(), "");
    // Its outcome came from a status written after the finish was reaped.
    EXPECT_EQ(count_in_log("batch: finish process"), 1u) << log();
    EXPECT_EQ(count_in_log("batch: sending signal"), 0u) << log();
}

TEST_F(Client, WaitSeesStatesReachedBeforeAndAfterItIsCalled)
{
    add_service("a", kSleep);
    add_service("b", kSleep);
    launch();
    // Down before the call: no record yet, then an ended one.
    RunResult down = client({"wait", "down", "a", "b"});
    EXPECT_EQ(exit_code(down), 0) << describe(down);
    EXPECT_EQ(down.out, "a: down\nb: down\n");

    // Up after the call: the waiter is running before anything starts.
    auto waiter = spawn({KX_CLIENT, "wait", "up", "-t", "20", "a", "b"});
    ASSERT_TRUE(waiter.has_value());
    ASSERT_EQ(exit_code(client({"start", "-n", "a"})), 0);
    ASSERT_TRUE(wait_masked_status("a:P:T:::manual::::\n"));
    EXPECT_TRUE(waiter->running()) << "b is not up yet";
    ASSERT_EQ(exit_code(client({"start", "-n", "b"})), 0);
    auto st = waiter->wait(20s);
    ASSERT_TRUE(st.has_value()) << "wait did not see b come up";
    waiter->drain(5s);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describe_status(*st) << waiter->err();

    // Up before the call.
    RunResult up = client({"wait", "up", "a"});
    EXPECT_EQ(exit_code(up), 0) << describe(up);

    // Never reached within the time given.
    RunResult late = client({"wait", "down", "-t", "0.3", "a"});
    EXPECT_EQ(exit_code(late), 1) << describe(late);
    EXPECT_EQ(late.err, "a: still up after 0.3 s\n");
}

TEST_F(Client, StatusTableAndItsExitStatuses)
{
    add_service("a", kSleep);
    add_service("b", "exit 2\n");
    add_service("c", kSleep);
    launch();
    ASSERT_EQ(exit_code(client({"start", "a", "c"})), 0);
    ASSERT_EQ(exit_code(client({"need", "a", "c"})), 0);
    ASSERT_EQ(exit_code(client({"start", "b"})), 1);

    RunResult all = client({"status"});
    EXPECT_EQ(exit_code(all), 0) << describe(all);
    EXPECT_EQ(table_cells(all.out),
              "NAME|STATE|PID|FOR|LAST END|BY HAND|NEEDS|NEEDED BY\n"
              "b|down|P|T|exit 2|yes|-|-\n"
              "c|up|P|T|-|yes|-|a\n"
              "a|up|P|T|-|yes|c|-\n")
        << all.out;

    struct Case {
        std::vector<std::string> names;
        int status;
    } const cases[] = {
        {{"a"}, 0},          {{"a", "c"}, 0},        {{"./a/"}, 0},
        {{"a", "b"}, 3},     {{"b"}, 3},             {{"nosuch"}, 4},
        {{"b", "nosuch"}, 4},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"status"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        RunResult r = client(args);
        EXPECT_EQ(exit_code(r), c.status) << c.names[0] << "\n" << describe(r);
    }
    // A service that exists but never ran is down.
    add_service("never", kSleep);
    RunResult never = client({"status", "never"});
    EXPECT_EQ(exit_code(never), 3) << describe(never);
    EXPECT_TRUE(std::regex_search(never.out, std::regex("\nnever +down +- "))) << never.out;
}

TEST_F(Client, EveryCommandsSuccessAndFailure)
{
    add_service("a", kSleep);
    add_service("b", kSleep);
    add_service("dep", kSleep);
    add_service("slow", "trap '' TERM\nwhile :; do sleep 0.05; done\n");
    launch();
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out;   // pids masked
        std::string err;
    } const steps[] = {
        {{"start", "a", "b", "slow"}, 0, "a: up (pid P)\nb: up (pid P)\nslow: up (pid P)\n", ""},
        {{"restart", "a"}, 0, "a: up (pid P)\n", ""},
        {{"signal", "SIGUSR2", "b"}, 0, "b: sent SIGUSR2 to pid P\n", ""},
        {{"signal", "HUP", "dep"}, 1, "", "dep: not running\n"},
        {{"need", "a", "dep"}, 0, "a: needs dep\n", ""},
        // By hand as well: stop clears that, but a still needs it.
        {{"start", "dep"}, 0, "dep: up (pid P)\n", ""},
        {{"stop", "dep"}, 1, "", "dep: still needed by a; it stops when they end\n"},
        // dep was started as a dependency only and a still needs it.
        {{"stop", "dep"}, 1, "", "dep: not started by hand and needed by a; left running\n"},
        {{"stop", "-t", "0.5", "slow"}, 1, "", "slow: still running after 0.5 s (pid P)\n"},
        {{"signal", "9", "slow"}, 0, "slow: sent SIGKILL to pid P\n", ""},
        // A restart of a drops its link without stopping dep, which is then
        // neither by hand nor needed: the supervisor's stop would ignore it.
        {{"restart", "a"}, 0, "a: up (pid P)\n", ""},
        {{"stop", "dep"}, 0, "dep: down (signal TERM)\n", ""},
        {{"stop", "a"}, 0, "a: down (signal TERM)\n", ""},
        {{"wait", "down", "dep"}, 0, "dep: down\n", ""},
        {{"restart", "a"}, 0, "a: up (pid P)\n", ""},
        {{"gc"}, 0, "gc: 3 records collected\n", ""},
        {{"status", "slow"}, 4, "NAME  STATE  PID  FOR  LAST END  BY HAND  NEEDS  NEEDED BY\n",
         "kx: slow: no such service\n"},
    };
    for (const Step& s : steps) {
        if (s.args[0] == "status")
            fs::remove_all(service_dir("slow"));
        RunResult r = client(s.args);
        std::string label = s.args[0] + " " + s.args.back();
        EXPECT_EQ(exit_code(r), s.status) << label << "\n" << describe(r);
        EXPECT_EQ(with_pids_masked(r.out), s.out) << label;
        EXPECT_EQ(with_pids_masked(r.err), s.err) << label;
    }
    EXPECT_EQ(masked_status(), "a:P:T:::manual::::\n") << status();
}

TEST_F(Client, ManyNamesAndTwoClientsAtOnce)
{
    std::vector<std::string> first, second;
    for (int i = 0; i < 12; ++i) {
        std::string name = "s" + std::to_string(i);
        add_service(name, kSleep);
        (i % 2 ? second : first).push_back(name);
    }
    launch();
    std::vector<std::string> a{KX_CLIENT, "start", "-t", "20"}, b = a;
    a.insert(a.end(), first.begin(), first.end());
    b.insert(b.end(), second.begin(), second.end());
    auto one = spawn(a);
    auto two = spawn(b);
    ASSERT_TRUE(one && two);
    for (auto* c : {&*one, &*two}) {
        c->drain(30s);
        auto st = c->wait(30s);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describe_status(*st) << c->err();
        EXPECT_EQ(std::count(c->out().begin(), c->out().end(), '\n'), 6) << c->out();
    }
    EXPECT_EQ(parse_status(status()).size(), 12u) << status();

    std::vector<std::string> stop_all{"stop"};
    stop_all.insert(stop_all.end(), first.begin(), first.end());
    stop_all.insert(stop_all.end(), second.begin(), second.end());
    RunResult stopped = client(stop_all);
    EXPECT_EQ(exit_code(stopped), 0) << describe(stopped);
    for (auto& l : parse_status(status()))
        EXPECT_NE(l[3], "") << l[0] << " still runs";
}

TEST_F(Client, CheckReportsEachProblemOnALine)
{
    add_service("good", kSleep, "exit 0\n");
    add_service("badfinish", kSleep);
    ASSERT_TRUE(write_file(service_dir("badfinish") + "/finish", "#!/bin/sh\n", 0644));
    add_service("group/web", kSleep);
    RunResult before = client({"check"});
    EXPECT_EQ(exit_code(before), 1) << describe(before);
    EXPECT_NE(before.out.find(rootpath("var/run/kx.ctl") + ": kx.master is not running\n"),
              std::string::npos) << before.out;

    launch();
    RunResult r = client({"check"});
    EXPECT_EQ(exit_code(r), 1) << describe(r);
    std::string expected =
        "badfinish: " + service_dir("badfinish") + "/finish: Permission denied\n"
        "group/web: log directory " + rootpath("var/log/kx/group") + " is missing\n";
    EXPECT_EQ(r.out, expected);

    RunResult one = client({"check", "good"});
    EXPECT_EQ(exit_code(one), 0) << describe(one);
    EXPECT_EQ(one.out, "kx: no problems found\n");

    chmod(rootpath("var/run/kx.ctl").c_str(), 0622);
    RunResult open = client({"check", "good"});
    EXPECT_EQ(exit_code(open), 1) << describe(open);
    EXPECT_EQ(open.out, rootpath("var/run/kx.ctl") + ": writable by others\n");
}

}  // namespace
}  // namespace kxe2e
