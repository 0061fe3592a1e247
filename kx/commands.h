// The commands that send lines to the supervisor, and wait: each line is
// sent only after every name has been checked, and then the client follows
// the status file until it shows the outcome of every line (for wait, until
// every name is in the state asked for).
#pragma once

#include <stdint.h>

enum class Command { start, stop, restart, signal, need, gc, wait_up, wait_down };

struct WaitOptions {
    bool wait = true;            // -n: send and do not wait
    int64_t timeout_ms = 5000;   // -t; 0: no limit
};

// names are canonical; for need, names[0] needs names[1]. Returns the exit status.
int run_command(Command command, int signal, char* const* names, int count,
                const WaitOptions& options);
