#include "respawn.h"

#include "life.h"
#include "service_table.h"
#include "system.h"
#include "want.h"

namespace {

// limits.delay doubled for each quick death in a row after the first, up
// to limits.max_delay; seconds.
int64_t back_off_seconds(const Service* s)
{
    int64_t delay = s->limits.delay;
    for (int i = 1; i < s->quick_deaths && delay < s->limits.max_delay; ++i)
        delay *= 2;
    return delay < s->limits.max_delay ? delay : s->limits.max_delay;
}

}  // namespace

void count_run_end(Service* s, int64_t ran_ms)
{
    if (!s->respawn)
        return;
    if (ran_ms < static_cast<int64_t>(s->limits.quick) * 1000)
        ++s->quick_deaths;
    else
        s->quick_deaths = 0;
}

void count_failed_start(Service* s)
{
    ++s->quick_deaths;
}

bool gives_up(const Service* s)
{
    return s->limits.give_up > 0 && s->quick_deaths >= s->limits.give_up;
}

bool respawn_expected(const Service* s)
{
    return s->respawn && wanted(s) && !s->restart_requested && !gives_up(s);
}

RespawnPlan plan_respawn(const Service* s, bool finish_refused, int64_t now_ms)
{
    if (!s->respawn || !wanted(s))
        return {RespawnStep::none, 0};
    if (finish_refused)
        return {RespawnStep::refused, 0};
    if (gives_up(s))
        return {RespawnStep::give_up, 0};
    if (s->quick_deaths > 0)
        return {RespawnStep::start, back_off_seconds(s) * 1000};
    // A long run: at once, but two starts are never closer than the delay.
    int64_t since_start = now_ms - s->run_started_ms;
    int64_t least = static_cast<int64_t>(s->limits.delay) * 1000;
    return {RespawnStep::start, since_start < least ? least - since_start : 0};
}

void forget_back_off(Service* s)
{
    s->quick_deaths = 0;
    s->restarts = 0;
}

int64_t start_due_restarts()
{
    // The clock is read only when a restart waits: a box that keeps nothing
    // running pays a walk of the list per pass, no call.
    int64_t now = -1;
    int64_t next = -1;
    for (Service* s = service_list; s; s = s->next_record) {
        if (s->life != Life::waiting)
            continue;
        if (now < 0)
            now = monotonic_ms();
        if (s->restart_at_ms <= now)
            apply_event(s, Event::restart_due);
        if (s->life == Life::waiting && (next < 0 || s->restart_at_ms < next))
            next = s->restart_at_ms;
    }
    return next;
}
