// kx log NAME [-n LINES] [-f] [-e]: the last lines of a service's log,
// whichever way it is logged (log_files.h), and with -f what is written to
// it afterwards, across the logger's rotations, until SIGINT, SIGTERM or
// SIGHUP (status 0). -e: its NAME.err instead. It reads files only, so it
// works whether the supervisor runs or not.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "names.h"

struct LogRequest {
    const char* typed = nullptr;           // the name as given
    char name[max_name_length + 1] = "";   // canonical
    uint64_t lines = 10;
    bool follow = false;
    bool err = false;
};

// At most this many lines are asked for.
inline constexpr uint64_t max_log_lines = 1000000000;

enum class LogArguments {
    run,        // request filled
    help,       // -h or --help
    usage,      // why says what is wrong
    bad_name,   // why says why the name is invalid
};

// Reads argv's words other than argv[word_at] (the word log): its options
// wherever they stand, and one name. why is filled for usage and bad_name.
LogArguments parse_log_arguments(int argc, char** argv, int word_at, LogRequest& request,
                                 const char*& why);

// Shows the log; the exit status (exit_codes.h).
int show_log(const LogRequest& request);
