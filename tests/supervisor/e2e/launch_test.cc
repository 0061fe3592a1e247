// What a run or finish program finds when it starts, where its output goes,
// and the starts that fail.
#include "kx_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>

namespace kxe2e {
namespace {

namespace fs = std::filesystem;

using Launch = KxMaster;

// THIS, working directory, standard input at end of file, exactly the
// descriptors 0, 1 and 2, the supervisor's process group (so that the
// group takes everything down), none of the supervisor's blocked signals
// and none of its ignored ones (SIGPIPE), for run and finish programs alike.
TEST_F(Launch, RunAndFinishProgramsStartClean)
{
    fs::create_directories(rootpath("var/log/kx/group"));
    add_probe_service("p", /*run_pauses=*/false, /*with_finish=*/true);
    add_probe_service("group/web", false, true);
    launch();
    send("start p\nstart group/web\n");
    for (std::string name : {"p", "group/web"}) {
        for (std::string program : {"run", "finish"}) {
            SCOPED_TRACE(name + " " + program);
            std::string report = wait_report(out_dir() + "/" + name + "." + program);
            ASSERT_NE(report, "") << log();
            EXPECT_EQ(probe_value(report, "fds"), "0,1,2");
            EXPECT_EQ(probe_value(report, "pgid"), std::to_string(kx->pid()));
            EXPECT_EQ(probe_value(report, "blocked"), "");
            EXPECT_EQ(probe_value(report, "ignored"), "");
            EXPECT_EQ(probe_value(report, "this"), name);
            EXPECT_EQ(probe_value(report, "cwd"), fs::canonical(service_dir(name)).string());
            EXPECT_EQ(probe_value(report, "stdin"), "eof");
        }
    }
    ASSERT_TRUE(wait_log("group/web: finish process ")) << log();
    ASSERT_TRUE(wait_log("p: finish process ")) << log();
    // The probe's own log files: stdout and stderr went to the log directory.
    EXPECT_TRUE(fs::exists(rootpath("var/log/kx/group/web.log")));
    EXPECT_TRUE(fs::exists(rootpath("var/log/kx/group/web.err")));
}

// The program gets the supervisor's environment with THIS set to the service
// name: an inherited THIS is replaced, not duplicated, and the rest is kept.
// The run script reads the environment block it was given by exec, before
// any shell could tidy it up.
TEST_F(Launch, EnvironmentIsTheSupervisorsWithThisReplaced)
{
    const std::string report = out_dir() + "/env.txt";
    add_service("envsvc", "tr '\\0' '\\n' < /proc/$$/environ | grep -E '^(THIS|KX_E2E_KEPT)=' | sort > " +
                              report + ".tmp && mv " + report + ".tmp " + report + "\n");
    SpawnOptions options;
    options.env = {"THIS=inherited", "KX_E2E_KEPT=yes"};
    launch({}, options);
    send("start envsvc\n");
    EXPECT_EQ(wait_report(report), "KX_E2E_KEPT=yes\nTHIS=envsvc\n") << log();
}

TEST_F(Launch, RunAndFinishAppendToTheSameLogFiles)
{
    add_service("a", "echo run-out; echo run-err >&2\n", "echo finish-out; echo finish-err >&2\n");
    add_service("fresh", "echo out; echo err >&2\n");
    ASSERT_TRUE(write_file(rootpath("var/log/kx/a.log"), "old-out\n"));
    ASSERT_TRUE(write_file(rootpath("var/log/kx/a.err"), "old-err\n"));
    launch();
    for (int round = 1; round <= 2; ++round) {
        send("start a\n");
        ASSERT_TRUE(wait_log_count("a: finish process ", static_cast<size_t>(round))) << log();
    }
    EXPECT_EQ(read_file(rootpath("var/log/kx/a.log")),
              "old-out\nrun-out\nfinish-out\nrun-out\nfinish-out\n");
    EXPECT_EQ(read_file(rootpath("var/log/kx/a.err")),
              "old-err\nrun-err\nfinish-err\nrun-err\nfinish-err\n");

    // New log files are made with mode 0644 less the umask.
    mode_t mask = umask(0);
    umask(mask);
    send("start fresh\n");
    ASSERT_TRUE(wait_log("fresh: process ")) << log();
    for (const char* file : {"var/log/kx/fresh.log", "var/log/kx/fresh.err"}) {
        struct stat st;
        ASSERT_EQ(stat(rootpath(file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << file;
    }
    EXPECT_EQ(read_file(rootpath("var/log/kx/fresh.log")), "out\n");
    EXPECT_EQ(read_file(rootpath("var/log/kx/fresh.err")), "err\n");
}

// The start is logged and recorded in the parent; the child cannot open
// its .log file, says so on the supervisor's standard error and exits 1.
TEST_F(Launch, MissingLogDirectoryEndsTheChildWithStatus1)
{
    add_service("a", kSleep);
    fs::remove_all(rootpath("var/log/kx"));
    launch();
    send("start a\n");
    ASSERT_TRUE(wait_masked_status("a:P:T:256:T:manual::::\n")) << status();
    const std::string perror_line = rootpath("var/log/kx/a.log") + ": No such file or directory\n";
    std::string l = log();
    // The child's perror line and the parent's start line race each other.
    size_t at = l.find(perror_line);
    ASSERT_NE(at, std::string::npos) << l;
    l.erase(at, perror_line.size());
    EXPECT_EQ(mask_log(l), "Ready.\na: started pid P\na: process P exited with status 1\n");
}

// A child's set-up may block for a long time (a log file on a spun-down
// disk or a hung mount; here a.log is a FIFO without a reader). Meanwhile
// the supervisor must go on: start another service, write its status line,
// reap a third.
TEST_F(Launch, ChildHeldInItsSetUpDoesNotHoldUpTheSupervisor)
{
    add_service("a", kSleep);
    add_service("b", kSleep);
    add_service("c", std::string(kWaitGate) + "exit 5\n");
    const std::string held_log = rootpath("var/log/kx/a.log");
    ASSERT_EQ(mkfifo(held_log.c_str(), 0600), 0);
    launch();
    send("start c\n");
    ASSERT_TRUE(wait_masked_status("c:P:T:::manual::::\n")) << status();

    send("start a\n");
    send("start b\n");
    EXPECT_TRUE(wait_masked_status("b:P:T:::manual::::\na:P:T:::manual::::\nc:P:T:::manual::::\n"))
        << status() << log();
    ASSERT_TRUE(write_file(service_dir("c") + "/gate", ""));
    EXPECT_TRUE(wait_masked_status(
        "b:P:T:::manual::::\na:P:T:::manual::::\nc:P:T:1280:T:manual::::\n"))
        << status() << log();
    // a's child is still waiting to open its log: it has not reached a.err.
    EXPECT_FALSE(fs::exists(rootpath("var/log/kx/a.err")));

    // A reader lets it go on into its run program.
    int reader = open(held_log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(wait_until([&] { return fs::exists(rootpath("var/log/kx/a.err")); })) << log();
    close(reader);
    sync();
    EXPECT_EQ(status_of("a")[3], "") << status();
}

struct FailedStart {
    const char* label;
    const char* name;
    std::string expected;   // on standard error; "" for a silent refusal
};

TEST_F(Launch, StartsThatFailLeaveNoRecord)
{
    // An ordinary file, a directory without run, a run that is not
    // executable, and a name that does not exist.
    ASSERT_TRUE(write_file(rootpath("run.d/file"), "#!/bin/sh\nexit 0\n", 0755));
    fs::create_directories(service_dir("norun"));
    fs::create_directories(service_dir("noexec"));
    ASSERT_TRUE(write_file(service_dir("noexec") + "/run", "#!/bin/sh\nexec sleep 1000\n", 0644));
    const std::vector<FailedStart> cases = {
        {"a name that is a file", "file", ""},
        {"a directory without run", "norun", "norun/run: No such file or directory\n"},
        {"a run that is not executable", "noexec", "noexec/run: Permission denied\n"},
        {"a missing directory", "missing", "missing: No such file or directory\n"},
    };
    launch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        size_t before = log().size();
        send(std::string("start ") + c.name + "\n");
        sync();
        EXPECT_EQ(log_without_syncs().substr(0, 7), "Ready.\n");
        std::string since = log().substr(before);
        // Drop the sync marker line at the end.
        size_t marker = since.rfind("no-such-service-");
        ASSERT_NE(marker, std::string::npos);
        EXPECT_EQ(since.substr(0, marker), c.expected);
        EXPECT_EQ(status(), "");
    }
}

// A log that has grown past 4 GiB is still appended to. On a 32-bit box an
// open without large-file support fails on it with EOVERFLOW. (Under an
// emulator on a 64-bit host the host kernel never refuses, so only a run on
// the box itself can show that fault.)
TEST_F(Launch, LogPastFourGiBIsAppendedTo)
{
    add_service("big", "echo more\n");
    const std::string path = rootpath("var/log/kx/big.log");
    constexpr off_t size = (off_t{1} << 32) + 5;
    ASSERT_TRUE(write_file(path, ""));
    // Sparse: no data blocks are used.
    if (truncate(path.c_str(), size) != 0)
        GTEST_SKIP() << "no sparse 4 GiB file here: " << strerror(errno);
    launch();
    send("start big\n");
    ASSERT_TRUE(wait_log("big: process ")) << log();
    EXPECT_EQ(mask_log(log()), "Ready.\nbig: started pid P\nbig: process P exited with status 0\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_size, size + 5);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char tail[8] = {};
    EXPECT_EQ(pread(fd, tail, sizeof tail, size), 5);
    close(fd);
    EXPECT_STREQ(tail, "more\n");
    fs::remove(path);
}

}  // namespace
}  // namespace kxe2e
