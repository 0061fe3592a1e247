// What the supervisor would find wrong with a service, found before any
// line is sent: it reports its own failures only in its log.
#pragma once

#include <stddef.h>

enum class ServiceCheck { ok, unknown, broken };

// Whether a start of the (canonical) name would fail: no directory
// (unknown), or no executable run program, no log subdirectory for a
// grouped name or a respawn or notification-fd file that the supervisor
// would refuse (broken). The reason is put into why.
ServiceCheck check_startable(const char* name, char* why, size_t size);
// True when the service directory exists.
bool service_exists(const char* name);
// Whether its respawn and notification-fd files, if it has them, are what
// the supervisor takes (settings_check.cc); the reason into why.
bool settings_readable(const char* name, char* why, size_t size);

// The installation and the services, one line per problem on standard
// output; the number of problems. No names: every service under the root.
int check_installation(char* const* names, int count);
