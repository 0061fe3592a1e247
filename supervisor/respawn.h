// Keeping a service running. A record whose directory holds a respawn file
// (protocol/service_files.h) is started again when its run process, and its
// finish program after it, are over, provided it is still wanted (want.h:
// started by hand or needed by a live link), no restart was asked for (the
// restart command starts it itself) and the finish program did not exit
// with finish_no_restart. What the supervisor is told to stop (stop, the
// last need gone, gc) is no longer wanted and is not started again; a
// SIGTERM from a user (signal 15) leaves it wanted, so it is.
//
// No storm: a run shorter than limits.quick seconds is a quick death; the
// first one delays the next start by limits.delay seconds, each further one
// in a row doubles the delay, up to limits.max_delay; a longer run resets
// the count, and the next start comes at once (but never sooner than
// limits.delay after the previous start). limits.give_up quick deaths in a
// row and the record is failed: it stays down until a start by name (the
// start command, a need of it, a restart), which also clears the count.
//
// While a restart waits, its record keeps its need links, so the services
// it needs are not stopped in between; they go when the wait is cancelled
// (stop, the last need gone) or the record gives up.
//
// The decisions are here; the life table (life.cc) carries them out.
#pragma once

#include <stdint.h>

struct Service;

// At the end of the run process, ran_ms after its start: counts a quick
// death or resets the count.
void count_run_end(Service* s, int64_t ran_ms);

// An automatic start that could not be made: a quick death, whatever the
// quick limit says, so the next try waits (with quick=0 it would otherwise
// be tried again at once, and again, without end).
void count_failed_start(Service* s);

// Whether the record gives up now: as many quick deaths in a row as its
// limit allows.
bool gives_up(const Service* s);

// Whether a start is to follow the end of this run, as far as can be told
// when the run process ends (its finish may still refuse): its need links
// then stay for the next run.
bool respawn_expected(const Service* s);

enum class RespawnStep {
    none,       // not kept running, or no longer wanted: it stays down
    refused,    // its finish program asked for no restart
    give_up,    // too many quick deaths in a row: failed
    start,      // start it again after delay_ms (0: at once)
};

struct RespawnPlan {
    RespawnStep step;
    int64_t delay_ms;
};

// What follows once the run and its finish are over, at now_ms.
RespawnPlan plan_respawn(const Service* s, bool finish_refused, int64_t now_ms);

// Back to no quick deaths and no automatic starts: a start by name.
void forget_back_off(Service* s);

// A step of the main loop: starts every record whose wait is over. The
// monotonic time of the next waiting restart, or -1 when none waits (the
// loop then sleeps without a time limit).
int64_t start_due_restarts();
