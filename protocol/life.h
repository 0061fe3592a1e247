// The life of a service, one vocabulary for both programs: the state of a
// record's latest run process, with the finish program of an ended run as
// one more step, and for a service kept running (its directory's respawn
// file) the wait before its next start and the giving up. The supervisor's
// life table (supervisor/life.h) has one row per state; the client's "up",
// "stopping", "finishing", "down", "restarting" and "failed" are these same
// states seen from outside, read back from the status line and the state
// file's items (status_line.h, life_seen).
#pragma once

enum class Life : unsigned char {
    running,     // the run process has been started and not yet reaped
    stopping,    // running, and SIGTERM has been delivered to it
    ended,       // the run process has been reaped; no finish process runs
    finishing,   // the run process has been reaped; its finish process runs
    waiting,     // ended, and to be started again when its delay is over
    failed,      // ended after too many quick deaths; not started again
                 // until a start by name
};

inline constexpr int life_states = 6;

// The word for a state, as kx prints it.
constexpr const char* life_word(Life life)
{
    switch (life) {
    case Life::running: return "up";
    case Life::stopping: return "stopping";
    case Life::ended: return "down";
    case Life::finishing: return "finishing";
    case Life::waiting: return "restarting";
    case Life::failed: return "failed";
    }
    return "?";
}

// True while the run process has not been reaped.
constexpr bool run_alive(Life life)
{
    return life == Life::running || life == Life::stopping;
}
