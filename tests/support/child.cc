/*
 * Starts programs for the tests, collects their output and reaps them, with a few helpers for
 * files and waiting. spawn() forks, sets up the descriptors and signals in the child, and returns
 * a Child that owns the pid and the parent's pipe ends. drain() and wait() both append what
 * arrives to the same two buffers, and a descriptor of -1 means that stream is closed or finished.
 * run() joins these steps for the plain case of feeding input and getting status and output back.
 * Waits take a timeout, and a Child that goes away unreaped kills its process.
 */
#include "child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

// Setting fd to -1 makes a second close harmless and tells the polling loops that the stream is
// finished.
void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Never negative, because poll() would take a negative timeout as "wait forever". Fractions are
// cut off, so 0.9 ms left counts as 0.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Runs in the forked child: only async-signal-safe calls until exec.
// exec_w is close-on-exec and left open: the parent's read of the other end
// ends when the exec has happened (or the child has given up).
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const SpawnOptions& o,
                             int in_r, int out_w, int err_w, char* const* envp)
{
    // dup2 clears close-on-exec on the new descriptor, so 0, 1 and 2 survive the exec while the
    // original pipe ends close by themselves.
    if (in_r >= 0)
        dup2(in_r, 0);
    else {
        int fd = open("/dev/null", O_RDONLY);
        // If descriptor 0 was closed, open() itself returns 0, and closing it would leave the
        // program without a standard input.
        if (fd >= 0 && fd != 0) {
            dup2(fd, 0);
            close(fd);
        }
    }
    if (out_w >= 0)
        dup2(out_w, 1);
    if (err_w >= 0)
        dup2(err_w, 2);
    // Ignored signals and the signal mask survive an exec, so whatever the test process has set is
    // undone first. Only then are the requested signals ignored and blocked.
    for (int sig = 1; sig < NSIG; ++sig)
        signal(sig, SIG_DFL);
    for (int sig : o.signals.ignored)
        signal(sig, SIG_IGN);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : o.signals.blocked)
        sigaddset(&mask, sig);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (o.new_process_group)
        setpgid(0, 0);
    // A failed chdir shows as exit code 126 and a failed exec as 127. The chdir comes first, so a
    // relative program path is resolved from the new directory; execve does not search PATH.
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
        _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execve(args[0], args.data(), envp);
    _exit(127);
}

}  // namespace

// The assignment calls release() on this new object first, so the members' initial values have to
// mean "no process, no descriptors".
Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept
{
    if (this != &o) {
        release();
        pid_ = o.pid_;
        reaped_ = o.reaped_;
        in_ = o.in_;
        outfd_ = o.outfd_;
        errfd_ = o.errfd_;
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        // The source gives up its pid and descriptors; otherwise its destructor would kill the
        // process and close the pipes that now belong to this object.
        o.pid_ = -1;
        o.in_ = o.outfd_ = o.errfd_ = -1;
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release()
{
    close_fd(in_);
    close_fd(outfd_);
    close_fd(errfd_);
    // A reaped pid may already belong to another process, so only an unreaped child is killed. The
    // waitpid afterwards keeps it from staying behind as a zombie.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

// Repeats until all data is written, since one write may take only a part. On false, some of the
// data may already have gone into the pipe.
bool Child::write_stdin(std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(in_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void Child::close_stdin() { close_fd(in_); }

void Child::close_stderr() { close_fd(errfd_); }

// Does one read. End of file and real errors close fd, which sets the caller's member to -1;
// EAGAIN and EINTR leave it open for the next round.
static void read_some(int& fd, std::string& into)
{
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
        into.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        close_fd(fd);
}

// Returns true once both streams have ended, false on a timeout or a poll error. What was read
// before that stays in the buffers, so a later call carries on from there.
bool Child::drain(Clock::duration timeout)
{
    auto deadline = Clock::now() + timeout;
    while (outfd_ >= 0 || errfd_ >= 0) {
        pollfd fds[2];
        int n = 0;
        if (outfd_ >= 0)
            fds[n++] = {outfd_, POLLIN, 0};
        if (errfd_ >= 0)
            fds[n++] = {errfd_, POLLIN, 0};
        int left = remaining_ms(deadline);
        if (left == 0)
            return false;
        int r = poll(fds, static_cast<nfds_t>(n), left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // The slot does not tell the stream: once standard output has ended, standard error
            // sits in slot 0. Hence the comparison by descriptor.
            if (fds[i].fd == outfd_)
                read_some(outfd_, out_);
            else
                read_some(errfd_, err_);
        }
    }
    return true;
}

// Takes what is ready without waiting, and returns when nothing is ready or both streams have
// ended.
void Child::read_available()
{
    for (;;) {
        pollfd fds[2];
        int n = 0;
        if (outfd_ >= 0)
            fds[n++] = {outfd_, POLLIN, 0};
        if (errfd_ >= 0)
            fds[n++] = {errfd_, POLLIN, 0};
        if (n == 0 || poll(fds, static_cast<nfds_t>(n), 0) <= 0)
            return;
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (fds[i].fd == outfd_)
                read_some(outfd_, out_);
            else
                read_some(errfd_, err_);
        }
    }
}

// Returns the raw wait status, or nothing on a timeout or when there is no such child to wait for.
// After a timeout the child is still unreaped, so wait() can be called again. Output written just
// before the exit may still be in the pipe; drain() fetches it.
std::optional<int> Child::wait(Clock::duration timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            return st;
        }
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (Clock::now() >= deadline)
            return std::nullopt;
        // A child blocked on a full pipe would never exit, so the pipes are emptied while waiting.
        read_available();
        std::this_thread::sleep_for(2ms);
    }
}

bool Child::running()
{
    if (reaped_)
        return false;
    siginfo_t info{};
    // WNOWAIT: look without reaping, so a later wait() still sees the status.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    // With WNOHANG, waitid also succeeds when the child has not ended, and si_pid then stays 0. A
    // stopped child counts as running.
    return info.si_pid == 0;
}

// Only a stop is looked for: if the child exits instead, this polls until the deadline and returns
// false.
bool Child::wait_stopped(Clock::duration timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_ && info.si_code == CLD_STOPPED) {
            // Consume the stop report so that it does not linger.
            int st;
            waitpid(pid_, &st, WUNTRACED | WNOHANG);
            return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
}

std::optional<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& o)
{
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if ((o.pipe_stdin && pipe2(in, O_CLOEXEC) != 0) ||
        (o.pipe_stdout && pipe2(out, O_CLOEXEC) != 0) ||
        (o.pipe_stderr && pipe2(err, O_CLOEXEC) != 0))
        return std::nullopt;
    // Nothing reads the pipe yet, so the input has to fit into the pipe's buffer or this write
    // blocks.
    if (o.pipe_stdin && !o.input.empty() &&
        write(in[1], o.input.data(), o.input.size()) != static_cast<ssize_t>(o.input.size()))
        return std::nullopt;

    // Build the environment before fork: no allocation in the child.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        env_strings.emplace_back(*e);
    for (const auto& e : o.env)
        env_strings.push_back(e);
    // The pointers are taken only after env_strings is complete, because growing that vector would
    // move the strings.
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Held open by the child up to its exec. Waiting for its end of file
    // tells "the program runs" without looking at /proc/PID/exe, which names
    // the emulator when the program runs under one.
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) != 0)
        return std::nullopt;
    pid_t pid = fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0)
        exec_child(argv, o, in[0], out[1], err[1], envp.data());
    ::close(exec_pipe[1]);
    // The parent's copy of the write end is closed by now; with it open, this read would never see
    // the end of file. No byte is ever sent, so the read returns 0 after the exec or the child's
    // exit.
    char byte;
    while (read(exec_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_pipe[0]);

    Child c;
    c.pid_ = pid;
    if (o.pipe_stdin) {
        ::close(in[0]);
        c.in_ = in[1];
    }
    // The parent must drop its copy of the write end, or drain() would never see the stream end.
    // O_NONBLOCK applies to the read end alone; the child's writes still block.
    if (o.pipe_stdout) {
        ::close(out[1]);
        c.outfd_ = out[0];
        fcntl(c.outfd_, F_SETFL, O_NONBLOCK);
    }
    if (o.pipe_stderr) {
        ::close(err[1]);
        c.errfd_ = err[0];
        fcntl(c.errfd_, F_SETFL, O_NONBLOCK);
    }
    return c;
}

