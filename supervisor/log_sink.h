// The supervisor's log: its standard error as formatted (no time stamp, no
// program name in front), or the system log with -S. Every format ends in a
// newline. A leaf: it knows nothing of services, and every unit that logs
// calls into it, never into the main file.
#pragma once

#include <stdio.h>
#include <syslog.h>

// -S: the lines go to syslog under the identity kx.master, facility
// LOG_DAEMON, at the priority each line is logged with.
void log_to_syslog();

// The lines go to the stream as formatted: standard error unless told
// otherwise (the unit tests point it at a buffer of their own).
void log_to_stream(FILE* stream);

[[gnu::format(printf, 2, 3)]] void log_line(int priority, const char* format, ...);

// "subject: <strerror(errno)>\n" at the given priority.
void log_failure(int priority, const char* subject);
