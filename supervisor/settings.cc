/*
 * Reads a service directory's optional files into one StartSettings. read_settings sets the
 * defaults, then read_one loads each file and passes its text to the parser for it; the first
 * failure ends the reading.
 */
#include "settings.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>

#include <string_view>

#include "system.h"

namespace {

using Parser = bool (*)(std::string_view text, StartSettings& settings, char* why, size_t size);

bool take_respawn(std::string_view text, StartSettings& settings, char* why, size_t size)
{
    settings.respawn = parse_respawn(text, settings.limits, why, size);
    return settings.respawn;
}

bool take_notification_fd(std::string_view text, StartSettings& settings, char* why, size_t size)
{
    return parse_notification_fd(text, settings.notify_fd, why, size);
}

// Reads NAME/FILE and hands its text to the parser. Missing: true, and the
// parser never sees it.
bool read_one(const char* name, const char* file, Parser parse, StartSettings& settings)
{
    char path[PATH_MAX + sizeof notification_fd_file + 1];
    int n = snprintf(path, sizeof path, "%s/%s", name, file);
    // A path that does not fit is refused, since a cut one could name another file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        errno = ENAMETOOLONG;
        perror(name);
        return false;
    }
    // The extra byte tells a file of exactly max_service_file bytes, which is accepted, from a
    // longer one. The buffer is shared by all calls, so a parser must not keep its view of the
    // text.
    static char text[max_service_file + 1];
    ssize_t got = read_service_file(path, text, sizeof text);
    if (got < 0 && errno == ENOENT)
        return true;
    if (got < 0) {
        perror(path);
        return false;
    }
    if (static_cast<size_t>(got) > max_service_file) {
        fprintf(stderr, "%s: longer than %zu bytes\n", path, max_service_file);
        return false;
    }
    char why[160];
    if (!parse(std::string_view(text, static_cast<size_t>(got)), settings, why, sizeof why)) {
        fprintf(stderr, "%s: %s\n", path, why);
        return false;
    }
    return true;
}

}  // namespace

bool read_settings(const char* name, StartSettings& settings)
{
    // These values stand for each file that is missing. After a false result the settings may be
    // half filled.
    settings = StartSettings{false, default_respawn_limits, 0};
    return read_one(name, respawn_file, take_respawn, settings) &&
           read_one(name, notification_fd_file, take_notification_fd, settings);
}
