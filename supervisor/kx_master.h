// State owned by the main file that the launcher needs.
#pragma once

#include <signal.h>

// The mask found at start-up, without SIGCHLD, SIGIO and SIGHUP: installed
// by every sigsuspend and, in each child, just before execl.
extern sigset_t saved_mask;
