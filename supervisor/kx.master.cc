// kx.master: one process that supervises every service under the service
// root. Start-up, the log sink, the signal handler and the main loop live
// here; each step of the loop is carried out by the file of its concern.
#include <sys/wait.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <errno.h>

#include "control.h"
#include "exit_handling.h"
#include "kx_master.h"
#include "log_sink.h"
#include "paths.h"
#include "run_lock.h"
#include "status_file.h"

namespace {

bool use_syslog = false;
FILE* log_stream = nullptr;
volatile sig_atomic_t reopen_pending = false;

constexpr char usage_text[] = "Options:\n    -S    Log to syslog\n";

// Runs only inside sigsuspend; SIGCHLD and SIGIO merely end the wait.
void note_signal(int number)
{
    if (number == SIGHUP)
        reopen_pending = true;
}

void set_up_signals()
{
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigset_t wake;
    sigemptyset(&wake);
    for (int s : wake_signals) {
        sigaction(s, &action, nullptr);
        sigaddset(&wake, s);
    }
    sigprocmask(SIG_BLOCK, &wake, &saved_mask);
    // A parent that handed these over blocked must not keep us from waking.
    for (int s : wake_signals)
        sigdelset(&saved_mask, s);
}

// Lets the wake signals that are pending in, without sleeping: a pass that
// left input behind goes round again at once, but a SIGHUP must still be
// noted.
void take_pending_signals()
{
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, &saved_mask, &blocked);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

// A log reader that went away (a logger that died) must not end the
// supervisor: a failed log write is ignored like any other.
void ignore_broken_pipes()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

void reap_children()
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
        reap_child(pid, status);
}

}  // namespace

sigset_t saved_mask;

void log_line(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (use_syslog)
        vsyslog(priority, format, args);
    else
        vfprintf(log_stream, format, args);
    va_end(args);
}

void log_failure(int priority, const char* subject)
{
    log_line(priority, "%s: %s\n", subject, strerror(errno));
}

int main(int argc, char** argv)
{
    log_stream = stderr;
    ignore_broken_pipes();
    for (int option; (option = getopt(argc, argv, "S")) != -1;) {
        if (option != 'S') {
            puts(usage_text);
            return 1;
        }
        use_syslog = true;
    }
    if (use_syslog)
        openlog("kx.master", 0, LOG_DAEMON);
    if (chdir(service_root) < 0) {
        perror(service_root);
        return 1;
    }
    take_run_lock();
    set_up_signals();
    open_control();

    for (;;) {
        if (reopen_pending) {
            reopen_pending = false;
            open_control();
        }
        reap_children();
        bool input_left = drain_control(0);
        save_status();
        if (input_left)
            take_pending_signals();
        else
            sigsuspend(&saved_mask);
    }
}
