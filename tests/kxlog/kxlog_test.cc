// kxlog end to end: the real binary reading a pipe that the test holds (so a
// logger can be killed and another started on the same pipe, as the
// supervisor does), writing real directories, ended by signals and by the end
// of its input; a full disk by a file size limit and, as root, by a small
// tmpfs in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
// Standard input for a logger that is to end before it reads.
const int no_input = open("/dev/null", O_RDONLY | O_CLOEXEC);

// A pipe whose ends the test holds; close-on-exec, so that no logger keeps
// the write end and misses the end of its input.
struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe()
    {
        close_write();
        if (r >= 0)
            close(r);
    }
    void close_write()
    {
        if (w >= 0)
            close(w);
        w = -1;
    }
    bool write_all(std::string_view data) const
    {
        while (!data.empty()) {
            ssize_t n = write(w, data.data(), data.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    std::size_t unread() const
    {
        int n = -1;
        return ioctl(r, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : SIZE_MAX;
    }
};

// One kxlog process. Standard input is the given descriptor (-1: closed),
// standard error is appended to a file; fsize, when not 0, is the soft
// RLIMIT_FSIZE it starts with (the hard limit stays, so it can be raised).
class Logger {
public:
    Logger(std::vector<std::string> args, int in_fd, std::string err_path, rlim_t fsize = 0)
    {
        args.insert(args.begin(), KXLOG_PATH);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ != 0)
            return;
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in_fd >= 0)
            dup2(in_fd, 0);
        else
            close(0);
        dup2(err, 2);
        if (err != 2)
            close(err);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (fsize) {
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = fsize;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    ~Logger()
    {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    void signal(int sig) const { kill(pid_, sig); }
    // The raw wait status, or nothing when it did not end in time.
    std::optional<int> wait(Clock::duration timeout = 20s)
    {
        wait_until([&] {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_)
                status_ = st;
            return status_.has_value();
        }, timeout);
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

bool exited(const std::optional<int>& st, int code)
{
    return st && WIFEXITED(*st) && WEXITSTATUS(*st) == code;
}

std::string show(const std::optional<int>& st)
{
    return st ? describe_status(*st) : "still running";
}

// The files of a log directory, oldest first: old.* by name, then current.
struct LogFile {
    std::string name;
    std::string data;
};

std::vector<LogFile> log_files(const std::string& dir)
{
    std::vector<LogFile> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with("old."))
            files.push_back({e.path().filename().string(), read_file(e.path().string())});
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.name < b.name; });
    if (fs::exists(dir + "/current"))
        files.push_back({"current", read_file(dir + "/current")});
    return files;
}

std::uint64_t log_size(const std::string& dir)
{
    std::uint64_t size = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        size += e.file_size(ec);
    return size;
}

std::string whole_log(const std::string& dir)
{
    std::string all;
    for (const auto& f : log_files(dir))
        all += f.data;
    return all;
}

std::string numbered(int i)
{
    char line[32];
    snprintf(line, sizeof line, "line %010d\n", i);  // 16 bytes
    return line;
}

std::string numbered_lines(int from, int to)
{
    std::string s;
    for (int i = from; i < to; ++i)
        s += numbered(i);
    return s;
}

// Feeds data through the pipe from a thread (more than a pipe holds), then
// closes the write end.
void feed_and_close(Pipe& p, const std::string& data)
{
    std::thread writer([&] { EXPECT_TRUE(p.write_all(data)); });
    writer.join();
    p.close_write();
}

class Kxlog : public ::testing::Test {
protected:
    TempDir tmp;
    const std::string dir = tmp / "log";
    const std::string err_path = tmp / "stderr";
    std::string errors() const { return read_file(err_path); }
};

// Lines of many lengths into small files: every line arrives once and in
// order across the files; no file passes the size, each ends on a whole
// line, and a file was left only for a line that would not have fitted.
TEST_F(Kxlog, RotatesAtTheSizeLimitWithEveryLineCountedAcrossFiles)
{
    struct Case {
        const char* keep;
        std::size_t kept;
    };
    std::string input;
    for (int i = 0; i < 20000; ++i)
        input += "line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 61), 'x') + "\n";
    for (const Case& k : {Case{"100000", 0}, Case{"3", 3}}) {
        SCOPED_TRACE(k.keep);
        fs::remove_all(dir);
        Pipe p;
        Logger logger({"-s", "4096", "-n", k.keep, dir}, p.r, err_path);
        std::thread writer([&] { EXPECT_TRUE(p.write_all(input)); p.close_write(); });
        const auto st = logger.wait();
        writer.join();
        ASSERT_TRUE(exited(st, 0)) << show(st) << errors();

        const auto files = log_files(dir);
        ASSERT_GE(files.size(), 2u);
        std::string all;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto& f = files[i];
            SCOPED_TRACE(f.name);
            all += f.data;
            EXPECT_LE(f.data.size(), 4096u);
            if (!f.data.empty()) {
                EXPECT_EQ(f.data.back(), '\n');
            }
            if (i + 1 < files.size()) {
                const auto& next = files[i + 1].data;
                const std::size_t first_line = next.find('\n') + 1;
                EXPECT_GT(f.data.size() + first_line, 4096u) << "rotated before it had to";
            }
        }
        if (k.kept == 0) {
            EXPECT_EQ(all, input);
            EXPECT_EQ(files.front().name, "old.00000000000000000001");
        } else {
            EXPECT_EQ(files.size(), k.kept + 1);
            ASSERT_LE(all.size(), input.size());
            EXPECT_EQ(input.substr(input.size() - all.size()), all);
            EXPECT_EQ(input[input.size() - all.size() - 1], '\n');
        }
        EXPECT_EQ(errors(), "");
    }
}

// A line longer than the limit is split into lines of the limit, each with
// its own stamp; the unfinished last line gets its newline at the end of
// the input.
TEST_F(Kxlog, SplitsLongLinesAndEndsTheLastOneAtTheEndOfInput)
{
    const std::string input = "short\n" + std::string(10000, 'a') + "\n" + "tail";
    {
        Pipe p;
        Logger logger({"-l", "4000", dir}, p.r, err_path);
        feed_and_close(p, input);
        const auto st = logger.wait();
        ASSERT_TRUE(exited(st, 0)) << show(st) << errors();
        EXPECT_EQ(read_file(dir + "/current"), "short\n" + std::string(4000, 'a') + "\n" +
                                                   std::string(4000, 'a') + "\n" +
                                                   std::string(2000, 'a') + "\n" + "tail\n");
    }
    fs::remove_all(dir);
    {
        Pipe p;
        Logger logger({"-t", "-l", "4000", dir}, p.r, err_path);
        feed_and_close(p, input);
        ASSERT_TRUE(exited(logger.wait(), 0)) << errors();
        const std::string log = read_file(dir + "/current");
        const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (short|a{4000}|a{2000}|tail))");
        std::size_t at = 0, lines = 0;
        for (std::size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1, ++lines)
            EXPECT_TRUE(std::regex_match(log.substr(at, nl - at), line)) << log.substr(at, 60);
        EXPECT_EQ(lines, 5u);
        EXPECT_EQ(at, log.size());
    }
    fs::remove_all(dir);
    {
        // The default limit.
        Pipe p;
        Logger logger({dir}, p.r, err_path);
        feed_and_close(p, std::string(20000, 'b') + "\n");
        ASSERT_TRUE(exited(logger.wait(), 0)) << errors();
        EXPECT_EQ(read_file(dir + "/current"), std::string(8192, 'b') + "\n" + std::string(8192, 'b') + "\n" +
                                                   std::string(3616, 'b') + "\n");
    }
    EXPECT_EQ(errors(), "");
}