bool runs_under_emulator(pid_t pid, const std::string& program)
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    auto real = std::filesystem::canonical(program, ec);
    // ec holds only the outcome of canonical(), which overwrites the earlier one. A failed
    // read_symlink shows as an empty path instead.
    return !ec && !exe.empty() && exe != real;
}

std::string program_error_text(int error)
{
    auto r = run({ERROR_TEXT_PATH, std::to_string(error)});
    return r.exited(0) ? r.out : "(no text for error " + std::to_string(error) + ")";
}

// Takes a raw wait status: exit code 3 arrives as 3 << 8 = 768. A negative status stands for
// "none" and matches no code.
bool RunResult::exited(int code) const
{
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

RunResult run(const std::vector<std::string>& argv, std::string_view input,
              Clock::duration timeout)
{
    RunResult r;
    auto c = spawn(argv);
    if (!c)
        return r;
    // One deadline covers both drain() and wait(). When it passes, r.status keeps its initial
    // value, the partial output is still returned, and the Child's destructor kills the process.
    auto deadline = Clock::now() + timeout;
    // Feed input from a thread so that a child that writes a lot before
    // reading everything cannot deadlock against us.
    std::thread feeder([&] {
        // This thread uses only the stdin descriptor and drain() only the other two, so they need
        // no lock. Closing it gives the child its end of file.
        c->write_stdin(input);
        c->close_stdin();
    });
    c->drain(deadline - Clock::now());
    feeder.join();
    if (auto st = c->wait(deadline - Clock::now()))
        r.status = *st;
    r.out = c->out();
    r.err = c->err();
    return r;
}

// pred is tested before the clock, so it runs at least once even with a zero timeout, and once
// more after the last sleep.
bool wait_until(const std::function<bool()>& pred, Clock::duration timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
}

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kox-test-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl itself with the name it created.
    if (!mkdtemp(tmpl.data()))
        abort();
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const
{
    return path_ + "/" + std::string(name);
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// open() applies the umask and ignores mode for an existing file, so fchmod sets it afterwards:
// 0666 under umask 022 is created as 0644 and ends as 0666.
bool write_file(const std::string& path, std::string_view data, mode_t mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = true;
    while (!data.empty() && ok) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            data.remove_prefix(static_cast<size_t>(n));
    }
    ::fchmod(fd, mode);
    ::close(fd);
    return ok;
}

// Takes raw wait statuses: 256 gives "exit 1" and 9 gives "signal 9".
std::string describe_status(int status)
{
    if (status < 0)
        return "no status (timed out)";
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "raw status " + std::to_string(status);
}

}  // namespace testsupport
