/*
 * Formats each log line and hands it to syslog or a stdio stream, chosen by two variables that the
 * log_to functions set and log_line reads on every call.
 */
#include "log_sink.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

namespace {

bool use_syslog = false;
FILE* log_stream = nullptr;   // null: standard error

}  // namespace

void log_to_syslog()
{
    openlog("kx.master", 0, LOG_DAEMON);
    use_syslog = true;
}

void log_to_stream(FILE* stream)
{
    use_syslog = false;
    log_stream = stream;
}

void log_line(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (use_syslog)
        vsyslog(priority, format, args);
    else
        vfprintf(log_stream ? log_stream : stderr, format, args);
    va_end(args);
}

void log_failure(int priority, const char* subject)
{
    // errno is read here, so a caller must not disturb it after the failure.
    log_line(priority, "%s: %s\n", subject, strerror(errno));
}
