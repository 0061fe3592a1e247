// kx upgrade: asks the running supervisor to execute its program file
// again, in place (after a new program was installed), and says how it went.
#pragma once

#include <string_view>

#include "follow.h"
#include "status_reader.h"

enum class UpgradeOutcome {
    pending,    // the picture does not list the token yet
    upgraded,   // the new program runs
    failed,     // the program could not be executed; the old one goes on
    ignored,    // the supervisor read the request and did nothing (a version
                // without upgrades)
};

// What a picture says of the upgrade requested together with the mark
// token: the supervisor lists its outcome as the mark right after the
// token (protocol/state_line.h). For failed, the error number in error.
UpgradeOutcome upgrade_outcome(const StatusPicture& picture, std::string_view token, int& error);

// Sends "upgrade" and a mark of its own in one write and follows the
// pictures until the outcome shows, the supervisor ends or the time runs
// out. Returns the exit status.
int request_upgrade(const WaitOptions& options);
