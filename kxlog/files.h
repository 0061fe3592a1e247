// The log directory on disk: the functions the writer calls (writer.h) and
// the start and end of the program's use of it.
#pragma once

#include <cstdint>

// Opens the directory (creating it and any missing parent with mode 0755
// less the umask), locks it against a second logger, opens current for
// appending (ending an unfinished last line with a newline) and removes the
// older files beyond keep. False, after a message on standard error, when
// the directory or its lock cannot be had. A current that cannot be created
// for want of space is no reason to stop: current_error is that error then
// (else 0), and the writer starts blocked.
bool log_open(const char* dir, std::uint64_t keep, std::uint64_t& size, int& current_error);

void log_close();