// A writer writes numbered lines as fast as it can into a pipe the test
// holds while loggers on its read end are ended one after the other: by
// SIGTERM, which must lose nothing, and by SIGKILL, which may lose what the
// killed logger had read and not yet written (at most one buffer, 16 KiB)
// and may leave the line it was writing cut in two. Nothing may appear twice.
TEST_F(Kxlog, KilledAndRestartedWhileAWriterWritesLosesOnlyWhatTheKilledOneHeld)
{
    Pipe p;
    std::atomic<bool> enough{false};
    std::atomic<int> sent{0};
    // Writes until told to stop, a little slower than a logger writes, so
    // that the log does not grow faster than the test can look at it.
    std::thread writer([&] {
        std::string chunk;
        int chunks = 0;
        for (int i = 0; !enough; ++i) {
            chunk += numbered(i);
            if (chunk.size() < 4096)
                continue;
            if (!p.write_all(chunk))
                return;
            chunk.clear();
            sent = i + 1;
            if (++chunks % 16 == 0)
                std::this_thread::sleep_for(2ms);
        }
        p.close_write();
    });
    struct StopWriter {
        std::atomic<bool>& enough;
        std::thread& writer;
        Pipe& p;
        ~StopWriter()
        {
            if (!writer.joinable())
                return;
            enough = true;
            if (p.r >= 0)
                close(p.r);  // a writer stuck on a full pipe gets EPIPE
            p.r = -1;
            writer.join();
        }
    } stop_writer{enough, writer, p};

    const std::vector<std::string> args{"-s", "65536", "-n", "100000", dir};
    const int endings[] = {SIGKILL, SIGTERM, SIGKILL, SIGTERM, SIGKILL};
    for (int sig : endings) {
        const std::uint64_t before = log_size(dir);
        Logger logger(args, p.r, err_path);
        ASSERT_TRUE(wait_until([&] { return log_size(dir) > before + 200000; }))
            << "the logger wrote nothing: " << errors();
        logger.signal(sig);
        const auto st = logger.wait();
        ASSERT_TRUE(st) << "did not end on " << strsignal(sig);
        if (sig == SIGTERM) {
            EXPECT_TRUE(exited(st, 0)) << show(st);
        }
    }
    Logger last(args, p.r, err_path);
    ASSERT_TRUE(wait_until([&] { return log_size(dir) > 1000000; }));
    enough = true;
    writer.join();
    const auto st = last.wait(60s);
    ASSERT_TRUE(exited(st, 0)) << show(st) << errors();
    const int total = sent;

    // Every line is whole and numbered, or a piece of one where a logger was
    // killed; the numbers only go up.
    const std::string log = whole_log(dir);
    int expected = 0, pieces = 0;
    std::size_t lost_bytes = 0;
    std::size_t at = 0;
    for (std::size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = log.substr(at, nl - at + 1);
        int n = -1;
        if (line.size() == 16 && sscanf(line.c_str(), "line %d", &n) == 1 && line == numbered(n)) {
            ASSERT_GE(n, expected) << "line " << n << " again, or out of order";
            lost_bytes += static_cast<std::size_t>(n - expected) * 16;
            expected = n + 1;
        } else {
            ++pieces;
        }
    }
    EXPECT_EQ(at, log.size());
    EXPECT_EQ(expected, total) << "the last lines are missing";
    EXPECT_LE(pieces, 2 * 3) << "more pieces of lines than killed loggers could leave";
    EXPECT_LE(lost_bytes, std::size_t{3} * (16384 + 16)) << "lost more than the killed loggers held";
    EXPECT_EQ(errors(), "");
}

