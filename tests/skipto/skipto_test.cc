#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child.h"

using namespace testsupport;

namespace {

// A test writing into a pipe whose reader has gone must see EPIPE, not die;
// children get SIGPIPE back at its default (spawn resets it, start does too).
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

std::vector<std::string> argv_for(std::string_view pattern, std::vector<std::string> extra = {})
{
    std::vector<std::string> argv{SKIPTO_PATH, std::string(pattern)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// What skipto must do, by the plain byte-at-a-time matcher: from the first
// byte of the reported occurrence on, the input on standard output and the
// offset on standard error.
struct Expected {
    std::string out;
    std::string err;
    int status;
};

Expected model(std::string_view pattern, std::string_view input)
{
    std::size_t index = 0;
    for (std::size_t i = 0; !pattern.empty() && i < input.size(); ++i) {
        if (input[i] != pattern[index]) {
            index = 0;
        } else if (++index == pattern.size()) {
            std::size_t offset = i + 1 - pattern.size();
            return {std::string(input.substr(offset)), std::to_string(offset), 0};
        }
    }
    return {"", "", 1};
}

std::size_t unread(int pipe_fd)
{
    int n = -1;
    return ioctl(pipe_fd, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : SIZE_MAX;
}

// Feeds the pieces through the pipe so that each arrives in reads of its
// own: the next piece is written only once the pipe has been drained.
RunResult run_in_pieces(const std::vector<std::string>& argv,
                        const std::vector<std::string_view>& pieces)
{
    RunResult r;
    auto c = spawn(argv);
    if (!c)
        return r;
    for (auto piece : pieces) {
        EXPECT_TRUE(c->write_stdin(piece));
        EXPECT_TRUE(wait_until([&] {
            c->read_available();
            return unread(c->stdin_fd()) == 0;
        })) << "skipto did not read its input";
    }
    c->close_stdin();
    c->drain();
    if (auto st = c->wait())
        r.status = *st;
    r.out = c->out();
    r.err = c->err();
    return r;
}

std::vector<std::string_view> split_at(std::string_view s, std::vector<std::size_t> cuts)
{
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        pieces.push_back(s.substr(at, cut - at));
        at = cut;
    }
    pieces.push_back(s.substr(at));
    return pieces;
}

void expect_result(const RunResult& r, const Expected& e)
{
    EXPECT_TRUE(r.exited(e.status)) << describe_status(r.status);
    EXPECT_EQ(r.out, e.out);
    EXPECT_EQ(r.err, e.err);
}

struct Case {
    const char* name;
    std::string pattern;
    std::string input;
    Expected expected;
    std::vector<std::string> extra_args = {};
};

const Case cases[] = {
    {"pattern in the middle", "ab", "xxabyy", {"abyy", "2", 0}},
    {"first of two occurrences", "ab", "abab", {"abab", "0", 0}},
    {"pattern at the end", "ab", "zzab", {"ab", "2", 0}},
    {"byte that breaks a partial match is dropped", "ab", "aab", {"", "", 1}},
    {"overlapped occurrence skipped, later one found", "ab", "aabab", {"ab", "3", 0}},
    {"abc in ababc", "abc", "ababc", {"", "", 1}},
    {"aab in aaab", "aab", "aaab", {"", "", 1}},
    {"abd in abcabd", "abd", "abcabd", {"abd", "3", 0}},
    {"empty input", "ab", "", {"", "", 1}},
    {"input shorter than the pattern", "abc", "ab", {"", "", 1}},
    {"empty pattern", "", "abc\n", {"", "", 1}},
    {"arguments after the pattern ignored", "ab", "xab", {"ab", "1", 0}, {"cd", "-x"}},
    {"pattern that looks like an option", "-v", "a-v-", {"-v-", "1", 0}},
    {"binary bytes", "\x01\xff", std::string("\0\x01\x02\x01\xff\0", 6), {std::string("\x01\xff\0", 3), "3", 0}},
    {"long pattern after near-misses", "needle-in-a-stream", "need.needle-in-a-.needle-in-a-streams",
     {"needle-in-a-streams", "18", 0}},
};

}  // namespace

TEST(Skipto, EdgeCasesInOneWrite)
{
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        expect_result(run(argv_for(k.pattern, k.extra_args), k.input), k.expected);
    }
}

// The same cases with the input divided into separate reads: once cut at each
// position in turn, once a byte per read. The match must not depend on where
// reads end (including a match that ends on the last byte of a read).
TEST(Skipto, EdgeCasesSplitAcrossReadsAtEveryPosition)
{
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto argv = argv_for(k.pattern, k.extra_args);
        for (std::size_t cut = 1; cut < k.input.size(); ++cut) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            expect_result(run_in_pieces(argv, split_at(k.input, {cut})), k.expected);
        }
        std::vector<std::size_t> every;
        for (std::size_t cut = 1; cut < k.input.size(); ++cut)
            every.push_back(cut);
        SCOPED_TRACE("a byte per read");
        expect_result(run_in_pieces(argv, split_at(k.input, every)), k.expected);
    }
}

