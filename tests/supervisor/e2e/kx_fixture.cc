/*
 * Drives a real supervisor process from outside and judges it by what it leaves behind: its
 * standard error, its status file, its services' output and /proc. SetUp builds an empty tree,
 * launch starts the supervisor in its own process group and waits until it is ready, and send
 * passes commands through the control FIFO. The waiting helpers poll a condition until it holds or
 * time runs out. Standard error is collected only when log() drains the pipe, so loops that watch
 * the status file call it too. TearDown kills by process group, which also catches services that
 * outlived their supervisor.
 */
#include "kx_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace kxe2e {

namespace fs = std::filesystem;

std::string master_path() { return KX_MASTER; }
std::string root() { return KX_ROOT; }
std::string probe_path() { return KX_PROBE; }
std::string rootpath(std::string_view rel) { return root() + "/" + std::string(rel); }

std::string find_program(const std::string& name)
{
    const char* path = getenv("PATH");
    // An unset PATH falls back to two standard directories; one that is set but empty gives no
    // directories at all, hence no match.
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

std::string describe_process(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return "pid " + std::to_string(pid) + " is gone";
    std::string out = "pid " + std::to_string(pid) + ": " + stat;
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // The prefix "Sig" takes in the queued, pending, blocked, ignored and caught sets at once;
        // "ShdPnd" adds the signals pending for the whole process.
        if (line.rfind("Sig", 0) == 0 || line.rfind("ShdPnd", 0) == 0 || line.rfind("PPid", 0) == 0)
            out += " " + line;
    }
    return out;
}

std::vector<StatusLine> parse_status(const std::string& text)
{
    std::vector<StatusLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        StatusLine fields;
        size_t start = 0;
        for (;;) {
            size_t colon = line.find(':', start);
            // At the last field colon is npos, and substr cuts the oversized length at the end of
            // the line. "a:1:" thus gives "a", "1" and "": a trailing colon counts as an empty
            // last field, which keeps the field count exact.
            fields.push_back(line.substr(start, colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        lines.push_back(std::move(fields));
    }
    return lines;
}

std::string mask_status(const std::string& text)
{
    std::string out;
    for (auto& f : parse_status(text)) {
        // A line with another field count becomes a text that no expected status equals, and the
        // fixed indexes below are never applied to it.
        if (f.size() != 10) {
            out += "MALFORMED(" + std::to_string(f.size()) + " fields)\n";
            continue;
        }
        // 1 pid, 2 start time, 4 exit time, 6 stop time, 7 finish pid
        for (int i : {1, 7})
            f[i] = f[i].empty() ? "" : "P";
        for (int i : {2, 4, 6})
            f[i] = f[i].empty() ? "" : "T";
        for (size_t i = 0; i < f.size(); ++i)
            out += (i ? ":" : "") + f[i];
        out += "\n";
    }
    return out;
}

std::string mask_log(const std::string& text)
{
    // The words before the number are captured and put back, so only pids are masked: "a: process
    // 812 exited with status 1" keeps its status 1.
    static const std::regex pids(
        "(started pid |started finish process |finish process |: process |to pid |\\(pid )[0-9]+");
    return std::regex_replace(text, pids, "$1P");
}

bool well_formed_status(const std::string& text, std::string* why)
{
    // Exit status and exit time must be both present or both empty. The name may not be empty,
    // while the last two fields may.
    static const std::regex line(
        "[^:\n]+:-?[0-9]+:[0-9]+:(-?[0-9]+:[0-9]+|:):(manual)?:([0-9]+)?:([0-9]+)?:"
        "[^:\n]*:[^:\n]*\n");
    if (!text.empty() && text.back() != '\n') {
        *why = "no newline at the end: [" + text + "]";
        return false;
    }
    size_t start = 0;
    while (start < text.size()) {
        // The check above guarantees a newline at or after start, so find cannot return npos here.
        size_t end = text.find('\n', start) + 1;
        std::string one = text.substr(start, end - start);
        if (!std::regex_match(one, line)) {
            *why = "malformed line [" + one + "] in [" + text + "]";
            return false;
        }
        start = end;
    }
    return true;
}

FifoWriter::FifoWriter(const std::string& path)
{
    // O_NONBLOCK: fail with ENXIO instead of hanging while no reader exists.
    wait_until([&] {
        fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // Only ENXIO is worth another try. Any other error, such as a missing path, ends the wait
        // at once with fd_ at -1, which ok() reports.
        return fd_ >= 0 || errno != ENXIO;
    });
}

FifoWriter::~FifoWriter() { close(); }

bool FifoWriter::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EAGAIN) {
            // The descriptor is non-blocking, so a full pipe shows up as EAGAIN. The limit applies
            // to each wait for room, not to the whole write, and giving up may leave part of the
            // bytes already sent.
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 15000) <= 0)
                return false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // A write may take only part of the bytes; the rest goes out in the next round.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void FifoWriter::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second call do nothing, as when the destructor follows an explicit close; otherwise
    // it could close a descriptor that has been reused since.
    fd_ = -1;
}