// SIGTERM writes what was read, the unfinished line with a newline; what is
// still in the pipe waits there for the next logger. SIGHUP starts a new
// current and leaves an unfinished line waiting for its end.
TEST_F(Kxlog, SignalsEndCleanlyOrStartANewFile)
{
    Pipe p;
    {
        Logger logger({dir}, p.r, err_path);
        ASSERT_TRUE(p.write_all("a\nb"));
        ASSERT_TRUE(wait_until([&] { return read_file(dir + "/current") == "a\n"; }));
        logger.signal(SIGHUP);
        ASSERT_TRUE(wait_until([&] { return fs::exists(dir + "/old.00000000000000000001"); }));
        EXPECT_EQ(read_file(dir + "/old.00000000000000000001"), "a\n");
        EXPECT_EQ(read_file(dir + "/current"), "");
        logger.signal(SIGHUP);  // current is empty: nothing to rotate
        ASSERT_TRUE(p.write_all("c\nunfinished"));
        ASSERT_TRUE(wait_until([&] { return read_file(dir + "/current") == "bc\n"; }))
            << [&] { std::string s; for (auto& f : log_files(dir)) s += f.name + "=[" + f.data + "] "; return s; }();
        EXPECT_FALSE(fs::exists(dir + "/old.00000000000000000002"));
        logger.signal(SIGTERM);
        const auto st = logger.wait();
        EXPECT_TRUE(exited(st, 0)) << show(st);
        EXPECT_EQ(read_file(dir + "/current"), "bc\nunfinished\n");
    }
    ASSERT_TRUE(p.write_all("waiting in the pipe\n"));
    Logger next({dir}, p.r, err_path);
    p.close_write();
    EXPECT_TRUE(exited(next.wait(), 0));
    EXPECT_EQ(read_file(dir + "/current"), "bc\nunfinished\nwaiting in the pipe\n");
    EXPECT_EQ(errors(), "");
}