TEST(Skipto, NoArgumentPrintsUsageAndLeavesInputUnread)
{
    // The input is in the pipe before skipto starts: it may end before a
    // later write could reach it.
    SpawnOptions o;
    o.input = "ab ab ab";
    auto c = spawn({SKIPTO_PATH}, o);
    ASSERT_TRUE(c);
    auto st = c->wait();
    ASSERT_TRUE(st) << "skipto did not end";
    c->drain();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << describe_status(*st);
    EXPECT_EQ(c->out(), std::string("Use ") + SKIPTO_PATH + " <pattern>\n");
    EXPECT_EQ(c->err(), "");
    EXPECT_EQ(unread(c->stdin_fd()), 8u) << "standard input was read";
}

// With no match possible, skipto still reads to the end before saying so.
TEST(Skipto, ReadsAllInputBeforeReportingNoMatch)
{
    const std::string input(1 << 20, 'a');
    for (const char* pattern : {"", "ab"}) {
        SCOPED_TRACE(std::string("pattern \"") + pattern + "\"");
        expect_result(run_in_pieces(argv_for(pattern), {input, input}), {"", "", 1});
    }
}

// Random inputs over a small alphabet (many partial and overlapping matches)
// in random pieces, checked against the byte-at-a-time model.
TEST(Skipto, AgreesWithByteAtATimeModel)
{
    std::mt19937 rng(4001);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    for (int round = 0; round < 150; ++round) {
        const std::string letters = round % 2 ? "ab" : "abc.";
        std::string pattern;
        for (std::size_t i = 0, n = 1 + below(round % 3 ? 4 : 12); i < n; ++i)
            pattern += "abc"[below(round % 2 ? 2 : 3)];
        std::string input;
        for (std::size_t i = 0, n = below(80); i < n; ++i) {
            if (below(3) == 0)
                input += pattern.substr(0, below(pattern.size() + 1));
            input += letters[below(letters.size())];
        }
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; input.size() > 1;) {
            at += 1 + below(std::min<std::size_t>(input.size(), 9));
            if (at >= input.size())
                break;
            cuts.push_back(at);
        }
        SCOPED_TRACE("pattern \"" + pattern + "\" input \"" + input + "\"");
        expect_result(run_in_pieces(argv_for(pattern), split_at(input, cuts)), model(pattern, input));
    }
}

namespace {

// Runs skipto on descriptors set up by the test: in, out and err become its
// 0, 1 and 2. SIGPIPE is left at its default unless keep_sigpipe_ignored.
struct Started {
    pid_t pid = -1;
};

Started start(const std::vector<std::string>& argv, int in, int out, int err,
              bool keep_sigpipe_ignored = false)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        if (!keep_sigpipe_ignored)
            signal(SIGPIPE, SIG_DFL);
        execv(args[0], args.data());
        _exit(127);
    }
    return {pid};
}

std::optional<int> finish(Started s)
{
    int st = 0;
    if (s.pid > 0 && wait_until([&] { return waitpid(s.pid, &st, WNOHANG) == s.pid; }, 30s))
        return st;
    if (s.pid > 0) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, &st, 0);
    }
    return std::nullopt;
}

