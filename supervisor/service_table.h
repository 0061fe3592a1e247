// One Service record per service name that has been started and not yet
// collected by gc. service_list runs newest first; every lookup returns the
// first match. A record and its name are one heap block.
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
    bool manual;             // started by hand
    bool restart_requested;
    bool stopping;           // SIGTERM delivered to the current run process
    time_t stop_time;
    bool exited;             // the current run process has been reaped
    int exit_status;         // raw wait status
    time_t exit_time;
    pid_t finish_pid;        // 0 when no finish process runs
    // Heads of this record's links, each chain in need_list order, so the
    // status file and un_need never walk the whole need_list.
    NeedLink* needs;         // links whose service is this record
    NeedLink* needed_by;     // links whose dependency is this record
    char dir_name[];         // the name as first started, NUL-terminated
};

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
// allocate_service followed by link_service; null when allocation failed.
Service* create_service(const char* name);
// Records a new run process in a record: pid and start time set, the exit
// and stop fields of the previous one cleared; the rest is kept.
void record_start(Service* s, pid_t pid, time_t when);
// Unlinks the record and frees it; need links are not looked at.
void destroy_service(Service* s);