void KxMaster::SetUp()
{
    std::error_code ec;
    // The root is one fixed path, so leftovers of an earlier test go first. Two tests running at
    // once would delete each other's tree.
    fs::remove_all(root(), ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const char* dir : {"run.d", "var/run", "var/log/kx", "out"})
        fs::create_directories(rootpath(dir));
    ASSERT_EQ(mkfifo(rootpath("var/run/kx.ctl").c_str(), 0600), 0) << strerror(errno);
}

// Processes of the group that have not ended (zombies do not count).
static int live_members(pid_t group)
{
    int n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_file("/proc/" + pid + "/stat");
        // The command name in parentheses may itself hold spaces and parentheses, so the fields
        // are counted from the last one: in "812 (a) b) S 1 800" the rest is "S 1 800", giving
        // state S, parent 1 and group 800.
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(paren + 2));
        char state = 0;
        long ppid = 0, pgid = 0;
        rest >> state >> ppid >> pgid;
        if (pgid == group && state != 'Z')
            ++n;
    }
    return n;
}

void KxMaster::TearDown()
{
    for (pid_t group : earlier_groups_) {
        kill(-group, SIGKILL);
        EXPECT_TRUE(wait_until([&] { return live_members(group) == 0; }, 10s))
            << "processes left in the group of a supervisor that was replaced";
    }
    earlier_groups_.clear();
    // kx is empty when the test never started a supervisor or the spawn failed; then there is no
    // group to kill.
    if (!kx)
        return;
    pid_t group = kx->pid();
    // The supervisor and everything it started share its process group.
    kill(-group, SIGKILL);
    kx->wait(10s);
    // Orphaned zombies wait for init to reap them; only live members count.
    EXPECT_TRUE(wait_until([&] { return live_members(group) == 0; }, 10s))
        << "processes left in the supervisor's group";
    kx.reset();
}

void KxMaster::replace_after_kill(std::vector<std::string> args)
{
    ASSERT_TRUE(kx);
    pid_t old = kx->pid();
    // A positive pid hits the supervisor alone. Its services live on in the old group, whose id is
    // this pid, so it is kept for TearDown.
    kill(old, SIGKILL);
    ASSERT_TRUE(kx->wait(10s).has_value()) << "the supervisor did not end on SIGKILL";
    earlier_groups_.push_back(old);
    // The collected log goes with the old child, so launch cannot take the old "Ready." line for
    // the new one.
    kx.reset();
    launch(std::move(args));
}

void KxMaster::add_service(const std::string& name, std::string_view run_body,
                           std::optional<std::string_view> finish_body)
{
    std::string dir = service_dir(name);
    // A name such as "group/web" gets its parent directory here as well.
    fs::create_directories(dir);
    ASSERT_TRUE(write_file(dir + "/run", "#!/bin/sh\n" + std::string(run_body), 0755));
    if (finish_body) {
        ASSERT_TRUE(write_file(dir + "/finish", "#!/bin/sh\n" + std::string(*finish_body), 0755));
    }
}

void KxMaster::add_probe_service(const std::string& name, bool run_pauses, bool with_finish)
{
    // With exec the probe takes the place of the shell, so it reports on the very process the
    // supervisor started.
    std::string run = "exec " + probe_path() + " " + out_dir() + "/" + name + ".run" +
                      (run_pauses ? " pause" : "") + "\n";
    // Built even when unused, because add_service gets only a view of it and the string must
    // outlive that call.
    std::string finish = "exec " + probe_path() + " " + out_dir() + "/" + name + ".finish\n";
    fs::create_directories(fs::path(out_dir() + "/" + name).parent_path());
    add_service(name, run, with_finish ? std::optional<std::string_view>(finish) : std::nullopt);
}

