// One Service record per service name that has been started and not yet
// collected by gc. service_list runs newest first; every lookup returns the
// first match. A record and its name are one heap block.
//
// Who writes what: the life of a record (its state and the facts of its
// latest run process that the status line shows, its back-off and its
// readiness) changes only through the life table (life.h); whether it is
// wanted (started by hand, and the count of links that need it) only
// through want.h; its need chains only through need_links.h; a record that
// an upgrade carries over or that is adopted from an earlier supervisor is
// rebuilt whole (record_restore.h).
//
// Everything a record holds is a plain field, its settings included, so
// that the whole state of the supervisor is in service_list.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "intrusive_list.h"
#include "protocol/life.h"
#include "protocol/service_files.h"

struct NeedLink;

struct Service {
    Service* next_record;
    Service** back_link;

    // Its life (life.h).
    Life life;
    pid_t pid;               // the latest run process
    time_t start_time;
    bool sigterm_sent;       // SIGTERM delivered to the latest run process
    time_t sigterm_time;
    int exit_status;         // raw wait status, once it has been reaped
    time_t exit_time;
    pid_t finish_pid;        // 0 when no finish process runs
    bool restart_requested;  // start again once the run (and its finish) ended
    // The latest run process is not our child but a leftover of an earlier
    // supervisor, watched until it ends (adoption.h); start_ticks tells it
    // from a later process that gets its pid.
    bool adopted;
    uint64_t start_ticks;    // its start, in clock ticks after boot

    // Whether it is wanted (want.h).
    bool manual;             // started by hand
    int needed_by_count;     // links on needed_by: the services that need it

    // Kept running (respawn.h): the directory's respawn file as read at the
    // latest start, and where the record stands in its back-off.
    bool respawn;
    RespawnLimits limits;
    int quick_deaths;        // in a row, counted as each run ends
    int restarts;            // automatic starts since the last start by name
    int64_t run_started_ms;  // monotonic, the latest run process's start
    int64_t restart_at_ms;   // monotonic, while waiting
    time_t restart_at;       // the same moment on the wall clock
    bool links_kept;         // ended, its need links kept for the next run

    // Readiness (readiness.h): the directory's notification-fd as read at
    // the latest start (0: none), our end of the pipe while the run process
    // may still report (-1 otherwise), and whether it has.
    int notify_fd;
    int ready_pipe;
    bool ready;

    // Heads of this record's links, newest first (need_links.h), so the
    // status file and un_need only walk the links of the records involved.
    NeedLink* needs;         // links whose service is this record
    NeedLink* needed_by;     // links whose dependency is this record

    // Its logger (service_logger.h), when its directory has log/run: the
    // pipe from its run and finish processes to the logger, both ends held
    // here (close-on-exec) from its first start until gc collects it, -1
    // when it has none; the logger process, 0 while none runs; when the
    // latest one was started or tried (monotonic ms).
    int log_read_fd;
    int log_write_fd;
    pid_t logger_pid;
    int64_t logger_started_ms;

    char dir_name[];         // the name as first started, NUL-terminated
};

using ServiceList = IntrusiveList<Service, &Service::next_record, &Service::back_link>;

extern Service* service_list;

Service* lookup_service(const char* name);
// Skips records whose run process has been reaped: the system hands process
// ids out again, and a new child must never be taken for an old record.
// Adopted run processes are no children of ours, so they are skipped too.
Service* service_by_pid(pid_t pid);
Service* service_by_finish_pid(pid_t pid);
Service* service_by_logger_pid(pid_t pid);

// A zeroed record holding a copy of name, not yet on service_list; null when
// the heap is exhausted. Lets a caller allocate before it forks. It has no
// run process yet, so its life starts out ended: a start applies to it.
Service* allocate_service(const char* name);
// Puts an allocated record at the head of service_list.
void link_service(Service* s);
// Unlinks the record and frees it; need links are not looked at.
void destroy_service(Service* s);
