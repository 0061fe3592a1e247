#include "exit_handling.h"

#include <sys/wait.h>

#include "launcher.h"
#include "log_sink.h"
#include "need_links.h"
#include "service_table.h"
#include "system.h"

namespace {

// what is "process" or "finish process". A stopped or continued status is
// never asked for and gets no line.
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
        record_run_exit(s, status, current_time());
        un_need(s);
        if (!launch_finish(s))
            restart_if_requested(s);
    } else if (Service* f = service_by_finish_pid(pid)) {
        log_end(f->dir_name, "finish process", pid, status);
        record_finish_exit(f);
        // A finish process that outlived its run (the service was started
        // again meanwhile) leaves a running record: a restart requested for
        // the new run process waits for that one's end.
        if (life_of(f) == Life::ended)
            restart_if_requested(f);
    } else {
        log_line(LOG_NOTICE, "unknown child exited (pid %d status %d)\n", pid, status);
    }
}

void restart_if_requested(Service* s)
{
    if (!take_restart_request(s))
        return;
    log_line(LOG_INFO, "%s: restart requested\n", s->dir_name);
    launch_run(s->dir_name);
}
