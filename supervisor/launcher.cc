#include "launcher.h"

#include <sys/stat.h>
#include <signal.h>
#include <limits.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include <errno.h>

#include "life.h"
#include "log_sink.h"
#include "service_logger.h"
#include "service_table.h"
#include "settings.h"
#include "system.h"

namespace {

// A name that passed stat() is shorter than PATH_MAX, so its program paths
// fit; anything longer fails the way the system would fail it.
struct ProgramPath {
    char text[PATH_MAX + sizeof "/finish"];

    bool build(const char* name, const char* program)
    {
        int n = snprintf(text, sizeof text, "%s/%s", name, program);
        if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
            errno = ENAMETOOLONG;
            return false;
        }
        return true;
    }
};

}  // namespace

// What is missing is reported with perror (a plain file under the name is
// no service, and says nothing).
bool check_start(const char* name, StartSettings& settings)
{
    struct stat st;
    if (file_status(name, &st) < 0) {
        perror(name);
        return false;
    }
    if (!S_ISDIR(st.st_mode))
        return false;
    ProgramPath run_path;
    if (!run_path.build(name, "run") || check_access(run_path.text, X_OK) < 0) {
        perror(run_path.text);
        return false;
    }
    return read_settings(name, settings);
}

void take_settings(Service* s, const StartSettings& settings)
{
    s->respawn = settings.respawn;
    s->limits = settings.limits;
    s->notify_fd = settings.notify_fd;
}

Service* launch_run(const char* name)
{
    Service* s = lookup_service(name);
    if (s && !applies(s, Event::start))
        return s;
    StartSettings settings;
    if (!check_start(name, settings))
        return nullptr;
    if (s) {
        take_settings(s, settings);
        apply_event(s, Event::start);
        return s;
    }
    // Allocated before the fork so that an exhausted heap never leaves a
    // running child without a record.
    Service* fresh = allocate_service(name);
    if (!fresh) {
        log_failure(LOG_NOTICE, name);
        return nullptr;
    }
    take_settings(fresh, settings);
    if (!apply_event(fresh, Event::start)) {
        release_logger(fresh);
        free_block(fresh);
        return nullptr;
    }
    link_service(fresh);
    return fresh;
}

bool has_finish(const Service* s)
{
    ProgramPath finish_path;
    return finish_path.build(s->dir_name, "finish") && check_access(finish_path.text, X_OK) == 0;
}

void send_signal(Service* s, int number)
{
    apply_event(s, number == SIGTERM ? Event::sigterm : Event::signal, number);
}