std::string read_all(int fd)
{
    std::string s;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return s;
        s.append(buf, static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A megabyte of varied bytes with the pattern well past the first reads and
// a long tail after it, so that the copy after the match moves a lot.
std::string big_input(std::string_view pattern, std::size_t at)
{
    std::string s;
    std::uint32_t x = 12345;
    while (s.size() < (1u << 20)) {
        x = x * 1103515245 + 12345;
        s += static_cast<char>(x >> 24);
    }
    s.replace(at, pattern.size(), pattern);
    return s;
}

enum class Kind { pipe, file, append_file, dev_full };

const char* kind_name(Kind k)
{
    switch (k) {
    case Kind::pipe: return "pipe";
    case Kind::file: return "regular file";
    case Kind::append_file: return "file opened for appending";
    case Kind::dev_full: return "/dev/full";
    }
    return "?";
}

struct Outcome {
    std::optional<int> status;
    std::string out;
    std::string err;
};

// Runs skipto with standard input and output of the given kinds; standard
// error goes to a file. Splice serves the copy when one side is a pipe and the
// other supports it; a pair of files, an appending file and /dev/full refuse
// it and read/write takes over.
Outcome run_on(Kind in_kind, Kind out_kind, std::string_view pattern, const std::string& input)
{
    TempDir dir;
    Outcome o;
    int in = -1, feeder_fd = -1;
    if (in_kind == Kind::pipe) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return o;
        in = p[0];
        feeder_fd = p[1];
    } else {
        write_file(dir / "in", input);
        in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    }

    const std::string before = "kept\n";
    int out = -1, collector_fd = -1;
    switch (out_kind) {
    case Kind::pipe: {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return o;
        out = p[1];
        collector_fd = p[0];
        break;
    }
    case Kind::file:
        out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        break;
    case Kind::append_file:
        write_file(dir / "out", before);
        out = open((dir / "out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        break;
    case Kind::dev_full:
        out = open("/dev/full", O_WRONLY | O_CLOEXEC);
        break;
    }
    int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_TRUE(in >= 0 && out >= 0 && err >= 0);

    auto s = start(argv_for(pattern), in, out, err);
    close(in);
    close(out);
    close(err);
    std::thread feeder([&] {
        if (feeder_fd >= 0) {
            write_all(feeder_fd, input);
            close(feeder_fd);
        }
    });
    if (collector_fd >= 0) {
        o.out = read_all(collector_fd);
        close(collector_fd);
    }
    o.status = finish(s);
    feeder.join();
    if (out_kind == Kind::file || out_kind == Kind::append_file) {
        o.out = read_file(dir / "out");
        if (out_kind == Kind::append_file) {
            EXPECT_EQ(o.out.substr(0, before.size()), before) << "earlier content overwritten";
            o.out.erase(0, before.size());
        }
    }
    o.err = read_file(dir / "err");
    return o;
}

}  // namespace

TEST(Skipto, CopiesTheRestWithSpliceOrReadWriteForEveryKindOfStream)
{
    const std::string pattern = "-=cut here=-";
    const std::string input = big_input(pattern, 300001);
    const Expected e = model(pattern, input);
    ASSERT_EQ(e.err, "300001");
    for (Kind in : {Kind::pipe, Kind::file}) {
        for (Kind out : {Kind::pipe, Kind::file, Kind::append_file}) {
            SCOPED_TRACE(std::string(kind_name(in)) + " to " + kind_name(out));
            auto o = run_on(in, out, pattern, input);
            ASSERT_TRUE(o.status) << "skipto did not end";
            EXPECT_TRUE(WIFEXITED(*o.status) && WEXITSTATUS(*o.status) == 0) << describe_status(*o.status);
            EXPECT_EQ(o.err, e.err);
            EXPECT_EQ(o.out.size(), e.out.size());
            EXPECT_TRUE(o.out == e.out) << "copied bytes differ";
        }
    }
}

TEST(Skipto, FailedWriteIsReportedWithStatus2)
{
    const std::string pattern = "-=cut here=-";
    const std::string input = big_input(pattern, 5);
    for (Kind in : {Kind::pipe, Kind::file}) {
        SCOPED_TRACE(std::string("standard input a ") + kind_name(in));
        auto o = run_on(in, Kind::dev_full, pattern, input);
        ASSERT_TRUE(o.status) << "skipto did not end";
        EXPECT_TRUE(WIFEXITED(*o.status) && WEXITSTATUS(*o.status) == 2) << describe_status(*o.status);
        EXPECT_NE(o.err.find("standard output"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(strerror(ENOSPC)), std::string::npos) << o.err;
    }
}

TEST(Skipto, FailedOffsetWriteIsReportedWithStatus2)
{
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    int in[2], out[2];
    ASSERT_TRUE(full >= 0 && pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0);
    auto s = start(argv_for("ab"), in[0], out[1], full);
    close(in[0]);
    close(out[1]);
    close(full);
    EXPECT_TRUE(write_all(in[1], "xxabyy"));
    close(in[1]);
    read_all(out[0]);
    close(out[0]);
    auto st = finish(s);
    ASSERT_TRUE(st) << "skipto did not end";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 2) << describe_status(*st);
}

TEST(Skipto, FailedReadIsReportedWithStatus2)
{
    struct ReadCase {
        const char* name;
        const char* path;
        int flags;
        int error;
    };
    const ReadCase read_cases[] = {
        {"a directory", "/", O_RDONLY | O_DIRECTORY, EISDIR},
        {"a descriptor open only for writing", "/dev/null", O_WRONLY, EBADF},
    };
    for (const auto& k : read_cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        int in = open(k.path, k.flags | O_CLOEXEC);
        int out[2];
        int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_TRUE(in >= 0 && err >= 0 && pipe2(out, O_CLOEXEC) == 0);
        auto s = start(argv_for("ab"), in, out[1], err);
        close(in);
        close(out[1]);
        close(err);
        std::string written = read_all(out[0]);
        close(out[0]);
        auto st = finish(s);
        ASSERT_TRUE(st) << "skipto did not end";
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 2) << describe_status(*st);
        EXPECT_EQ(written, "");
        std::string message = read_file(dir / "err");
        EXPECT_NE(message.find("standard input"), std::string::npos) << message;
        EXPECT_NE(message.find(strerror(k.error)), std::string::npos) << message;
    }
}

// A connection reset on standard input, a socket whose peer closes with data
// it never read: before the match, and during the copy, where splice meets the
// error first (output a pipe) or read does (output a file, which splice cannot
// take from a socket). Either way the error must be reported, not taken for
// the end of the input.
TEST(Skipto, ConnectionResetOnInputIsReportedWithStatus2)
{
    struct ResetCase {
        const char* name;
        const char* sent;
        bool output_pipe;
        const char* copied;
    };
    const ResetCase reset_cases[] = {
        {"during the search", "xxa", true, ""},
        {"during the copy, output a pipe", "xxabyy", true, "abyy"},
        {"during the copy, output a file", "xxabyy", false, "abyy"},
    };
    for (const auto& k : reset_cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        int sv[2], out[2] = {-1, -1};
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        if (k.output_pipe)
            ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        else
            out[1] = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_TRUE(out[1] >= 0 && err >= 0);
        // Left unread at the peer, so that closing the peer resets the
        // connection instead of ending it.
        ASSERT_TRUE(write_all(sv[0], "unread"));
        auto s = start(argv_for("ab"), sv[0], out[1], err);
        close(out[1]);
        close(err);
        EXPECT_TRUE(write_all(sv[1], k.sent));
        // The offset is written just before the copy begins. The output pipe
        // is not read until the end: a splice waiting for the socket holds
        // the pipe locked, even against a non-blocking read.
        const bool copying = *k.copied;
        EXPECT_TRUE(wait_until([&] {
            return copying ? read_file(dir / "err") == "2" : unread(sv[0]) == 0;
        })) << "skipto did not take its input";
        close(sv[1]);
        auto st = finish(s);
        close(sv[0]);
        std::string copied;
        if (out[0] >= 0) {
            copied = read_all(out[0]);
            close(out[0]);
        } else {
            copied = read_file(dir / "out");
        }
        ASSERT_TRUE(st) << "skipto did not end";
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 2) << describe_status(*st);
        EXPECT_EQ(copied, k.copied);
        std::string message = read_file(dir / "err");
        if (copying)
            message.erase(0, 1);  // the offset, 2, comes first
        EXPECT_EQ(message.find("skipto: read from standard input"), 0u) << message;
        EXPECT_NE(message.find(strerror(ECONNRESET)), std::string::npos) << message;
    }
}