// Checks a log that went through a full disk: whole lines in order, then
// one notice that counts exactly the lines missing before it, then the rest.
void expect_counted_gap(const std::string& log, int total, const std::string& why)
{
    std::size_t at = 0;
    int expected = 0, notices = 0;
    for (std::size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = log.substr(at, nl - at + 1);
        unsigned long long dropped = 0;
        char rest[128] = "";
        if (sscanf(line.c_str(), "kxlog: %llu lines dropped: %127[^\n]", &dropped, rest) == 2) {
            EXPECT_EQ(rest, why);
            EXPECT_GT(dropped, 0u);
            expected += static_cast<int>(dropped);
            ++notices;
            continue;
        }
        ASSERT_EQ(line, numbered(expected)) << "at byte " << at;
        ++expected;
    }
    EXPECT_EQ(at, log.size());
    EXPECT_EQ(expected, total);
    EXPECT_EQ(notices, 1);
}

// The logger reads on while the log cannot take lines, counts what it drops,
// and writes the count once it can write again.
void fill_and_recover(Pipe& p, Logger& logger, const std::string& err_path,
                      const std::string& dir, const std::function<void()>& make_room,
                      const std::string& why)
{
    ASSERT_TRUE(p.write_all(numbered_lines(0, 1000)));
    ASSERT_TRUE(wait_until([&] { return read_file(err_path).find(why) != std::string::npos; }))
        << read_file(err_path);
    EXPECT_EQ(read_file(err_path), "kxlog: write " + dir + "/current: " + why +
                                       "; dropping lines until it can write again\n");
    ASSERT_TRUE(p.write_all(numbered_lines(1000, 1100)));  // dropped: never held, never blocking
    ASSERT_TRUE(wait_until([&] { return p.unread() == 0; }));
    make_room();
    ASSERT_TRUE(wait_until([&] { return read_file(dir + "/current").find("dropped") != std::string::npos; }))
        << "no retry after the room came back";
    ASSERT_TRUE(p.write_all(numbered_lines(1100, 1200)));
    p.close_write();
    const auto st = logger.wait();
    EXPECT_TRUE(exited(st, 0)) << show(st) << read_file(err_path);
    expect_counted_gap(read_file(dir + "/current"), 1200, why);
}

