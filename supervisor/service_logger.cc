/*
 * Runs a logger process beside a service and keeps the pipe between them open when either ends.
 * connect_logger makes the pipe and starts the first logger; logger_ended and start_due_loggers
 * replace one that ended, spacing the starts by logger_started_ms. A log_write_fd of 0 or more
 * marks a record as logged, and a logger_pid of 0 then means that a start is pending.
 * release_logger moves a running logger to the leaving list, where logger_name and logger_ended
 * still find it.
 */
#include "service_logger.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "intrusive_list.h"
#include "log_sink.h"
#include "service_table.h"

namespace {

// A logger whose record gc has collected: it reads the rest of its pipe and
// exits; until then its pid and the service's name are kept, so that its
// end is logged like any other. One heap block with the name.
struct LeavingLogger {
    LeavingLogger* next;
    LeavingLogger** back;
    pid_t pid;
    char name[];
};

using LeavingList = IntrusiveList<LeavingLogger, &LeavingLogger::next, &LeavingLogger::back>;

LeavingLogger* leaving = nullptr;

LeavingLogger* leaving_by_pid(pid_t pid)
{
    for (LeavingLogger* l = leaving; l; l = l->next)
        if (l->pid == pid)
            return l;
    return nullptr;
}

// A name that passed stat() is shorter than PATH_MAX, so these fit; one
// that does not is a file that does not exist.
struct LogPath {
    char text[PATH_MAX + sizeof "/log/stderr"];

    bool build(const char* name, const char* file)
    {
        int n = snprintf(text, sizeof text, "%s/log/%s", name, file);
        return n >= 0 && static_cast<size_t>(n) < sizeof text;
    }
};

bool has_log_run(const Service* s)
{
    LogPath run;
    return run.build(s->dir_name, "run") && check_access(run.text, X_OK) == 0;
}

void start_logger(Service* s)
{
    // Stamped before the spawn, so a failed try also waits its full second; logger_pid then stays
    // 0, which keeps the record waiting.
    s->logger_started_ms = monotonic_ms();
    pid_t pid = spawn_logger(s->dir_name, s->log_read_fd);
    if (pid < 0) {
        log_failure(LOG_NOTICE, s->dir_name);
        return;
    }
    log_line(LOG_INFO, "%s: started logger pid %d\n", s->dir_name, pid);
    s->logger_pid = pid;
}

int64_t logger_due_ms(const Service* s)
{
    return s->logger_started_ms + logger_restart_ms;
}

bool logger_waiting(const Service* s)
{
    return logged(s) && s->logger_pid == 0;
}

void remember_leaving(const Service* s)
{
    size_t length = strlen(s->dir_name);
    auto* l = static_cast<LeavingLogger*>(allocate_block(sizeof(LeavingLogger) + length + 1));
    if (!l)
        return;   // its end is then logged as an unknown child's
    l->pid = s->logger_pid;
    memcpy(l->name, s->dir_name, length + 1);
    LeavingList::push_front(leaving, l);
}

}  // namespace

bool logged(const Service* s)
{
    return s->log_write_fd >= 0;
}

bool connect_logger(Service* s)
{
    // A record that has its pipe keeps it, whatever has since become of log/run.
    if (logged(s) || !has_log_run(s))
        return true;
    int fds[2];
    if (!open_log_pipe(fds)) {
        log_failure(LOG_NOTICE, s->dir_name);
        return false;
    }
    s->log_read_fd = fds[0];
    s->log_write_fd = fds[1];
    // A logger that cannot be spawned does not fail the service's start: the pipe exists, and
    // start_due_loggers tries again.
    start_logger(s);
    return true;
}

ChildOutput child_output(const Service* s)
{
    ChildOutput output;
    if (!logged(s))
        return output;
    output.pipe = s->log_write_fd;
    LogPath marker;
    output.with_err = marker.build(s->dir_name, "stderr") && check_access(marker.text, F_OK) == 0;
    return output;
}

const char* logger_name(pid_t pid)
{
    if (const Service* s = service_by_logger_pid(pid))
        return s->dir_name;
    if (const LeavingLogger* l = leaving_by_pid(pid))
        return l->name;
    return nullptr;
}

void logger_ended(pid_t pid)
{
    if (Service* s = service_by_logger_pid(pid)) {
        s->logger_pid = 0;
        // Started at 5000 ms and ended at 5300, it is left to start_due_loggers, due at 6000;
        // ended at 7500, it is started again here.
        if (monotonic_ms() >= logger_due_ms(s))
            start_logger(s);
        return;
    }
    if (LeavingLogger* l = leaving_by_pid(pid)) {
        LeavingList::unlink(l);
        free_block(l);
    }
}

int64_t start_due_loggers()
{
    int64_t next = -1;
    int64_t now = monotonic_ms();
    for (Service* s = service_list; s; s = s->next_record) {
        if (!logger_waiting(s))
            continue;
        if (logger_due_ms(s) <= now)
            start_logger(s);
        // A start that failed tries again a second later.
        if (logger_waiting(s) && (next < 0 || logger_due_ms(s) < next))
            next = logger_due_ms(s);
    }
    return next;
}

void release_logger(Service* s)
{
    if (!logged(s))
        return;
    // Has to come before the closes, since the new logger is given log_read_fd.
    if (s->logger_pid == 0)
        start_logger(s);
    close_descriptor(s->log_read_fd);
    close_descriptor(s->log_write_fd);
    // From here logged() is false, so a second release does nothing.
    s->log_read_fd = -1;
    s->log_write_fd = -1;
    if (s->logger_pid > 0)
        remember_leaving(s);
    // The record no longer matches this pid, so the logger's end is looked up on the leaving list.
    s->logger_pid = 0;
}

void visit_leaving_loggers(void (*visit)(void* context, pid_t pid, const char* name), void* context)
{
    // The next pointer is read after the call, so visit must not unlink or free the entry it is
    // shown.
    for (const LeavingLogger* l = leaving; l; l = l->next)
        visit(context, l->pid, l->name);
}

// Each call adds at the head, so a list saved newest first has to be added from its last entry to
// its first to keep its order.
bool add_leaving_logger(pid_t pid, const char* name)
{
    size_t length = strlen(name);
    auto* l = static_cast<LeavingLogger*>(allocate_block(sizeof(LeavingLogger) + length + 1));
    if (!l)
        return false;
    l->pid = pid;
    memcpy(l->name, name, length + 1);
    LeavingList::push_front(leaving, l);
    return true;
}

void forget_leaving_loggers()
{
    while (LeavingLogger* l = leaving) {
        LeavingList::unlink(l);
        free_block(l);
    }
}