void KxMaster::spawn_master(std::vector<std::string> args, SpawnOptions options,
                            std::vector<std::string> prefix)
{
    // Descriptors this process inherited must not reach the supervisor, or
    // they would show up in its services as if it had leaked them.
    for (int fd = 3; fd < 1024; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        // F_GETFD fails on numbers that are not open, and those are passed over. Descriptors 0 to
        // 2 are left as they are.
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    // When a prefix is given, its first word is the program executed, and the supervisor's path
    // and arguments become its arguments.
    std::vector<std::string> argv = prefix;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    // Set whatever the caller passed: TearDown and replace_after_kill use the supervisor's pid as
    // the group id.
    options.new_process_group = true;
    options.pipe_stdin = false;
    kx = spawn(argv, options);
    ASSERT_TRUE(kx.has_value()) << "cannot start " << master_path();
}

void KxMaster::launch(std::vector<std::string> args, SpawnOptions options)
{
    spawn_master(std::move(args), std::move(options));
    ASSERT_TRUE(wait_log("Ready.\n")) << "log: [" << log() << "]";
    // The first pass writes the status file before the first sleep.
    ASSERT_TRUE(wait_until([] { return fs::exists(rootpath("var/run/kx.status")); }, 15s));
}

void KxMaster::send(std::string_view bytes)
{
    FifoWriter w(rootpath("var/run/kx.ctl"));
    // A failed ASSERT leaves only this function; a caller that must stop as well has to test
    // HasFatalFailure itself.
    ASSERT_TRUE(w.ok()) << "cannot open the control FIFO: " << strerror(errno);
    ASSERT_TRUE(w.write(bytes));
}

const std::string& KxMaster::log()
{
    // Moves what is waiting in the pipe into the child's buffer. kx must hold a child, and the
    // returned reference must not be used after the supervisor is replaced.
    kx->read_available();
    return kx->err();
}

bool KxMaster::wait_log(std::string_view text, Clock::duration timeout)
{
    // Searches the whole log, so a line from an earlier round satisfies it at once; for repeated
    // events use wait_log_count.
    return wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
}

size_t KxMaster::count_in_log(std::string_view text)
{
    const std::string& l = log();
    size_t n = 0;
    // Matches do not overlap, and text must not be empty, or the search would never advance.
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + text.size()))
        ++n;
    return n;
}

bool KxMaster::wait_log_count(std::string_view text, size_t count, Clock::duration timeout)
{
    // At least, not exactly: several lines can arrive between two polls and carry the count past
    // the target.
    return wait_until([&] { return count_in_log(text) >= count; }, timeout);
}

// The number behind the last line of the log that begins with prefix.
static pid_t last_number_after(const std::string& text, const std::string& prefix)
{
    pid_t found = -1;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The match must start the line, so "a: started pid " does not pick up a service named
        // "group/a". Later matches overwrite earlier ones, which gives the latest start.
        if (line.compare(0, prefix.size(), prefix) == 0)
            found = static_cast<pid_t>(std::atol(line.c_str() + prefix.size()));
    }
    return found;
}

pid_t KxMaster::started_pid(const std::string& name)
{
    return last_number_after(log(), name + ": started pid ");
}

pid_t KxMaster::finish_pid(const std::string& name)
{
    return last_number_after(log(), name + ": started finish process ");
}

PassWatch::PassWatch()
{
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The directory is watched, not the file: a rename puts a new inode under the name, and a
    // watch on the old file would not follow it.
    if (fd_ >= 0)
        inotify_add_watch(fd_, rootpath("var/run").c_str(), IN_MOVED_TO);
}

PassWatch::~PassWatch()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool PassWatch::seen()
{
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    // Reading ends when nothing is queued, since the descriptor is non-blocking. Once seen_ is set
    // it stays set and later events are left unread.
    while (!seen_ && (n = ::read(fd_, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->len > 0 && strcmp(e->name, "kx.status") == 0)
                seen_ = true;
            // Events vary in length: a fixed header, then len bytes of name including padding.
            p += sizeof(inotify_event) + e->len;
        }
    }
    return seen_;
}

