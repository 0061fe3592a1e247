// What a service directory asks for beyond a plain start: to be kept
// running (its respawn file) and to report readiness (its notification-fd
// file), in the format of protocol/service_files.h. Read at every start, so
// a changed file counts from the next start on.
#pragma once

#include "protocol/service_files.h"

struct StartSettings {
    bool respawn;
    RespawnLimits limits;
    int notify_fd;           // 0: no readiness declared
};

// The settings of the service directory name. A file that is missing asks
// for nothing; one that cannot be read or does not parse is reported on
// standard error ("NAME/respawn: why") and the result is false: the start is
// refused, as it is for a missing run program.
bool read_settings(const char* name, StartSettings& settings);
