#include "log_files.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/paths.h"

namespace {

constexpr std::string_view older_prefix = "old.";
constexpr size_t older_digits = 20;

bool exists(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0;
}

bool is_directory(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// As the supervisor decides, which asks access(X_OK) as its own user (root
// on a box): a regular file with an execute bit.
bool is_program(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

bool has_older_file(const char* dir)
{
    bool found = false;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (is_older_file(e->d_name)) {
                found = true;
                break;
            }
        closedir(d);
    }
    return found;
}

void directory_source(LogSource& source, const char* name)
{
    snprintf(source.dir, sizeof source.dir, "%s/%s", log_dir, name);
    snprintf(source.file, sizeof source.file, "current");
    source.rotated = true;
}

// NAME.log or NAME.err, in the log directory or its group's subdirectory.
void file_source(LogSource& source, const char* name, const char* suffix)
{
    const char* slash = strrchr(name, '/');
    if (slash)
        snprintf(source.dir, sizeof source.dir, "%s/%.*s", log_dir, static_cast<int>(slash - name), name);
    else
        snprintf(source.dir, sizeof source.dir, "%s", log_dir);
    snprintf(source.file, sizeof source.file, "%s%s", slash ? slash + 1 : name, suffix);
    source.rotated = false;
}

bool source_present(const LogSource& source)
{
    char path[sizeof source.dir + sizeof source.file + 1];
    snprintf(path, sizeof path, "%s/%s", source.dir, source.file);
    return exists(path) || (source.rotated && has_older_file(source.dir));
}

}  // namespace

bool is_older_file(std::string_view name)
{
    if (name.size() != older_prefix.size() + older_digits || !name.starts_with(older_prefix))
        return false;
    // No substr: its out-of-range path would bring the C++ library's
    // exceptions into the program.
    for (size_t i = older_prefix.size(); i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

LogFound find_log(const char* name, bool err, LogSource& source)
{
    char service[PATH_MAX + 64];
    snprintf(service, sizeof service, "%s/%s", service_root, name);
    bool service_exists = is_directory(service);
    if (err) {
        file_source(source, name, ".err");
    } else if (service_exists) {
        char log_run[sizeof service + sizeof "/log/run"];
        snprintf(log_run, sizeof log_run, "%s/log/run", service);
        if (is_program(log_run))
            directory_source(source, name);
        else
            file_source(source, name, ".log");
    } else {
        // No service directory: the log left behind, either way.
        directory_source(source, name);
        if (!is_directory(source.dir))
            file_source(source, name, ".log");
    }
    if (source_present(source))
        return LogFound::found;
    return service_exists ? LogFound::no_log_yet : LogFound::unknown;
}

bool scan_back(int fd, TailScan& scan)
{
    if (scan.reached)
        return true;
    struct stat st {};
    if (fstat(fd, &st) < 0)
        return false;
    if (scan.wanted == 0) {
        scan.reached = true;
        scan.offset = st.st_size;
        return true;
    }
    // The newline before a line is what begins it; the one that ends the
    // log's last line begins nothing.
    char block[4096];
    for (off_t end = st.st_size; end > 0;) {
        off_t from = end > static_cast<off_t>(sizeof block) ? end - static_cast<off_t>(sizeof block) : 0;
        ssize_t got = pread(fd, block, static_cast<size_t>(end - from), from);
        if (got < 0)
            return false;
        if (got == 0)
            break;   // it shrank meanwhile: what is left counts from its start
        for (ssize_t i = got; i-- > 0;) {
            bool newline = block[i] == '\n';
            if (scan.at_end) {
                scan.at_end = false;
                if (newline)
                    continue;
            }
            if (newline && ++scan.seen == scan.wanted) {
                scan.reached = true;
                scan.offset = from + i + 1;
                return true;
            }
        }
        end = from;
    }
    return true;
}
