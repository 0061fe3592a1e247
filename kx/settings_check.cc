// The files a service directory may hold beyond run and finish (respawn,
// notification-fd), checked with the supervisor's own parsers
// (protocol/service_files.h) before a start is sent: a file it would refuse
// refuses the start here, with the same reason.
#include "service_check.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "protocol/paths.h"
#include "protocol/service_files.h"

namespace {

using Check = bool (*)(std::string_view text, char* why, size_t size);

bool check_respawn(std::string_view text, char* why, size_t size)
{
    RespawnLimits limits;
    return parse_respawn(text, limits, why, size);
}

bool check_notification_fd(std::string_view text, char* why, size_t size)
{
    int fd;
    return parse_notification_fd(text, fd, why, size);
}

// The file's problem into why ("PATH: reason"); true when it is missing or
// fine.
bool check_file(const char* name, const char* file, Check check, char* why, size_t size)
{
    char path[PATH_MAX + 64];
    snprintf(path, sizeof path, "%s/%s/%s", service_root, name, file);
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT)
        return true;
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        snprintf(why, size, "%s: %s", path, strerror(errno));
        return false;
    }
    static char text[max_service_file + 1];
    ssize_t got = read(fd, text, sizeof text);
    int read_errno = errno;
    close(fd);
    if (got < 0) {
        snprintf(why, size, "%s: %s", path, strerror(read_errno));
        return false;
    }
    if (static_cast<size_t>(got) > max_service_file) {
        snprintf(why, size, "%s: longer than %zu bytes", path, max_service_file);
        return false;
    }
    char reason[160];
    if (!check(std::string_view(text, static_cast<size_t>(got)), reason, sizeof reason)) {
        snprintf(why, size, "%s: %s", path, reason);
        return false;
    }
    return true;
}

}  // namespace

bool settings_readable(const char* name, char* why, size_t size)
{
    return check_file(name, respawn_file, check_respawn, why, size) &&
           check_file(name, notification_fd_file, check_notification_fd, why, size);
}
