#include "launcher.h"

#include <sys/stat.h>
#include <signal.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <errno.h>

#include "log_sink.h"
#include "service_table.h"
#include "system.h"

namespace {

// A name that passed stat() is shorter than PATH_MAX, so its program paths
// fit; anything longer fails the way the system would fail it.
struct ProgramPath {
    char text[PATH_MAX + sizeof "/finish"];

    bool build(const char* name, const char* program)
    {
        int n = snprintf(text, sizeof text, "%s/%s", name, program);
        if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
            errno = ENAMETOOLONG;
            return false;
        }
        return true;
    }
};

}  // namespace

Service* launch_run(const char* name)
{
    Service* s = lookup_service(name);
    if (s && !applies(s, Event::start))
        return s;

    struct stat st;
    if (file_status(name, &st) < 0) {
        perror(name);
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode))
        return nullptr;
    ProgramPath run_path;
    if (!run_path.build(name, "run") || check_access(run_path.text, X_OK) < 0) {
        perror(run_path.text);
        return nullptr;
    }

    // Allocated before the fork so that an exhausted heap never leaves a
    // running child without a record.
    Service* fresh = nullptr;
    if (!s) {
        fresh = allocate_service(name);
        if (!fresh) {
            log_failure(LOG_NOTICE, name);
            return nullptr;
        }
    }

    pid_t pid = spawn_program(name, "run");
    if (pid < 0) {
        log_failure(LOG_NOTICE, name);
        release(fresh);
        return s;
    }

    log_line(LOG_INFO, "%s: started pid %d\n", name, pid);
    if (!s) {
        link_service(fresh);
        s = fresh;
    }
    record_start(s, pid, current_time());
    return s;
}

bool launch_finish(Service* s)
{
    ProgramPath finish_path;
    if (!finish_path.build(s->dir_name, "finish") || check_access(finish_path.text, X_OK) < 0)
        return false;

    pid_t pid = spawn_program(s->dir_name, "finish");
    if (pid < 0) {
        log_failure(LOG_NOTICE, s->dir_name);
        return false;
    }
    log_line(LOG_INFO, "%s: started finish process %d\n", s->dir_name, pid);
    record_finish_start(s, pid);
    return true;
}

void send_signal(Service* s, int number)
{
    // kill(0, ...) or kill(-1, ...) would hit a whole group: only a known,
    // unreaped pid is ever signalled.
    if (!applies(s, number == SIGTERM ? Event::sigterm : Event::signal) || s->pid <= 0)
        return;
    log_line(LOG_INFO, "%s: sending signal %d to pid %d\n", s->dir_name, number, s->pid);
    if (send_kill(s->pid, number) < 0) {
        perror("kill");
        return;
    }
    if (number == SIGTERM)
        record_sigterm(s, current_time());
}
