// One table of exit statuses for every command of the client.
#pragma once

enum ExitCode {
    exit_done = 0,         // the outcome was reached
    exit_not_reached = 1,  // the service ended, the time ran out, it is still needed, check found problems
    exit_usage = 2,        // bad usage, invalid name or signal, a service that cannot be started
    exit_not_up = 3,       // status: a named service is not up
    exit_unknown = 4,      // no such service
    exit_not_running = 5,  // kx.master is not running (status: the picture shown is stale)
};
