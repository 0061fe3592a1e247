// What happens to a record: one row per state of its life
// (protocol/life.h), one column per event, and each cell is the action the
// event takes in that state, or none when it does not apply there.
// apply_event is the one way a record's life changes: the commands, the want
// rule, the need links and the exit handling name an event, the table
// decides what it does.
//
// A record is made by the first start of its name and lives until gc
// collects it. "Restart pending" is a mark the restart event puts on a
// running record; the run's end acts on it once the record has ended (after
// its finish process, if one was started). A finish process that outlives
// its run (the service was started again meanwhile) is only forgotten when
// it ends: the record stays running, and a restart asked of the new run
// process waits for that one's end. A record kept running (respawn.h) waits
// after its run is over, and starts again when the wait is over, or fails.
//
// A new event is a column, a new state a row: both are local to life.cc.
#pragma once

#include "service_table.h"

enum class Event : unsigned char {
    start,          // a start by name: start, need of a dependency, restart
    signal,         // a signal other than SIGTERM (detail: its number)
    sigterm,        // SIGTERM: signal 15
    restart,        // the restart command: mark, then SIGTERM
    run_exit,       // the run process was reaped (detail: its wait status)
    finish_start,   // the finish program of the ended run is started
    finish_exit,    // a finish process was reaped (detail: its wait status)
    collect,        // gc frees the record, unless a link names it
    unwanted,       // nothing wants it any more (want.h): stop, last need gone
    restart_due,    // the wait before its automatic start is over (respawn.h)
    ready,          // its run process reported readiness (readiness.h)
};

inline constexpr int life_events = 11;

// True when the event has an action in the record's present state.
bool applies(const Service* s, Event event);

// Carries out the event's action for the record's present state. False when
// the event does not apply there or its action failed: no process could be
// made, the signal was not delivered, a link still names the record.
bool apply_event(Service* s, Event event, int detail = 0);
