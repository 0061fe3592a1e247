// Starting a run or finish program: everything is prepared in the parent,
// then fork, and the child sets up its working directory, standard streams
// and signals and executes the program.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "protocol/paths.h"
#include "system.h"
#include "wake_signals.h"

namespace {

// Room for a log file's path, and for THIS and the name.
constexpr size_t log_path_size = 8192;

// Everything the child needs, prepared by the parent before the fork, so
// the child only makes system calls (and perror on a failure) before exec.
struct ChildPlan {
    const char* name;
    const char* program;
    ChildExtras extras;
    char log_path[log_path_size];
    char err_path[log_path_size];
    char this_entry[sizeof "THIS=" + log_path_size];
    char program_path[log_path_size];   // NAME/run: what a failed exec names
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

bool build_log_path(char (&log_path)[log_path_size], const char* name, const char* suffix)
{
    int n = snprintf(log_path, sizeof log_path, "%s/%s%s", log_dir, name, suffix);
    return n >= 0 && static_cast<size_t>(n) < sizeof log_path;
}

// Fills the plan; false (errno set) when the environment cannot be made.
bool plan_child(ChildPlan& plan, const char* name, const char* program, const ChildExtras& extras)
{
    plan.name = name;
    plan.program = program;
    plan.extras = extras;
    // A name that passed stat() is shorter than PATH_MAX, so these fit; were
    // one cut short, the empty path would make the child's open fail.
    if (!build_log_path(plan.log_path, name, ".log"))
        plan.log_path[0] = '\0';
    if (!build_log_path(plan.err_path, name, ".err"))
        plan.err_path[0] = '\0';
    snprintf(plan.this_entry, sizeof plan.this_entry, "THIS=%s", name);
    snprintf(plan.program_path, sizeof plan.program_path, "%s/%s", name, program);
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

// The readiness pipe's write end as the declared descriptor, without
// close-on-exec (dup2 to the same number would keep it, so it is cleared
// by hand). Done last: the declared number may be one of the supervisor's
// own descriptors, which an earlier step could still need; the pipe's end
// and the declared number are both above 2, so the standard streams set
// up before cannot have taken either.
bool give_ready_pipe(const ChildExtras& extras)
{
    if (extras.ready_pipe < 0)
        return true;
    if (extras.ready_pipe == extras.notify_fd)
        return fcntl(extras.notify_fd, F_SETFD, 0) == 0;
    return dup2(extras.ready_pipe, extras.notify_fd) == extras.notify_fd;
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
    if (plan.extras.output.pipe >= 0) {
        // The pipe is close-on-exec; its copies made here are not.
        if (dup2(plan.extras.output.pipe, 1) < 0) {
            perror("dup2");
            _exit(1);
        }
    } else {
        close(1);
        if (!open_as(1, plan.log_path, O_WRONLY | O_CREAT | O_APPEND)) {
            perror(plan.log_path);
            _exit(1);
        }
    }
    if (plan.extras.output.with_err) {
        if (dup2(1, 2) < 0)
            _exit(1);
    } else {
        close(2);
        if (!open_as(2, plan.err_path, O_WRONLY | O_CREAT | O_APPEND | O_SYNC))
            _exit(1);
    }
    if (!give_ready_pipe(plan.extras)) {
        perror(plan.name);
        _exit(1);
    }

    // The program starts like any program (the signal command's SIGHUP
    // included); the supervisor's handler, which exec would only reset
    // afterwards, must not swallow a signal sent to this child before now.
    reset_signals_for_child();
    char* const argv[] = {const_cast<char*>(plan.program), nullptr};
    execve(plan.program, argv, plan.envp);
    // Standard error is the service's .err file by now: the reason lands
    // where kx start shows the lines of a failed start (a missing
    // interpreter, CRLF line ends, no #! line are the usual ones).
    perror(plan.program_path);
    _exit(1);
}

// The logger's set-up: its directory NAME/log, the pipe's read end as
// standard input, and the supervisor's standard error as its standard
// output and error, where its complaints join the supervisor's own lines.
[[noreturn]] void run_logger(const ChildPlan& plan, const char* dir, int read_fd)
{
    if (chdir(dir) < 0) {
        perror(dir);
        _exit(1);
    }
    if (dup2(read_fd, 0) < 0) {
        perror("dup2");
        _exit(1);
    }
    // A supervisor started without a standard error leaves the logger
    // its standard output as it is.
    dup2(2, 1);
    reset_signals_for_child();
    char* const argv[] = {const_cast<char*>(plan.program), nullptr};
    execve(plan.program, argv, plan.envp);
    int saved = errno;
    fprintf(stderr, "%s/%s: %s\n", dir, plan.program, strerror(saved));
    _exit(1);
}

}  // namespace

// fork, not vfork: the child's set-up may block for a long time (a log
// file on a spun-down disk, a FIFO, a hung network mount) and the parent
// must go on reaping, reading commands and writing the status meanwhile.
// The supervisor is small, so copying its page tables costs little.
pid_t spawn_program(const char* name, const char* program, const ChildExtras& extras)
{
    ChildPlan plan;
    if (!plan_child(plan, name, program, extras))
        return -1;
    pid_t pid = fork();
    if (pid == 0)
        run_child(plan);
    return pid;
}

pid_t spawn_logger(const char* name, int read_fd)
{
    ChildPlan plan;
    char dir[log_path_size];
    int n = snprintf(dir, sizeof dir, "%s/log", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (!plan_child(plan, name, "run", {}))
        return -1;
    pid_t pid = fork();
    if (pid == 0)
        run_logger(plan, dir, read_fd);
    return pid;
}
