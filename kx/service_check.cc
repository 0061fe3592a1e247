/*
 * Looks for what would keep services from starting or working as meant, by examining the file
 * system and asking whether the supervisor runs. check_startable stops at the first obstacle and
 * puts its reason into the caller's buffer, printing nothing; report_service prints that reason
 * and goes on to the finish, log and script checks. check_installation tests the shared paths
 * first, then hands either the given names or, through report_all_services, the whole root to
 * report_service. The reporting functions return problem counts, which their callers add up.
 */
#include "service_check.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel.h"
#include "names.h"
#include "program_check.h"
#include "protocol/paths.h"
#include "text.h"

namespace {

// Long enough for the root, a name and a suffix; longer paths fail to open.
constexpr size_t path_size = PATH_MAX + 64;

// The suffix brings its own slash: "web" with "/run" gives the root, then "/web/run". out must
// have room for path_size bytes, because that size is assumed here and not passed in.
void service_path(char* out, const char* name, const char* suffix = "")
{
    snprintf(out, path_size, "%s/%s%s", service_root, name, suffix);
}

// stat follows symbolic links, so a link to a directory counts as one; a path that cannot be
// examined counts as none.
bool is_directory(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Problems of one service, one line each; the number of lines.
int report_service(const char* name)
{
    char why[2 * path_size];
    int problems = 0;
    if (check_startable(name, why, sizeof why) != ServiceCheck::ok) {
        printf("%s: %s\n", name, why);
        ++problems;
        // A service that is merely broken still has a directory, so the checks below go on and may
        // add further lines. Without the directory they would have nothing to look at.
        if (!service_exists(name))
            return problems;
    }
    char finish[path_size];
    service_path(finish, name, "/finish");
    // A missing finish is no problem. When the file exists, errno in the message comes from the
    // second access, the one for X_OK.
    if (access(finish, F_OK) == 0 && access(finish, X_OK) != 0) {
        printf("%s: %s: %s\n", name, finish, strerror(errno));
        ++problems;
    }
    // A log subdirectory without an executable run: the service would be
    // logged into its files instead, likely not what was meant.
    char log_sub[path_size], log_run[path_size];
    service_path(log_sub, name, "/log");
    service_path(log_run, name, "/log/run");
    if (is_directory(log_sub) && access(log_run, X_OK) != 0) {
        printf("%s: %s: %s\n", name, log_run, strerror(errno));
        ++problems;
    }
    char run[path_size];
    service_path(run, name, "/run");
    // These two look at contents, not permissions, so a run already reported as not executable can
    // add a second line here. A missing finish cannot be read and adds nothing.
    problems += report_program(name, run);
    problems += report_program(name, finish);
    return problems;
}

// qsort passes pointers to the array's elements, which are themselves char*, hence the extra
// dereference before strcmp.
int by_name(const void* a, const void* b)
{
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

// The entries of a directory without the dot files, sorted; a list of
// heap strings ended by a null pointer, freed with free_entries.
char** sorted_entries(const char* dir)
{
    size_t count = 0, capacity = 16;
    char** names = static_cast<char**>(reallocate_or_exit(nullptr, capacity * sizeof(char*)));
    // A directory that cannot be opened gives an empty list, not an error.
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            // One slot stays free for the closing null pointer: with 15 names in 16 slots the
            // array grows to 32 before the sixteenth name is stored.
            if (count + 1 == capacity) {
                capacity *= 2;
                names = static_cast<char**>(reallocate_or_exit(names, capacity * sizeof(char*)));
            }
            size_t length = strlen(e->d_name) + 1;
            // The name is copied because the entry readdir returns may be overwritten by the next
            // call and is gone after closedir.
            names[count] = static_cast<char*>(reallocate_or_exit(nullptr, length));
            memcpy(names[count++], e->d_name, length);
        }
        closedir(d);
    }
    qsort(names, count, sizeof(char*), by_name);
    names[count] = nullptr;
    return names;
}

void free_entries(char** names)
{
    for (char** n = names; *n; ++n)
        free(*n);
    free(names);
}

// Every service under the root: a directory with a run program, or a group
// directory whose subdirectories are services.
int report_all_services()
{
    int problems = 0;
    char** tops = sorted_entries(service_root);
    for (char** top = tops; *top; ++top) {
        char path[path_size];
        service_path(path, *top);
        if (!is_directory(path)) {
            printf("%s: %s is not a directory\n", *top, path);
            ++problems;
            continue;
        }
        char run[path_size];
        service_path(run, *top, "/run");
        // F_OK, not X_OK: a run that exists but is not executable still marks a service, so it is
        // reported as such and its directory is not searched as a group.
        if (access(run, F_OK) == 0) {
            problems += report_service(*top);
            continue;
        }
        bool grouped = false;
        char** subs = sorted_entries(path);
        for (char** sub = subs; *sub; ++sub) {
            // Room for two directory entries of up to NAME_MAX bytes, the slash between them and
            // the terminating zero.
            char name[2 * NAME_MAX + 2];
            char subpath[path_size];
            snprintf(name, sizeof name, "%s/%s", *top, *sub);
            service_path(subpath, name);
            if (is_directory(subpath)) {
                grouped = true;
                problems += report_service(name);
            }
        }
        free_entries(subs);
        // With neither a run nor a subdirectory this is no group, so it is checked as a service,
        // and the line about its missing run shows the problem.
        if (!grouped)
            problems += report_service(*top);
    }
    free_entries(tops);
    return problems;
}

}  // namespace

