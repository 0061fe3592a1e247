// Test support: run the real binaries as child processes and talk to them
// through pipes, with deadlines instead of sleeps.
#pragma once

#include <sys/types.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How a child's signals start out: a mask to install and dispositions to set
// to SIG_IGN before exec (they survive exec; caught ones would not).
struct SignalSetup {
    std::vector<int> blocked;
    std::vector<int> ignored;
};

struct SpawnOptions {
    bool pipe_stdin = true;    // else stdin is /dev/null
    // Put into the stdin pipe before the child starts (at most a pipe's
    // capacity): there even for a child that ends before it would read.
    std::string input;
    bool pipe_stdout = true;   // else inherited
    bool pipe_stderr = true;   // else inherited
    std::string cwd;           // empty: unchanged
    // Put the child into a process group of its own (pgid = its pid), so a
    // test can signal it and everything it started with kill(-pid, sig).
    bool new_process_group = false;
    SignalSetup signals;
    // Extra environment entries "NAME=value"; appended to the inherited ones.
    std::vector<std::string> env;
};

// One running child. Owns its pipe ends; the destructor kills (SIGKILL) and
// reaps a child that is still running so that a failing test leaves nothing.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    int stdin_fd() const { return in_; }

    // Writes everything (blocking); false on error (EPIPE included).
    bool write_stdin(std::string_view data);
    void close_stdin();
    // Closes our end of the child's standard error pipe, as a log reader
    // that went away would: the child's next write there fails with EPIPE.
    void close_stderr();

    // Reads stdout and stderr until both reach end of file or the deadline
    // passes; returns false on timeout. Output collected so far stays in
    // out()/err() either way.
    bool drain(Clock::duration timeout = 10s);
    // Reads what is available now, without blocking.
    void read_available();

    // Waits for the end of the child. Returns the raw wait status, or
    // nothing when the deadline passed first.
    std::optional<int> wait(Clock::duration timeout = 10s);
    // True while the child has not ended (does not reap a stopped child).
    bool running();
    // Waits until the child stops (WUNTRACED). False on timeout.
    bool wait_stopped(Clock::duration timeout = 10s);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    friend std::optional<Child> spawn(const std::vector<std::string>& argv,
                                      const SpawnOptions& options);

private:
    void release();
    pid_t pid_ = -1;
    bool reaped_ = false;
    int in_ = -1;
    int outfd_ = -1;
    int errfd_ = -1;
    std::string out_;
    std::string err_;
};

// Returns once the child has replaced itself with argv[0] (or failed to and
// ended with status 127), so signals sent afterwards reach the program.
std::optional<Child> spawn(const std::vector<std::string>& argv,
                           const SpawnOptions& options = {});

struct RunResult {
    int status = -1;   // raw wait status; -1 when the run timed out
    std::string out;
    std::string err;
    bool exited(int code) const;
};

// Starts argv, feeds it input, closes its stdin and collects everything.
RunResult run(const std::vector<std::string>& argv, std::string_view input = {},
              Clock::duration timeout = 20s);

// Polls pred every few milliseconds until it holds or the deadline passes.
bool wait_until(const std::function<bool()>& pred, Clock::duration timeout = 10s);

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);        // "" when missing
bool write_file(const std::string& path, std::string_view data, mode_t mode = 0644);

// True when the running process pid is not program itself but an emulator
// running it (qemu-user, with binfmt_misc): /proc/PID/exe names the
// emulator then. For the few places where the emulator, not the program,
// behaves differently.
bool runs_under_emulator(pid_t pid, const std::string& program);

// strerror(error) as the programs under test word it: they may be linked
// against another C library than the tests.
std::string program_error_text(int error);

// Describes a raw wait status for assertion messages ("exit 1", "signal 15").
std::string describe_status(int status);

}  // namespace testsupport
