#include "life.h"

#include <signal.h>
#include <stdio.h>

#include "launcher.h"
#include "log_sink.h"
#include "need_links.h"
#include "system.h"

namespace {

// Each action gets the record and the event's detail, and says whether it
// was carried out.
using Action = bool (*)(Service* s, int detail);

bool start_run(Service* s, int)
{
    pid_t pid = spawn_program(s->dir_name, "run");
    if (pid < 0) {
        log_failure(LOG_NOTICE, s->dir_name);
        return false;
    }
    log_line(LOG_INFO, "%s: started pid %d\n", s->dir_name, pid);
    // Manual, links, a pending restart and a finish process still running
    // are kept; the facts of the previous run process go.
    s->life = Life::running;
    s->pid = pid;
    s->start_time = current_time();
    s->sigterm_sent = false;
    s->sigterm_time = 0;
    s->exit_status = 0;
    s->exit_time = 0;
    s->adopted = false;
    s->start_ticks = 0;
    return true;
}

// Only a known, unreaped pid is ever signalled: kill(0, ...) or
// kill(-1, ...) would hit a whole process group. An adopted process may
// have ended since it was last looked at (adoption.h) and its pid been
// handed to a stranger.
bool signal_run(Service* s, int number)
{
    if (s->pid <= 0 || (s->adopted && !still_running(s->pid, s->start_ticks)))
        return false;
    log_line(LOG_INFO, "%s: sending signal %d to pid %d\n", s->dir_name, number, s->pid);
    if (send_kill(s->pid, number) < 0) {
        perror("kill");
        return false;
    }
    return true;
}

bool sigterm_run(Service* s, int)
{
    if (!signal_run(s, SIGTERM))
        return false;
    s->life = Life::stopping;
    s->sigterm_sent = true;
    s->sigterm_time = current_time();
    return true;
}

bool restart_run(Service* s, int)
{
    s->restart_requested = true;
    return sigterm_run(s, SIGTERM);
}

// The run and its finish are over. This is where a service is started
// again: once, when a restart was asked for. (A service kept running while
// it is wanted would be started again here too; see want.h.)
void run_over(Service* s)
{
    if (!s->restart_requested)
        return;
    s->restart_requested = false;
    log_line(LOG_INFO, "%s: restart requested\n", s->dir_name);
    launch_run(s->dir_name);
}

// Its links go (stopping what nothing wants any more), then its finish
// program runs, or, without one, the run is over at once.
bool end_run(Service* s, int wait_status)
{
    // A finish process of an earlier run may still run (the service was
    // started again before it ended): the record is finishing until that
    // one ends or a new one replaces it.
    s->life = s->finish_pid > 0 ? Life::finishing : Life::ended;
    s->exit_time = current_time();
    s->exit_status = wait_status;
    un_need(s);
    if (!has_finish(s) || !apply_event(s, Event::finish_start))
        run_over(s);
    return true;
}

// A second finish process replaces the first, which is then reaped as an
// unknown child.
bool start_finish(Service* s, int)
{
    pid_t pid = spawn_program(s->dir_name, "finish");
    if (pid < 0) {
        log_failure(LOG_NOTICE, s->dir_name);
        return false;
    }
    log_line(LOG_INFO, "%s: started finish process %d\n", s->dir_name, pid);
    s->life = Life::finishing;
    s->finish_pid = pid;
    return true;
}

// The finish process of an earlier run, while a newer run process lives.
bool forget_finish(Service* s, int)
{
    s->finish_pid = 0;
    return true;
}

bool end_finish(Service* s, int)
{
    s->life = Life::ended;
    s->finish_pid = 0;
    run_over(s);
    return true;
}

// A link must never outlive the records it names, so a record named by one
// on either side is spared.
bool collect(Service* s, int)
{
    if (s->needed_by_count != 0 || s->needs)
        return false;
    destroy_service(s);
    return true;
}

constexpr Action none = nullptr;

constexpr Action life_table[life_states][life_events] = {
    // start     signal      sigterm      restart      run_exit  finish_start  finish_exit    collect
    {none,       signal_run, sigterm_run, restart_run, end_run,  none,         forget_finish, none},     // running
    {none,       signal_run, sigterm_run, restart_run, end_run,  none,         forget_finish, none},     // stopping
    {start_run,  none,       none,        none,        none,     start_finish, none,          collect},  // ended
    {start_run,  none,       none,        none,        none,     start_finish, end_finish,    collect},  // finishing
};

Action action_for(const Service* s, Event event)
{
    return life_table[static_cast<int>(s->life)][static_cast<int>(event)];
}

}  // namespace

bool applies(const Service* s, Event event)
{
    return action_for(s, event) != none;
}

bool apply_event(Service* s, Event event, int detail)
{
    Action action = action_for(s, event);
    return action && action(s, detail);
}
