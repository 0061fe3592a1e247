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

// Everything the child needs, prepared by the parent before the fork, so
// the child only makes system calls (and perror on a failure) before exec.
struct ChildPlan {
    const char* name;
    const char* program;
    char log_path[8192];
    char err_path[8192];
    char this_entry[sizeof "THIS=" + 8192];
    char** envp;
};

// The supervisor never changes its own environment, so the children's one
// is built once: every inherited entry but THIS, then a slot for THIS that
// each start fills in.
struct ChildEnvironment {
    char** entries = nullptr;
    size_t this_slot = 0;
};

bool prepare_environment(ChildEnvironment& env)
{
    if (env.entries)
        return true;
    size_t count = 0;
    while (environ[count])
        ++count;
    env.entries = static_cast<char**>(malloc((count + 2) * sizeof *env.entries));
    if (!env.entries)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (strncmp(environ[i], "THIS=", 5) != 0)
            env.entries[env.this_slot++] = environ[i];
    env.entries[env.this_slot + 1] = nullptr;
    return true;
}

ChildEnvironment child_environment;

bool build_log_path(char (&log_path)[8192], const char* name, const char* suffix)
{
    int n = snprintf(log_path, sizeof log_path, "%s/%s%s", log_dir, name, suffix);
    return n >= 0 && static_cast<size_t>(n) < sizeof log_path;
}

// Fills the plan; false (errno set) when the environment cannot be made.
bool plan_child(ChildPlan& plan, const char* name, const char* program)
{
    plan.name = name;
    plan.program = program;
    // A name that passed stat() is shorter than PATH_MAX, so these fit; were
    // one cut short, the empty path would make the child's open fail.
    if (!build_log_path(plan.log_path, name, ".log"))
        plan.log_path[0] = '\0';
    if (!build_log_path(plan.err_path, name, ".err"))
        plan.err_path[0] = '\0';
    snprintf(plan.this_entry, sizeof plan.this_entry, "THIS=%s", name);
    if (!prepare_environment(child_environment))
        return false;
    child_environment.entries[child_environment.this_slot] = plan.this_entry;
    plan.envp = child_environment.entries;
    return true;
}

// Called right after closing fd, with every lower descriptor open, so the
// lowest free descriptor the open takes is fd itself.
bool open_as(int fd, const char* path, int flags)
{
    return open(path, flags, 0644) == fd;
}

// Runs in the child between fork and execve; never returns. The
// supervisor is single-threaded, so the child may use stdio: perror writes
// to the supervisor's standard error, which is unbuffered.
[[noreturn]] void run_child(const ChildPlan& plan)
{
    if (chdir(plan.name) < 0) {
        perror(plan.name);
        _exit(1);
    }
    close(0);
    if (!open_as(0, "/dev/null", O_RDONLY)) {
        perror("/dev/null");
        _exit(1);
    }
    close(1);
    if (!open_as(1, plan.log_path, O_WRONLY | O_CREAT | O_APPEND)) {
        perror(plan.log_path);
        _exit(1);
    }
    close(2);
    if (!open_as(2, plan.err_path, O_WRONLY | O_CREAT | O_APPEND | O_SYNC))
        _exit(1);

    // The supervisor catches the wake signals and keeps them blocked outside
    // sigsuspend, and ignores SIGPIPE; the program must start with all of
    // them at their default action (an ignored one would survive exec) and
    // the wake signals unblocked (the signal command's SIGHUP included). A
    // signal sent to this child before now is pending: the supervisor's
    // handler, which exec would only reset afterwards, must not swallow it.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int number : wake_signals)
        sigaction(number, &default_action, nullptr);
    sigaction(SIGPIPE, &default_action, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    char* const argv[] = {const_cast<char*>(plan.program), nullptr};
    execve(plan.program, argv, plan.envp);
    _exit(1);
}

// fork, not vfork: the child's set-up may block for a long time (a log
// file on a spun-down disk, a FIFO, a hung network mount) and the parent
// must go on reaping, reading commands and writing the status meanwhile.
// The supervisor is small, so copying its page tables costs little.
pid_t start_child(const char* name, const char* program)
{
    ChildPlan plan;
    if (!plan_child(plan, name, program))
        return -1;
    pid_t pid = fork();
    if (pid == 0)
        run_child(plan);
    return pid;
}

}  // namespace

Service* launch_run(const char* name)
{
    Service* s = lookup_service(name);
    if (s && !applies(s, Event::start))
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

    pid_t pid = start_child(name, "run");
    if (pid < 0) {
        log_failure(LOG_NOTICE, name);
        free(fresh);
        return s;
    }

    log_line(LOG_INFO, "%s: started pid %d\n", name, pid);
    if (!s) {
        link_service(fresh);
        s = fresh;
    }
    record_start(s, pid, time(nullptr));
    return s;
}

bool launch_finish(Service* s)
{
    ProgramPath finish_path;
    if (!finish_path.build(s->dir_name, "finish") || access(finish_path.text, X_OK) < 0)
        return false;

    pid_t pid = start_child(s->dir_name, "finish");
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
    if (kill(s->pid, number) < 0) {
        perror("kill");
        return;
    }
    if (number == SIGTERM)
        record_sigterm(s, time(nullptr));
}
