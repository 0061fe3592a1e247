// One Service record per service name that has been started and not yet
// collected by gc. service_list runs newest first; every lookup returns the
// first match. A record and its name are one heap block.
//
// The life of a record. A record is made by the first start of its name
// and lives until gc collects it. Its state is that of its latest run
// process, with the finish program of an ended run as one more step:
//
//   running    the run process has been started and not yet reaped
//   stopping   running, and SIGTERM has been sent to it
//   ended      the run process has been reaped; no finish process runs
//   finishing  the run process has been reaped; its finish process runs
//
// "Restart pending" is a mark that the restart command puts on a running
// record; the exit handling acts on it once the record has ended (after
// its finish process, if one was started). "Collected" is the end: gc
// frees the record. A finish process that outlives its run (the service
// was started again meanwhile) is only reaped; the record stays running.
//
// life_table says what each event makes of a record in each state; the
// commands, the launcher and the exit handling ask it whether an event
// applies, and change the flags only through the named transitions below.
#pragma once

#include <sys/types.h>
#include <time.h>

struct NeedLink;

struct Service {
    Service* next_record;
    Service** back_link;
    pid_t pid;
    time_t start_time;
    int needed;              // links whose dependency is this record
    bool manual;             // started by hand (set by start, cleared by stop)
    bool restart_requested;
    bool stopping;           // SIGTERM delivered to the current run process
    time_t stop_time;
    bool exited;             // the current run process has been reaped
    int exit_status;         // raw wait status
    time_t exit_time;
    pid_t finish_pid;        // 0 when no finish process runs
    // Heads of this record's links, newest first, so the status file and
    // un_need only walk the links of the records involved.
    NeedLink* needs;         // links whose service is this record
    NeedLink* needed_by;     // links whose dependency is this record
    char dir_name[];         // the name as first started, NUL-terminated
};

enum class Life : unsigned char { running, stopping, ended, finishing };

enum class Event : unsigned char {
    start,          // start command, need of a dependency, restart
    signal,         // signal command with a number other than SIGTERM
    sigterm,        // stop, restart, signal 15, a dependency nothing needs
    restart,        // restart command: mark, then SIGTERM
    run_exit,       // the run process was reaped
    finish_start,   // its finish program was started
    finish_exit,    // a finish process was reaped
    collect,        // gc (which also asks that no link names the record)
};

// What an event makes of a record: its next state, or ignored (the event
// does not apply and changes nothing).
enum class Step : unsigned char { running, stopping, ended, finishing, collected, ignored };

inline constexpr int life_states = 4;
inline constexpr int life_events = 8;

// Rows: the state now (Life); columns: the event (Event); entry: the state
// afterwards, or "no" when the event does not apply. A start that does not
// apply still lets the start command mark the record as started by hand.
namespace life_steps {
inline constexpr Step run = Step::running, stop = Step::stopping, end = Step::ended,
                      fin = Step::finishing, gone = Step::collected, no = Step::ignored;

inline constexpr Step table[life_states][life_events] = {
    // start signal sigterm restart run_exit finish_start finish_exit collect
    {no,     run,   stop,   stop,   end,     no,          run,        no},     // running
    {no,     stop,  stop,   stop,   end,     no,          stop,       no},     // stopping
    {run,    no,    no,     no,     no,      fin,         no,         gone},   // ended
    {run,    no,    no,     no,     no,      fin,         end,        gone},   // finishing
};
}  // namespace life_steps

inline constexpr auto& life_table = life_steps::table;

Life life_of(const Service* s);

// True when the event applies to the record in its present state.
bool applies(const Service* s, Event event);

extern Service* service_list;

Service* lookup_service(const char* name);
// Skips records whose run process has been reaped: the system hands process
// ids out again, and a new child must never be taken for an old record.
Service* service_by_pid(pid_t pid);
Service* service_by_finish_pid(pid_t pid);

// A zeroed record holding a copy of name, not yet on service_list; null when
// the heap is exhausted. Lets a caller allocate before it forks.
Service* allocate_service(const char* name);
// Puts an allocated record at the head of service_list.
void link_service(Service* s);
// Unlinks the record and frees it (collected); need links are not looked at.
void destroy_service(Service* s);

// The named transitions: the only code that changes a record's life.
//
// -> running: a new run process; the exit and stop fields of the previous
// one are cleared, the rest (manual, links, a pending restart, a finish
// process still running) is kept.
void record_start(Service* s, pid_t pid, time_t when);
// running/stopping -> stopping: SIGTERM was delivered at that time.
void record_sigterm(Service* s, time_t when);
// running/stopping -> ended: the run process was reaped with that status.
void record_run_exit(Service* s, int status, time_t when);
// ended -> finishing: its finish process runs (a second one replaces the
// first, which is then reaped as an unknown child).
void record_finish_start(Service* s, pid_t pid);
// finishing -> ended (or a running record forgets an old finish process).
void record_finish_exit(Service* s);
// The restart mark: put on by the restart command, taken off (once) by the
// exit handling, which then starts the service again.
void request_restart(Service* s);
bool take_restart_request(Service* s);
