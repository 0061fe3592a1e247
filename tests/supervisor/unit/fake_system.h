// The system-call seam for the supervisor's unit tests and its fuzz target:
// fakes of the calls in system.h (spawn a program, send a signal, the clock,
// the file checks, the heap), linked in place of system.cc and spawn.cc,
// under the real life table, launcher, want rule, need links, commands and
// exit handling. The log sink is the real one, pointed at a stream that
// feeds the same journal, so what they do lands in one journal, in order.
// No GoogleTest here: the fuzz target links this file alone.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service_table.h"

namespace fake {

// "start NAME" (a run program was spawned; "start NAME fd=N" when it got
// a readiness pipe as descriptor N), "finish NAME" (a finish program was
// spawned), "signal NAME N" (kill delivered a signal), and every log line
// exactly as formatted, newline included. A program of a logged service
// writes into its pipe: "start NAME >pipe N" (" 2>&1" when its standard
// error goes there too); "logger NAME <pipe N" (a logger was spawned on the
// read end N), "pipe N M" (a log pipe was made: read end N, write end M),
// "close N" (a descriptor was closed).
extern std::vector<std::string> journal;
// These names are no directory (stat fails with ENOENT): launch_run fails.
extern std::set<std::string> cannot_start;
// These services have an executable finish program.
extern std::set<std::string> has_finish;
// These services have an executable log/run; of those, the ones in
// logs_stderr have log/stderr too.
extern std::set<std::string> has_logger;
extern std::set<std::string> logs_stderr;
// When set, also the names it is true for have an executable log/run.
extern bool (*has_logger_rule)(std::string_view name);
// The next process id spawn_program hands out; what the clocks say (the
// monotonic one in milliseconds). advance() moves both.
extern pid_t next_pid;
extern time_t now;
extern int64_t now_ms;
// How far each spawn moves the monotonic clock on (a fork that takes its
// time on a loaded box).
extern int64_t spawn_ms;
void advance(int64_t ms);
// The files of service directories, by path ("web/respawn"); a path that is
// not here does not exist.
extern std::map<std::string, std::string> service_files;
// Readiness pipes: our read ends that are open, what each has for us to
// read (a closed writer after it when eof is set), and the descriptor each
// child got its write end as ("web 5").
struct FakePipe {
    std::string data;
    bool writer_closed = false;
};
extern std::map<int, FakePipe> ready_pipes;
// open_ready_pipe fails (EMFILE) while this is set.
extern bool pipes_fail;
// The next descriptor open_log_pipe hands out; it fails with pipe_error
// when that is not zero.
extern int next_fd;
extern int pipe_error;
// spawn_program fails (a failed fork, EAGAIN) for this program, "run" or
// "finish", and spawn_logger for "logger"; kill fails with kill_error when that is not zero.
extern std::string failing_spawn;
extern int kill_error;
// How many allocations succeed from now on; -1: all of them.
extern long allocations_left;
// Processes that are no children of ours (adopted ones), by pid, with the
// clock ticks after boot at which they started: still_running asks here.
extern std::map<pid_t, uint64_t> foreign_processes;

// The journal without log lines, or only the log lines.
std::vector<std::string> actions();
std::vector<std::string> log_lines();

// Frees every link and record, empties the journal, resets the settings
// and points the log sink at the journal.
void reset_world();

// A new record at the head of service_list, as the launcher makes one.
Service* new_record(const char* name);

}  // namespace fake