bool KxMaster::wait_pass(PassWatch& watch, Clock::duration timeout)
{
    return wait_until(
        [&] {
            log();
            return watch.seen();
        },
        timeout);
}

void KxMaster::sync()
{
    // A fresh number each time keeps the marker line of an earlier sync from satisfying the wait
    // below.
    std::string name = "no-such-service-" + std::to_string(++sync_count_);
    send("start " + name + "\n");
    ASSERT_TRUE(wait_log(name + ": No such file or directory\n")) << "log: [" << log() << "]";
    // The pass that ran the marker has logged it but may have renamed its
    // status file before the watch began; an empty line forces one more
    // pass, so a rename seen from now on comes from that pass or a later one.
    PassWatch watch;
    send("\n");
    ASSERT_TRUE(wait_pass(watch)) << "no status file written after the marker";
}

std::string KxMaster::log_without_syncs()
{
    static const std::regex marker("no-such-service-[0-9]+: No such file or directory\n");
    return std::regex_replace(log(), marker, "");
}

std::string KxMaster::status() const { return read_file(rootpath("var/run/kx.status")); }

// pred gets a fresh read at each poll, so it runs many times and must cope with empty text and
// states in between.
bool KxMaster::wait_status(const std::function<bool(const std::string&)>& pred,
                           Clock::duration timeout)
{
    // Keep reading the log meanwhile: a supervisor blocked on a full stderr
    // pipe would stop rewriting the status file.
    return wait_until(
        [&] {
            log();
            return pred(status());
        },
        timeout);
}

bool KxMaster::wait_masked_status(const std::string& expected, Clock::duration timeout)
{
    // The whole file has to match, so other services and the order of the lines count too.
    return wait_status([&](const std::string& s) { return mask_status(s) == expected; }, timeout);
}

StatusLine KxMaster::status_of(const std::string& name) const
{
    for (auto& line : parse_status(status())) {
        if (!line.empty() && line[0] == name)
            return line;
    }
    // Callers must check the size before indexing, as a service without a record gives no fields.
    return {};
}

bool KxMaster::wait_exited(const std::string& name, Clock::duration timeout)
{
    return wait_until(
        [&] {
            log();
            StatusLine l = status_of(name);
            // A service without a record keeps the wait going; it does not count as ended.
            return l.size() == 10 && !l[4].empty();
        },
        timeout);
}

std::string KxMaster::describe_unreaped() const
{
    std::string out;
    for (auto& l : parse_status(status())) {
        // No exit status yet means not reaped. The test for a pid also keeps stoi from throwing on
        // an empty field.
        if (l.size() == 10 && l[3].empty() && !l[1].empty())
            out += l[0].substr(0, 24) + " " + describe_process(std::stoi(l[1])) + "\n";
    }
    return out;
}

std::string probe_value(const std::string& report, const std::string& key)
{
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        // Comparing the "=" too keeps a key from matching a longer one that begins with it.
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
    }
    // Differs from "", which is what a key present with an empty value returns.
    return "(missing " + key + ")";
}

std::string wait_report(const std::string& path, Clock::duration timeout)
{
    // Waits for the file to exist, not to be complete, so a writer should rename a finished file
    // into place.
    wait_until([&] { return fs::exists(path); }, timeout);
    return read_file(path);
}

Footprint footprint(pid_t pid)
{
    Footprint f;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value;
    std::string unit;
    // Key by key: the header line and other entries are skipped to their end. If the file cannot
    // be read, both values stay at -1.
    while (in >> key) {
        if (key == "Rss:" && in >> value >> unit)
            f.rss_kb = value;
        else if (key == "Pss:" && in >> value >> unit)
            f.pss_kb = value;
        else
            in.ignore(1 << 20, '\n');
    }
    return f;
}

int count_fds(pid_t pid)
{
    std::error_code ec;
    int n = 0;
    // increment(ec) reports an error where ++ would throw; a listing that breaks off then gives -1
    // instead of a partial count.
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

}  // namespace kxe2e