TEST_F(Kxlog, FileSizeLimitDropsAndCountsLinesUntilItIsRaised)
{
    Pipe p;
    Logger logger({dir}, p.r, err_path, 8192);
    fill_and_recover(p, logger, err_path, dir, [&] {
        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        rlimit hard{};
        getrlimit(RLIMIT_FSIZE, &hard);
        unlimited.rlim_cur = unlimited.rlim_max = hard.rlim_max;
        ASSERT_EQ(prlimit(logger.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0) << strerror(errno);
    }, program_error_text(EFBIG));
    EXPECT_EQ(read_file(dir + "/current").substr(0, 8192), numbered_lines(0, 512));
}

// A private mount namespace for this test process only (each test runs in a
// process of its own): a tmpfs mounted here vanishes with it. Root only.
bool private_mounts()
{
    return geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST_F(Kxlog, FullFileSystemDropsAndCountsLinesUntilThereIsRoomAgain)
{
    if (!private_mounts())
        GTEST_SKIP() << "needs root for a small tmpfs in a mount namespace of its own";
    const std::string disk = tmp / "disk";
    fs::create_directory(disk);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    const std::string log_dir = disk + "/log";
    Pipe p;
    Logger logger({log_dir}, p.r, err_path);
    ASSERT_TRUE(wait_until([&] { return fs::exists(log_dir + "/current"); }));
    // Fill what is left of the disk.
    const std::string filler = disk + "/filler";
    {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
        std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    fill_and_recover(p, logger, err_path, log_dir, [&] { fs::remove(filler); },
                     program_error_text(ENOSPC));
    umount(disk.c_str());
}

TEST_F(Kxlog, RestartFindsWhatACrashLeftAndGoesOn)
{
    struct File {
        std::string name, data;
    };
    struct Case {
        const char* name;
        std::vector<File> before;
        std::vector<std::string> args;
        std::vector<File> after;
    };
    const std::string o1 = "old.00000000000000000001", o2 = "old.00000000000000000002",
                      o3 = "old.00000000000000000003", o4 = "old.00000000000000000004",
                      o5 = "old.00000000000000000005", o9 = "old.00000000000000000009",
                      o10 = "old.00000000000000000010";
    const Case cases[] = {
        {"renamed, the oldest not yet removed", {{o1, "1\n"}, {o2, "2\n"}, {o3, "3\n"}, {o4, "4\n"}, {"current", ""}},
         {"-n", "3"}, {{o2, "2\n"}, {o3, "3\n"}, {o4, "4\n"}, {"current", "new\n"}}},
        {"renamed, no new current yet", {{o1, "1\n"}}, {}, {{o1, "1\n"}, {"current", "new\n"}}},
        {"an unfinished last line", {{"current", "a\nhalf"}}, {}, {{"current", "a\nhalf\nnew\n"}}},
        {"current over a lowered size", {{"current", std::string(99, 'x') + "\n"}}, {"-s", "50"},
         {{o1, std::string(99, 'x') + "\n"}, {"current", "new\n"}}},
        {"numbers go on after the newest", {{o5, "5\n"}, {o9, "9\n"}, {"current", "c\n"}}, {"-s", "4"},
         {{o5, "5\n"}, {o9, "9\n"}, {o10, "c\n"}, {"current", "new\n"}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        fs::remove_all(dir);
        fs::create_directory(dir);
        for (const auto& f : k.before)
            ASSERT_TRUE(write_file(dir + "/" + f.name, f.data));
        auto args = k.args;
        args.push_back(dir);
        Pipe p;
        Logger logger(args, p.r, err_path);
        feed_and_close(p, "new\n");
        ASSERT_TRUE(exited(logger.wait(), 0)) << errors();
        std::vector<std::string> got, want;
        for (const auto& f : log_files(dir))
            got.push_back(f.name + ": " + f.data);
        for (const auto& f : k.after)
            want.push_back(f.name + ": " + f.data);
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(errors(), "");
}

// What stops the logger before it reads anything, with its message and status.
TEST_F(Kxlog, DirectoryThatCannotBeHadEndsWithStatus3)
{
    const std::string file = tmp / "file";
    ASSERT_TRUE(write_file(file, "x"));
    struct Case {
        std::string dir;
        std::string message;
    };
    const Case cases[] = {
        {file + "/log", "kxlog: open directory " + file + "/log: " + program_error_text(ENOTDIR) + "\n"},
        {file, "kxlog: open directory " + file + ": " + program_error_text(ENOTDIR) + "\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.dir);
        fs::remove(err_path);
        Logger logger({k.dir}, no_input, err_path);
        const auto st = logger.wait();
        EXPECT_TRUE(exited(st, 3)) << show(st);
        EXPECT_EQ(errors(), k.message);
    }

    // Missing parents are created.
    fs::remove(err_path);
    Logger deep({tmp / "a/b/c"}, no_input, err_path);
    EXPECT_TRUE(exited(deep.wait(), 0));
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
    EXPECT_EQ(errors(), "");

    // A closed standard input is no input at all.
    Logger closed({dir}, -1, err_path);
    EXPECT_TRUE(exited(closed.wait(), 3));
    EXPECT_EQ(errors(), "kxlog: read standard input: " + program_error_text(EBADF) + "\n");
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Kxlog, SecondLoggerOnOneDirectoryIsRefused)
{
    Pipe p;
    Logger first({dir}, p.r, err_path);
    ASSERT_TRUE(p.write_all("x\n"));
    ASSERT_TRUE(wait_until([&] { return read_file(dir + "/current") == "x\n"; }));
    Logger second({dir}, no_input, err_path);
    EXPECT_TRUE(exited(second.wait(), 3));
    EXPECT_EQ(errors(), "kxlog: lock " + dir + "/lock: another kxlog writes into this directory\n");
    p.close_write();
    EXPECT_TRUE(exited(first.wait(), 0));
}

// A directory the logger may not write into: read-only (a remounted tmpfs)
// as root, who may write anywhere else; without write permission otherwise.
TEST_F(Kxlog, DirectoryNotWritableEndsWithStatus3)
{
    std::string expected;
    if (geteuid() == 0) {
        if (!private_mounts())
            GTEST_SKIP() << "root, but no mount namespace of its own";
        fs::create_directory(dir);
        ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
        ASSERT_EQ(mount("none", dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
        expected = program_error_text(EROFS);
    } else {
        fs::create_directory(dir);
        chmod(dir.c_str(), 0555);
        expected = program_error_text(EACCES);
    }
    Logger logger({dir}, no_input, err_path);
    const auto st = logger.wait();
    EXPECT_TRUE(exited(st, 3)) << show(st);
    EXPECT_EQ(errors(), "kxlog: open " + dir + "/lock: " + expected + "\n");
    if (geteuid() == 0)
        umount(dir.c_str());
}

TEST(KxlogCommandLine, UsageAndHelp)
{
    const auto help = run({KXLOG_PATH, "-h"});
    EXPECT_TRUE(help.exited(0));
    EXPECT_TRUE(help.out.starts_with("usage: kxlog [-t] [-s BYTES] [-n FILES] [-l BYTES] DIRECTORY\n"));
    EXPECT_EQ(help.err, "");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "no directory given"},
        {{"-q", "d"}, "unknown option -q"},
        {{"-s", "ten", "d"}, "-s ten: not a number from 1 to 4611686018427387904"},
        {{"-t", "-s", "100", "-l", "80", "d"}, "-s 100: smaller than the longest line of -l 80 (109 bytes)"},
    };
    for (const auto& k : cases) {
        auto argv = k.args;
        argv.insert(argv.begin(), KXLOG_PATH);
        const auto r = run(argv);
        EXPECT_TRUE(r.exited(2)) << k.message;
        EXPECT_EQ(r.err, "kxlog: " + k.message + "\n" + help.out);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
