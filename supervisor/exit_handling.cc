/*
 * Finds out what a reaped pid was to the supervisor (run process, finish process or logger), logs
 * how it ended and passes the end on to the record's events or to the logger code. The log line
 * goes out first, so it precedes whatever the handling logs.
 */
#include "exit_handling.h"

#include <sys/wait.h>

#include "life.h"
#include "log_sink.h"
#include "service_logger.h"
#include "service_table.h"

namespace {

// what is "process", "finish process" or "logger process". A stopped or
// continued status is never asked for and gets no line.
void log_end(const char* name, const char* what, pid_t pid, int status)
{
    if (WIFEXITED(status))
        log_line(LOG_NOTICE, "%s: %s %d exited with status %d\n", name, what, pid,
                 WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        log_line(LOG_NOTICE, "%s: %s %d was terminated by signal %d%s\n", name, what, pid,
                 WTERMSIG(status), WCOREDUMP(status) ? " (core dumped)" : "");
}

}  // namespace

void reap_child(pid_t pid, int status)
{
    if (Service* s = service_by_pid(pid)) {
        log_end(s->dir_name, "process", pid, status);
        apply_event(s, Event::run_exit, status);
    } else if (Service* f = service_by_finish_pid(pid)) {
        log_end(f->dir_name, "finish process", pid, status);
        apply_event(f, Event::finish_exit, status);
    } else if (const char* name = logger_name(pid)) {
        log_end(name, "logger process", pid, status);
        logger_ended(pid);
    } else {
        // The raw status is printed undecoded: on Linux 256 is an exit with status 1, and 9 is
        // death by signal 9.
        log_line(LOG_NOTICE, "unknown child exited (pid %d status %d)\n", pid, status);
    }
}
