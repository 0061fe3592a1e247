// State owned by the main file that the launcher needs.
#pragma once

#include <signal.h>

// The signals that wake the main loop out of sigsuspend. They are blocked
// everywhere else and caught by the supervisor, so each child puts them back
// to their default action and unblocks them before it executes its program.
inline constexpr int wake_signals[] = {SIGCHLD, SIGIO, SIGHUP};

// The mask found at start-up, without the wake signals: installed by every
// sigsuspend (and for a moment when a busy pass lets pending signals in)
// and, in each child, just before its program is executed.
extern sigset_t saved_mask;
