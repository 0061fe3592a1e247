#include "service_check.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "channel.h"
#include "names.h"
#include "paths.h"

namespace {

std::string service_path(const std::string& name) { return std::string(service_root) + "/" + name; }

bool is_directory(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Problems of one service, one line each; the number of lines.
int report_service(const std::string& name)
{
    std::string why;
    int problems = 0;
    if (check_startable(name, why) != ServiceCheck::ok) {
        printf("%s: %s\n", name.c_str(), why.c_str());
        ++problems;
        if (!service_exists(name))
            return problems;
    }
    std::string finish = service_path(name) + "/finish";
    if (access(finish.c_str(), F_OK) == 0 && access(finish.c_str(), X_OK) != 0) {
        printf("%s: %s: %s\n", name.c_str(), finish.c_str(), strerror(errno));
        ++problems;
    }
    return problems;
}

std::vector<std::string> sorted_entries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    for (size_t i = 1; i < names.size(); ++i)
        for (size_t j = i; j > 0 && names[j] < names[j - 1]; --j)
            names[j].swap(names[j - 1]);
    return names;
}

// Every service under the root: a directory with a run program, or a group
// directory whose subdirectories are services.
int report_all_services()
{
    int problems = 0;
    for (const std::string& top : sorted_entries(service_root)) {
        std::string path = service_path(top);
        if (!is_directory(path)) {
            printf("%s: %s is not a directory\n", top.c_str(), path.c_str());
            ++problems;
            continue;
        }
        if (access((path + "/run").c_str(), F_OK) == 0) {
            problems += report_service(top);
            continue;
        }
        bool grouped = false;
        for (const std::string& sub : sorted_entries(path)) {
            if (is_directory(path + "/" + sub)) {
                grouped = true;
                problems += report_service(top + "/" + sub);
            }
        }
        if (!grouped)
            problems += report_service(top);
    }
    return problems;
}

}  // namespace

bool service_exists(const std::string& name) { return is_directory(service_path(name)); }

ServiceCheck check_startable(const std::string& name, std::string& why)
{
    std::string path = service_path(name);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        why = "no such service (" + path + ": " + strerror(errno) + ")";
        return ServiceCheck::unknown;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "no such service (" + path + " is not a directory)";
        return ServiceCheck::unknown;
    }
    std::string run = path + "/run";
    if (access(run.c_str(), X_OK) != 0) {
        why = run + ": " + strerror(errno);
        return ServiceCheck::broken;
    }
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        std::string logs = std::string(log_dir) + "/" + name.substr(0, slash);
        if (!is_directory(logs)) {
            why = "log directory " + logs + " is missing";
            return ServiceCheck::broken;
        }
    }
    return ServiceCheck::ok;
}

int check_installation(const char* const* names, int count)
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
        if (!supervisor_running(control_path)) {
            printf("%s: kx.master is not running\n", control_path);
            ++problems;
        }
    }
    if (!is_directory(log_dir)) {
        printf("%s: log directory missing\n", log_dir);
        ++problems;
    }
    if (!is_directory(service_root)) {
        printf("%s: service root missing\n", service_root);
        return problems + 1;
    }
    if (count == 0)
        return problems + report_all_services();
    for (int i = 0; i < count; ++i) {
        std::string name;
        const char* why;
        if (!canonical_name(names[i], name, why)) {
            printf("%s: invalid name: %s\n", names[i], why);
            ++problems;
        } else {
            problems += report_service(name);
        }
    }
    return problems;
}
