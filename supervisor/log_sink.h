// The supervisor's log sink, owned by kx.master.cc: standard error as
// formatted, or the system log with -S. Every format ends in a newline.
#pragma once

#include <syslog.h>

[[gnu::format(printf, 2, 3)]] void log_line(int priority, const char* format, ...);

// "subject: <strerror(errno)>\n" at the given priority.
void log_failure(int priority, const char* subject);
