// What happens when a child of the supervisor has been reaped: run process,
// finish process or unknown child; need links, finish program, restart.
#pragma once

#include <sys/types.h>

struct Service;

// Handles one child that waitpid returned, given its raw wait status.
void reap_child(pid_t pid, int status);

// Starts the service again if a restart was requested, once.
void restart_if_requested(Service* s);
