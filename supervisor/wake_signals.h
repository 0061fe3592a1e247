// The signals of the supervisor. SIGCHLD (a child ended), SIGIO (a command
// arrived) and SIGHUP (reopen the FIFO) wake the main loop: they are blocked
// everywhere but in its sleep, so no handler ever runs while a record is
// being changed, and several of one kind merge into one wake-up. SIGPIPE is
// ignored: a log reader that went away (a logger that died) must not end
// the supervisor. Every child puts all of them back before its program runs.
#pragma once

#include <stdint.h>

// At start-up, before anything else: SIGPIPE ignored.
void ignore_broken_pipes();

// Catches and blocks the wake signals, keeping the mask found at start-up
// (without them) for the sleep and for the children.
void catch_wake_signals();

// Sleeps until a wake signal arrives, or until the monotonic time wake_at_ms
// when it is not -1 (a restart waits for its time). Without one there is no
// timer at all: an idle supervisor is woken by nothing but signals. False
// when the time ran out without a signal.
bool sleep_until_woken(int64_t wake_at_ms = -1);

// Lets the wake signals that are pending in, without sleeping: a pass that
// left input behind goes round again at once, but a SIGHUP must still be
// noted.
void take_pending_wake_signals();

// True once after each SIGHUP: the control FIFO is to be reopened.
bool take_reopen_request();

// The earlier of two wake-up times, either of which may be -1 (none).
inline int64_t earliest_wake(int64_t a, int64_t b)
{
    if (a < 0)
        return b;
    return b < 0 || a < b ? a : b;
}

// In a child between fork and exec: the wake signals and SIGPIPE at their
// default action (an ignored one would survive exec) and the start-up mask,
// so the program gets the signals the supervisor keeps blocked; a signal
// sent to the child before now is pending and reaches the program.
void reset_signals_for_child();