bool service_exists(const char* name)
{
    char path[path_size];
    service_path(path, name);
    return is_directory(path);
}

ServiceCheck check_startable(const char* name, char* why, size_t size)
{
    char path[path_size];
    service_path(path, name);
    struct stat st {};
    if (stat(path, &st) != 0) {
        snprintf(why, size, "no such service (%s: %s)", path, strerror(errno));
        return ServiceCheck::unknown;
    }
    if (!S_ISDIR(st.st_mode)) {
        snprintf(why, size, "no such service (%s is not a directory)", path);
        return ServiceCheck::unknown;
    }
    char run[path_size];
    service_path(run, name, "/run");
    if (access(run, X_OK) != 0) {
        snprintf(why, size, "%s: %s", run, strerror(errno));
        return ServiceCheck::broken;
    }
    // For a grouped name the part before the last slash must exist as a directory under log_dir:
    // "web/api" needs "web" there. A name without a slash skips this test.
    if (const char* slash = strrchr(name, '/')) {
        char logs[path_size];
        snprintf(logs, sizeof logs, "%s/%.*s", log_dir, static_cast<int>(slash - name), name);
        if (!is_directory(logs)) {
            snprintf(why, size, "log directory %s is missing", logs);
            return ServiceCheck::broken;
        }
    }
    if (!settings_readable(name, why, size))
        return ServiceCheck::broken;
    return ServiceCheck::ok;
}

int check_installation(char* const* names, int count)
{
    int problems = 0;
    struct stat st {};
    if (stat(control_path, &st) != 0) {
        printf("%s: %s\n", control_path, strerror(errno));
        ++problems;
    } else if (!S_ISFIFO(st.st_mode)) {
        printf("%s: not a FIFO\n", control_path);
        ++problems;
    } else {
        if (st.st_mode & S_IWOTH) {
            printf("%s: writable by others\n", control_path);
            ++problems;
        }
        // Asked only once the path is known to be a FIFO, so a missing or wrong control path gives
        // one line and not a second about the supervisor.
        if (!supervisor_running(control_path, lock_path)) {
            printf("%s: kx.master is not running\n", control_path);
            ++problems;
        }
    }
    if (!is_directory(log_dir)) {
        printf("%s: log directory missing\n", log_dir);
        ++problems;
    }
    // Without the root, each service would be reported as missing, so the check ends here with
    // this one problem added.
    if (!is_directory(service_root)) {
        printf("%s: service root missing\n", service_root);
        return problems + 1;
    }
    if (count == 0)
        return problems + report_all_services();
    for (int i = 0; i < count; ++i) {
        char name[max_name_length + 1];
        const char* why;
        // An invalid name is counted and skipped; the remaining names are still checked. On
        // success name holds the form that report_service uses in paths.
        if (!canonical_name(names[i], name, why)) {
            printf("%s: invalid name: %s\n", names[i], why);
            ++problems;
        } else {
            problems += report_service(name);
        }
    }
    return problems;
}
