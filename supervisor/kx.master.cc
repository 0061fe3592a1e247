// kx.master: one process that supervises every service under the service
// root. This file holds start-up and the main loop; each step of the loop is
// carried out by the file of its concern, and nothing calls back into here.
#include <sys/wait.h>
#include <stdio.h>
#include <unistd.h>

#include "control.h"
#include "exit_handling.h"
#include "log_sink.h"
#include "protocol/paths.h"
#include "readiness.h"
#include "respawn.h"
#include "run_lock.h"
#include "service_logger.h"
#include "status_file.h"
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

}  // namespace

int main(int argc, char** argv)
{
    ignore_broken_pipes();
    bool use_syslog = false;
    for (int option; (option = getopt(argc, argv, "S")) != -1;) {
        if (option != 'S') {
            puts(usage_text);
            return 1;
        }
        use_syslog = true;
    }
    if (use_syslog)
        log_to_syslog();
    if (chdir(service_root) < 0) {
        perror(service_root);
        return 1;
    }
    take_run_lock();
    catch_wake_signals();
    open_control();

    for (;;) {
        if (take_reopen_request())
            open_control();
        reap_children();
        read_readiness();
        bool input_left = drain_control(0);
        int64_t wake_at = earliest_wake(start_due_restarts(), start_due_loggers());
        save_status();
        if (input_left)
            take_pending_wake_signals();
        else
            sleep_until_woken(wake_at);
    }
}
