// Where a service's log is, whichever way it is logged, and where its last
// lines begin. A service whose directory has log/run writes through its
// logger into the log directory ROOT/var/log/kx/NAME (kxlog's layout, see
// kxlog(8): the file current, and older files old.NUMBER, twenty digits,
// a larger number newer, so that the order of the names is the order of
// age); any other service into ROOT/var/log/kx/NAME.log and NAME.err.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string_view>

struct LogSource {
    char dir[PATH_MAX];          // the directory of the file written now
    char file[NAME_MAX + 1];     // its name: current, NAME.log or NAME.err
    bool rotated;                // a log directory: older files come first
};

enum class LogFound { found, no_log_yet, unknown };

// The log of the (canonical) name, or with err its NAME.err. A service
// directory decides which way it is logged; for a name without one (a
// service removed since) whatever log is there is shown. found: the file
// written now exists (or, in a log directory, an older one does);
// no_log_yet: the service exists and has none; unknown: neither.
LogFound find_log(const char* name, bool err, LogSource& source);

// An older file's name in a log directory: "old." and twenty digits.
bool is_older_file(std::string_view name);

// Looking for where the last `wanted` lines of a log begin, its files read
// backwards one after the other, the newest first, each up to the size it
// has when it is looked at. A last line without a newline counts.
struct TailScan {
    uint64_t wanted = 0;
    uint64_t seen = 0;       // newlines that begin one of the lines wanted
    bool at_end = true;      // nothing but the log's last newline seen yet
    bool reached = false;    // the start is in the file scanned last...
    off_t offset = 0;        // ...at this offset
};

// Scans one more (older) file; false with errno on a read error. Not
// reached after the oldest file: the log has fewer lines, all wanted.
bool scan_back(int fd, TailScan& scan);
