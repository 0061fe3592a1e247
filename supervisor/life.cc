#include "life.h"

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include "launcher.h"
#include "log_sink.h"
#include "need_links.h"
#include "readiness.h"
#include "respawn.h"
#include "service_logger.h"
#include "settings.h"
#include "system.h"

namespace {

// Each action gets the record and the event's detail, and says whether it
// was carried out.
using Action = bool (*)(Service* s, int detail);

bool start_run(Service* s, int)
{
    if (!connect_logger(s))
        return false;
    ChildExtras extras;
    extras.output = child_output(s);
    if (!open_readiness(s, extras)) {
        log_failure(LOG_NOTICE, s->dir_name);
        return false;
    }
    pid_t pid = spawn_program(s->dir_name, "run", extras);
    after_spawn(s, extras, pid >= 0);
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
    s->run_started_ms = monotonic_ms();
    s->sigterm_sent = false;
    s->sigterm_time = 0;
    s->exit_status = 0;
    s->exit_time = 0;
    s->adopted = false;
    s->start_ticks = 0;
    s->ready = false;
    // Links kept through a wait now belong to the new run process.
    s->links_kept = false;
    return true;
}

// A start by name (start, need, restart) also clears the back-off and the
// failure of a service kept running.
bool start_by_name(Service* s, int)
{
    if (!start_run(s, 0))
        return false;
    forget_back_off(s);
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

// Links kept for a start that will not come go now, with what follows
// from their going (want.h).
void release_links(Service* s)
{
    if (!s->links_kept)
        return;
    s->links_kept = false;
    un_need(s);
}

void wait_for_restart(Service* s, int64_t delay_ms)
{
    s->life = Life::waiting;
    s->restart_at_ms = monotonic_ms() + delay_ms;
    s->restart_at = current_time() + static_cast<time_t>((delay_ms + 999) / 1000);
    if (delay_ms == 0) {
        log_line(LOG_INFO, "%s: restarting\n", s->dir_name);
        apply_event(s, Event::restart_due);
        return;
    }
    long long seconds = (delay_ms + 999) / 1000;
    if (s->quick_deaths > 0)
        log_line(LOG_INFO, "%s: restarting in %lld s (%d quick death%s)\n", s->dir_name, seconds,
                 s->quick_deaths, s->quick_deaths == 1 ? "" : "s");
    else
        log_line(LOG_INFO, "%s: restarting in %lld s\n", s->dir_name, seconds);
}

// Kept running: start again (at once or after a wait), give up, or stay
// down.
void respawn_or_rest(Service* s, bool finish_refused)
{
    RespawnPlan plan = plan_respawn(s, finish_refused, monotonic_ms());
    switch (plan.step) {
    case RespawnStep::none: break;
    case RespawnStep::refused:
        log_line(LOG_INFO, "%s: not restarted: finish exited with status %d\n", s->dir_name,
                 finish_no_restart);
        break;
    case RespawnStep::give_up:
        s->life = Life::failed;
        log_line(LOG_NOTICE, "%s: failed after %d quick death%s; not restarted until started by hand\n",
                 s->dir_name, s->quick_deaths, s->quick_deaths == 1 ? "" : "s");
        break;
    case RespawnStep::start: wait_for_restart(s, plan.delay_ms); return;
    }
    release_links(s);
}

// The run and its finish are over. This is where a service is started
// again: once, when a restart was asked for; while it is wanted, when it is
// kept running (respawn.h).
void run_over(Service* s, bool finish_refused)
{
    if (s->restart_requested) {
        s->restart_requested = false;
        log_line(LOG_INFO, "%s: restart requested\n", s->dir_name);
        launch_run(s->dir_name);
        return;
    }
    // The finish process of an earlier run still runs: its end comes back
    // here.
    if (s->finish_pid > 0)
        return;
    respawn_or_rest(s, finish_refused);
}

// Its links go (stopping what nothing wants any more) unless it is to be
// started again, then its finish program runs, or, without one, the run is
// over at once.
bool end_run(Service* s, int wait_status)
{
    // A finish process of an earlier run may still run (the service was
    // started again meanwhile): the record is finishing until that one ends
    // or a new one replaces it.
    s->life = s->finish_pid > 0 ? Life::finishing : Life::ended;
    s->exit_time = current_time();
    s->exit_status = wait_status;
    close_readiness(s);
    s->ready = false;
    count_run_end(s, monotonic_ms() - s->run_started_ms);
    if (respawn_expected(s))
        s->links_kept = true;
    else
        un_need(s);
    if (!has_finish(s) || !apply_event(s, Event::finish_start))
        run_over(s, false);
    return true;
}

// A second finish process replaces the first, which is then reaped as an
// unknown child.
bool start_finish(Service* s, int)
{
    ChildExtras extras;
    extras.output = child_output(s);
    pid_t pid = spawn_program(s->dir_name, "finish", extras);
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

bool end_finish(Service* s, int wait_status)
{
    s->life = Life::ended;
    s->finish_pid = 0;
    run_over(s, WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == finish_no_restart);
    return true;
}

// A link must never outlive the records it names, so a record named by one
// on either side is spared.
bool collect(Service* s, int)
{
    if (s->needed_by_count != 0 || s->needs)
        return false;
    release_logger(s);
    destroy_service(s);
    return true;
}

// gc calls a waiting restart off: the links kept for it go first (what
// they stop follows the want rule), then the record, unless a link still
// needs it.
bool collect_waiting(Service* s, int)
{
    if (s->needed_by_count != 0)
        return false;
    release_links(s);
    return collect(s, 0);
}

// Waiting to be started again, and no longer wanted: it stays down.
bool cancel_restart(Service* s, int)
{
    s->life = Life::ended;
    log_line(LOG_INFO, "%s: restart cancelled\n", s->dir_name);
    release_links(s);
    return true;
}

// The automatic start after a wait. The directory is checked and read as
// for any start; a start that cannot be made counts as a quick death.
bool start_again(Service* s, int)
{
    StartSettings settings;
    if (check_start(s->dir_name, settings)) {
        take_settings(s, settings);
        if (start_run(s, 0)) {
            ++s->restarts;
            return true;
        }
    }
    count_failed_start(s);
    respawn_or_rest(s, false);
    return false;
}

bool mark_ready(Service* s, int)
{
    close_readiness(s);
    s->ready = true;
    log_line(LOG_INFO, "%s: ready\n", s->dir_name);
    return true;
}

constexpr Action none = nullptr;

constexpr Action life_table[life_states][life_events] = {
    // start        signal      sigterm      restart      run_exit  finish_start  finish_exit    collect  unwanted        restart_due  ready
    {none,          signal_run, sigterm_run, restart_run, end_run,  none,         forget_finish, none,    sigterm_run,    none,        mark_ready},  // running
    {none,          signal_run, sigterm_run, restart_run, end_run,  none,         forget_finish, none,    sigterm_run,    none,        mark_ready},  // stopping
    {start_by_name, none,       none,        none,        none,     start_finish, none,          collect, none,           none,        none},        // ended
    {start_by_name, none,       none,        none,        none,     start_finish, end_finish,    collect, none,           none,        none},        // finishing
    {start_by_name, none,       none,        none,        none,     none,         none,          collect_waiting, cancel_restart, start_again, none},  // waiting
    {start_by_name, none,       none,        none,        none,     none,         none,          collect, none,           none,        none},        // failed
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
