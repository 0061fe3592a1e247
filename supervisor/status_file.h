// The status file: one line per Service in service_list order, in the
// format of protocol/status_line.h, replaced whole by rename so a reader
// never sees a half-written file.
#pragma once

#include <stdio.h>

// Rewrites the status file. Failures are reported with perror and leave the
// previous complete file in place.
void save_status();

// The lines of the status file, written to out.
void write_status(FILE* out);
