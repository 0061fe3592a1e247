// kx.master: one process that supervises every service under the service
// root. This file holds start-up and the main loop; each step of the loop is
// carried out by the file of its concern, and nothing calls back into here.
#include <sys/wait.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "adoption.h"
#include "control.h"
#include "exit_handling.h"
#include "log_sink.h"
#include "protocol/paths.h"
#include "readiness.h"
#include "respawn.h"
#include "run_lock.h"
#include "service_logger.h"
#include "status_file.h"
#include "system.h"
#include "upgrade.h"
#include "wake_signals.h"

namespace {

constexpr char usage_text[] = "Options:\n    -S    Log to syslog\n";

void reap_children()
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
        reap_child(pid, status);
}

// Nothing wakes the loop when an adopted process ends (it is no child of
// ours): while one lives, the sleep is cut short to look at them, and a
// look that finds none ended sleeps again without a pass. The loop's own
// time (a restart or a logger's start that waits) ends the sleep as well.
void sleep_until_work(int64_t wake_at)
{
    for (;;) {
        int limit = adopted_watch_limit();
        int64_t check_at = limit > 0 ? monotonic_ms() + limit * int64_t{1000} : -1;
        bool loop_first = wake_at >= 0 && (check_at < 0 || wake_at <= check_at);
        if (sleep_until_woken(loop_first ? wake_at : check_at) || loop_first || adopted_ended())
            return;
    }
}

void adopt_what_still_runs()
{
    ProcView proc;
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks > 0)
        proc.ticks_per_second = ticks;
    if (read_boot_time(proc.root, proc.boot_time))
        adopt_leftovers(proc, getpid());
}

// A supervisor that starts afresh; the lock's descriptor.
int start_afresh()
{
    int lock_fd = take_run_lock();
    catch_wake_signals();
    open_control();
    adopt_what_still_runs();
    return lock_fd;
}

// The new program of an upgrade in place (the internal option -H).
int take_over(int handover_fd)
{
    catch_wake_signals();
    int lock_fd;
    if (resume_after_upgrade(handover_fd, lock_fd))
        return lock_fd;
    close_inherited_descriptors();
    return start_afresh();
}

}  // namespace

int main(int argc, char** argv)
{
    ignore_broken_pipes();
    bool use_syslog = false;
    int handover_fd = -1;
    for (int option; (option = getopt(argc, argv, "SH:")) != -1;) {
        if (option == 'H') {
            handover_fd = atoi(optarg);
            continue;
        }
        if (option != 'S') {
            puts(usage_text);
            return 1;
        }
        use_syslog = true;
    }
    if (use_syslog)
        log_to_syslog();
    note_program(argv[0], use_syslog);
    if (chdir(service_root) < 0) {
        perror(service_root);
        return 1;
    }
    int lock_fd = handover_fd >= 0 ? take_over(handover_fd) : start_afresh();

    for (;;) {
        if (take_reopen_request())
            open_control();
        reap_children();
        reap_adopted();
        read_readiness();
        bool input_left = drain_control(0);
        int64_t wake_at = earliest_wake(start_due_restarts(), start_due_loggers());
        save_status();
        if (take_upgrade_request())
            upgrade_in_place(lock_fd);   // returns only when it failed
        if (input_left)
            take_pending_wake_signals();
        else
            sleep_until_work(wake_at);
    }
}
