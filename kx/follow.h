// Carrying out one command of kx: every name is checked before anything is
// sent (the command's accept rule), the lines go out in whole-line writes,
// and then the status file is followed (inotify on its renames, the run
// lock's close for the supervisor's end, the deadline) until the command's
// rules have concluded for every name. The outcomes are printed in the
// order of the names.
#pragma once

#include <stdint.h>

struct CommandRules;

struct WaitOptions {
    bool wait = true;            // -n: send and do not wait
    int64_t timeout_ms = 5000;   // -t; 0: no limit
};

// names are canonical; for need, names[0] needs names[1]; signal is the
// signal command's number. Returns the exit status.
int carry_out(const CommandRules& rules, int signal, char* const* names, int count,
              const WaitOptions& options);
