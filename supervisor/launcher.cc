#include "launcher.h"

#include <sys/stat.h>
#include <signal.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <errno.h>
#include <time.h>

#include "kx_master.h"
#include "log_sink.h"
#include "paths.h"
#include "service_table.h"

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

// Called right after closing fd, with every lower descriptor open, so the
// lowest free descriptor the open takes is fd itself.
bool open_as(int fd, const char* path, int flags)
{
    return open(path, flags, 0644) == fd;
}

bool build_log_path(char (&log_path)[8192], const char* name, const char* suffix)
{
    int n = snprintf(log_path, sizeof log_path, "%s/%s%s", log_dir, name, suffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof log_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Runs in the child between fork and execl; never returns.
[[noreturn]] void run_child(const char* name, const char* program)
{
    char log_path[8192];

    if (chdir(name) < 0) {
        perror(name);
        _exit(1);
    }
    setenv("THIS", name, 1);

    close(0);
    if (!open_as(0, "/dev/null", O_RDONLY)) {
        perror("/dev/null");
        _exit(1);
    }
    close(1);
    if (!build_log_path(log_path, name, ".log")
        || !open_as(1, log_path, O_WRONLY | O_CREAT | O_APPEND)) {
        perror(log_path);
        _exit(1);
    }
    close(2);
    if (!build_log_path(log_path, name, ".err")
        || !open_as(2, log_path, O_WRONLY | O_CREAT | O_APPEND | O_SYNC))
        _exit(1);

    // The supervisor keeps SIGCHLD, SIGIO and SIGHUP blocked outside
    // sigsuspend; the program must receive them (the signal command's
    // SIGHUP included), so it starts with the mask found at start-up. A
    // signal sent to this child before now is pending: the supervisor's
    // handler, which exec would only reset afterwards, must not swallow it.
    constexpr int wake_signals[] = {SIGCHLD, SIGIO, SIGHUP};
    for (int number : wake_signals)
        signal(number, SIG_DFL);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    execl(program, program, static_cast<char*>(nullptr));
    _exit(1);
}

}  // namespace

Service* launch_run(const char* name)
{
    Service* s = lookup_service(name);
    if (s && !s->exited)
        return s;

    struct stat st;
    if (stat(name, &st) < 0) {
        perror(name);
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode))
        return nullptr;
    ProgramPath run_path;
    if (!run_path.build(name, "run") || access(run_path.text, X_OK) < 0) {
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

    pid_t pid = fork();
    if (pid == 0)
        run_child(name, "run");
    if (pid < 0) {
        log_failure(LOG_NOTICE, name);
        free(fresh);
        return s;
    }

    log_line(LOG_INFO, "%s: started pid %d\n", name, pid);
    if (s) {
        s->exited = false;
        s->exit_status = 0;
        s->exit_time = 0;
        s->stopping = false;
        s->stop_time = 0;
    } else {
        link_service(fresh);
        s = fresh;
    }
    s->pid = pid;
    s->start_time = time(nullptr);
    return s;
}

bool launch_finish(Service* s)
{
    ProgramPath finish_path;
    if (!finish_path.build(s->dir_name, "finish") || access(finish_path.text, X_OK) < 0)
        return false;

    pid_t pid = fork();
    if (pid == 0)
        run_child(s->dir_name, "finish");
    if (pid < 0) {
        log_failure(LOG_NOTICE, s->dir_name);
        return false;
    }
    log_line(LOG_INFO, "%s: started finish process %d\n", s->dir_name, pid);
    s->finish_pid = pid;
    return true;
}

void send_signal(Service* s, int number)
{
    // kill(0, ...) or kill(-1, ...) would hit a whole group: only a known,
    // unreaped pid is ever signalled.
    if (s->exited || s->pid <= 0)
        return;
    log_line(LOG_INFO, "%s: sending signal %d to pid %d\n", s->dir_name, number, s->pid);
    if (kill(s->pid, number) < 0) {
        perror("kill");
        return;
    }
    if (number == SIGTERM) {
        s->stopping = true;
        s->stop_time = time(nullptr);
    }
}
