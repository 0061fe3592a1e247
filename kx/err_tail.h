// The lines a service wrote to its .err file since a start: what kx shows
// under a start that failed.
#pragma once

#include <sys/types.h>

#include "text.h"

// At most this many lines are shown, from the last 4096 bytes.
inline constexpr size_t err_lines_shown = 5;

// The size of the service's .err file now (0 when it has none): where the
// lines of a start about to be sent will begin.
off_t err_file_size(const char* name);

// Appends the last lines written to the service's .err file since it had
// the size from, each as "  NAME.err: LINE\n"; empty lines are skipped. A
// file that has shrunk since (cut by hand) is read from its start.
void append_err_tail(Text& report, const char* name, off_t from);
