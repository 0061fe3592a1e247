// Fixture for the end-to-end tests of kx.master: a fresh root with the
// service directory, the control FIFO and the log directory; the real test
// binary started in a process group of its own; helpers to write commands,
// follow its log (standard error) and read the status file.
#pragma once

#include "child.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kxe2e {

using namespace testsupport;

// Fixed by the build: the test copy of the supervisor, its root, the probe.
std::string master_path();
std::string root();
std::string probe_path();
std::string rootpath(std::string_view rel);   // root() + "/" + rel

// Shell bodies for run and finish programs.
inline constexpr std::string_view kSleep = "exec sleep 1000\n";
// Waits in its service directory until the file "gate" appears.
inline constexpr std::string_view kWaitGate =
    "while [ ! -e gate ]; do sleep 0.01; done\n";

// Full path of a program found on PATH, "" when there is none.
std::string find_program(const std::string& name);
// State and signal masks of a process from /proc, for failure messages.
std::string describe_process(pid_t pid);

// Status file, one entry per line, fields split at ':' (names in these tests
// contain no ':').
using StatusLine = std::vector<std::string>;
std::vector<StatusLine> parse_status(const std::string& text);
// Pids and times replaced by P and T, so that lines compare exactly.
std::string mask_status(const std::string& text);
// Log text with pids replaced by P.
std::string mask_log(const std::string& text);
// True when the text is a sequence of complete, well-formed status lines.
bool well_formed_status(const std::string& text, std::string* why);

// A writer that keeps the FIFO open across several writes.
class FifoWriter {
public:
    explicit FifoWriter(const std::string& path);
    ~FifoWriter();
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;
    bool ok() const { return fd_ >= 0; }
    bool write(std::string_view bytes);
    void close();

private:
    int fd_ = -1;
};

// Sees the supervisor's passes: every pass ends by renaming the new status
// file to kx.status. Events are counted from the moment of construction.
class PassWatch {
public:
    PassWatch();
    ~PassWatch();
    PassWatch(const PassWatch&) = delete;
    PassWatch& operator=(const PassWatch&) = delete;
    // Reads what has arrived; true once a rename to kx.status has been seen.
    bool seen();

private:
    int fd_ = -1;
    bool seen_ = false;
};

class KxMaster : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Service directory run.d/<name> with a run program (and a finish
    // program when finish_body is given), both /bin/sh scripts.
    void add_service(const std::string& name, std::string_view run_body,
                     std::optional<std::string_view> finish_body = std::nullopt);
    // A service whose run (and finish) program is the probe, reporting into
    // out/<name>.run and out/<name>.finish; the run program pauses if asked.
    void add_probe_service(const std::string& name, bool run_pauses, bool with_finish);
    std::string service_dir(std::string_view name) const { return rootpath("run.d/" + std::string(name)); }
    std::string out_dir() const { return rootpath("out"); }

    // Starts the supervisor and waits for its "Ready." line.
    void launch(std::vector<std::string> args = {}, SpawnOptions options = {});
    // The program launch starts: the test copy of the supervisor, unless a
    // test starts a copy of it that it may remove or replace.
    std::string program = master_path();
    // Kills the supervisor alone (SIGKILL), as a crash would, and starts a
    // new one on the same root, waiting for its "Ready." line; what the old
    // one started is killed at the end of the test too.
    void replace_after_kill(std::vector<std::string> args = {});
    // Starts it without waiting (start-up failures).
    void spawn_master(std::vector<std::string> args = {}, SpawnOptions options = {},
                      std::vector<std::string> prefix = {});

    // One open-write-close of the control FIFO.
    void send(std::string_view bytes);

    // Everything the supervisor wrote on standard error so far.
    const std::string& log();
    bool wait_log(std::string_view text, Clock::duration timeout = 15s);
    bool wait_log_count(std::string_view text, size_t count, Clock::duration timeout = 15s);
    size_t count_in_log(std::string_view text);
    // Pid from the latest "<name>: started pid N" line, -1 if none.
    pid_t started_pid(const std::string& name);
    // Pid from the latest "<name>: started finish process N" line, -1 if none.
    pid_t finish_pid(const std::string& name);

    // Waits until a pass that began after the watch was made has written
    // the status file.
    bool wait_pass(PassWatch& watch, Clock::duration timeout = 15s);
    // Round trip through the FIFO: a start of a name that does not exist,
    // whose perror line proves that everything written before it has been
    // executed; then waits for a status file written after it.
    void sync();
    // The log without the lines that sync() caused.
    std::string log_without_syncs();

    std::string status() const;
    std::string masked_status() const { return mask_status(status()); }
    bool wait_status(const std::function<bool(const std::string&)>& pred,
                     Clock::duration timeout = 15s);
    bool wait_masked_status(const std::string& expected, Clock::duration timeout = 15s);
    // The status line of one service, empty when it has none.
    StatusLine status_of(const std::string& name) const;
    bool wait_exited(const std::string& name, Clock::duration timeout = 15s);
    // For failure messages: the state of every run process not yet reaped.
    std::string describe_unreaped() const;

    std::optional<Child> kx;
    int sync_count_ = 0;
    // Process groups of supervisors killed by replace_after_kill.
    std::vector<pid_t> earlier_groups_;
};

// Reads a "key=value" line from a probe report.
std::string probe_value(const std::string& report, const std::string& key);
// Waits for the report file and returns its content ("" on timeout).
std::string wait_report(const std::string& path, Clock::duration timeout = 15s);
// Resident memory of a process, in kB, from /proc/PID/smaps_rollup.
struct Footprint {
    long rss_kb = -1;
    long pss_kb = -1;
};
Footprint footprint(pid_t pid);
int count_fds(pid_t pid);

}  // namespace kxe2e