// A reader that goes away in the middle of the copy: SIGPIPE ends skipto as
// usual; inherited as ignored, the failed write is reported with status 2.
TEST(Skipto, ReaderGoneEndsItBySigpipeOrStatus2WhenIgnored)
{
    const std::string pattern = "-=cut here=-";
    const std::string input = big_input(pattern, 1000);
    TempDir dir;
    write_file(dir / "in", input);
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE default");
        int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
        int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int out[2];
        ASSERT_TRUE(in >= 0 && err >= 0 && pipe2(out, O_CLOEXEC) == 0);
        auto s = start(argv_for(pattern), in, out[1], err, ignored);
        close(in);
        close(out[1]);
        close(err);
        char some[4096];
        EXPECT_GT(read(out[0], some, sizeof some), 0);
        close(out[0]);
        auto st = finish(s);
        ASSERT_TRUE(st) << "skipto did not end";
        if (ignored) {
            EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 2) << describe_status(*st);
            EXPECT_NE(read_file(dir / "err").find(strerror(EPIPE)), std::string::npos);
        } else {
            EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGPIPE) << describe_status(*st);
        }
    }
}

// An offset past 4 GiB, without writing 4 GiB: a sparse file on a memory file
// system reads its hole as zeros quickly.
TEST(Skipto, OffsetPastFourGiB)
{
    struct stat st{};
    if (stat("/dev/shm", &st) != 0 || !S_ISDIR(st.st_mode) || access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no writable /dev/shm for a sparse file";
    std::string path = "/dev/shm/skipto-test-" + std::to_string(getpid());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    unlink(path.c_str());
    constexpr off_t at = (off_t{1} << 32) + 3;
    ASSERT_EQ(pwrite(fd, "xNEEDLEy", 8, at - 1), 8);
    TempDir dir;
    int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int out[2];
    ASSERT_TRUE(err >= 0 && pipe2(out, O_CLOEXEC) == 0);
    auto s = start(argv_for("NEEDLE"), fd, out[1], err);
    close(fd);
    close(out[1]);
    close(err);
    std::string written = read_all(out[0]);
    close(out[0]);
    auto status = finish(s);
    ASSERT_TRUE(status) << "skipto did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    EXPECT_EQ(written, "NEEDLEy");
    EXPECT_EQ(read_file(dir / "err"), std::to_string(at));
}
