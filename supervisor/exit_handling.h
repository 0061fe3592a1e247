// What happens when a child of the supervisor has been reaped: the log line
// of its end, and the event it is for its record (life.h): the end of a run
// process or of a finish process. The end of a logger is its own matter
// (service_logger.h); any other child is only logged.
#pragma once

#include <sys/types.h>

// Handles one child that waitpid returned, given its raw wait status.
void reap_child(pid_t pid, int status);
