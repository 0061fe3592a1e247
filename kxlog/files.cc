/*
 * Keeps the log directory: one current file that is appended to, and older files numbered upwards.
 * log_open comes first, since it sets the descriptors and settings the other functions share;
 * log_append then writes batches, and log_rotate renames current to the number after the newest,
 * opens a new one and prunes the oldest. A current_fd of -1 means there is no current to write:
 * appends fail until log_rotate manages to open one. Failures to open, write or rename are noted
 * in failed_call for log_report to print.
 */
#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>

#include "names.h"
#include "writer.h"

namespace {

int dir_fd = -1;
int current_fd = -1;
// Stays open as long as the program runs: closing a descriptor of the lock file would drop the
// process's fcntl lock.
int lock_fd = -1;
std::uint64_t keep_count = 0;
const char* dir_path = "";
// The call that failed last and its file, for log_report.
char failed_call[PATH_MAX + 64];

void note_failure(const char* call, const char* name)
{
    snprintf(failed_call, sizeof failed_call, "%s %s%s%s", call, dir_path, *name ? "/" : "", name);
}

// Directory entries are read with the system call itself: opendir would
// allocate, and the logger's memory stays fixed.
alignas(8) char entries[4096];
// The name follows 8 bytes of inode, 8 of offset, 2 of record length and 1 of type: 19. The
// length, read at 16, leads to the next entry.
constexpr std::size_t entry_name_offset = 19;  // in struct linux_dirent64

struct OldFiles {
    std::uint64_t count = 0;
    std::uint64_t newest = 0;
    std::uint64_t oldest = 0;  // the oldest from the floor on
    bool any_from_floor = false;
};

// Counts the older files and finds the newest one and the oldest one whose
// number is floor or more.
bool scan_old(OldFiles& found, std::uint64_t floor)
{
    found = {};
    // The previous scan left the shared descriptor at the end, where a further read would find no
    // entries.
    if (lseek(dir_fd, 0, SEEK_SET) < 0)
        return false;
    for (;;) {
        const long n = syscall(SYS_getdents64, dir_fd, entries, sizeof entries);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (long at = 0; at < n;) {
            unsigned short length = 0;
            memcpy(&length, entries + at + 16, sizeof length);
            std::uint64_t seq = 0;
            if (parse_old_name(entries + at + entry_name_offset, seq)) {
                ++found.count;
                if (seq > found.newest)
                    found.newest = seq;
                if (seq >= floor && (!found.any_from_floor || seq < found.oldest)) {
                    found.oldest = seq;
                    found.any_from_floor = true;
                }
            }
            at += length;
        }
    }
}

// Removes the oldest files until no more than keep_count are left. One
// that cannot be removed is passed over (and said so).
void prune()
{
    // Each round rescans and either gets rid of a file or raises the floor past one that resists.
    // With keep 3 and files 4 to 8, it removes 4 and 5; if 4 cannot go, floor becomes 5, and 5 and
    // 6 go instead, as 4 still counts.
    std::uint64_t floor = 0;
    for (;;) {
        OldFiles found;
        if (!scan_old(found, floor) || found.count <= keep_count || !found.any_from_floor)
            return;
        char name[old_name_size];
        format_old_name(found.oldest, name);
        if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) {
            dprintf(2, "kxlog: remove %s/%s: %s\n", dir_path, name, strerror(errno));
            floor = found.oldest + 1;
        }
    }
}

bool open_current()
{
    // Read access is there for end_unfinished_line, which looks at the last byte.
    current_fd = openat(dir_fd, current_name, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (current_fd < 0)
        note_failure("open", current_name);
    return current_fd >= 0;
}

// A logger that ended in the middle of an append may have left part of a
// line at the end; the next line starts on a line of its own.
void end_unfinished_line(std::uint64_t& size)
{
    char last = '\n';
    if (size > 0 && pread(current_fd, &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n' &&
        write(current_fd, "\n", 1) == 1)
        ++size;
}

bool make_directories(const char* path)
{
    char partial[PATH_MAX];
    const std::size_t len = strlen(path);
    if (len >= sizeof partial) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(partial, path, len + 1);
    // Starting at 1 skips a leading slash, which would give an empty path. "/a/b/c" makes /a, then
    // /a/b, and the last mkdir makes /a/b/c.
    for (std::size_t i = 1; i < len; ++i) {
        if (partial[i] != '/')
            continue;
        partial[i] = '\0';
        mkdir(partial, 0755);  // what fails here shows in the last one
        partial[i] = '/';
    }
    return mkdir(partial, 0755) == 0 || errno == EEXIST;
}

bool open_directory(const char* dir)
{
    dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 && errno == ENOENT) {
        if (!make_directories(dir)) {
            dprintf(2, "kxlog: create directory %s: %s\n", dir, strerror(errno));
            return false;
        }
        dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (dir_fd < 0)
        dprintf(2, "kxlog: open directory %s: %s\n", dir, strerror(errno));
    return dir_fd >= 0;
}

bool lock_directory()
{
    lock_fd = openat(dir_fd, lock_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (lock_fd < 0) {
        dprintf(2, "kxlog: open %s/%s: %s\n", dir_path, lock_name, strerror(errno));
        return false;
    }
    // The zeroed l_start and l_len cover the file from its start to any length. F_SETLK fails at
    // once instead of waiting.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(lock_fd, F_SETLK, &whole) == 0)
        return true;
    if (errno == EAGAIN || errno == EACCES)
        dprintf(2, "kxlog: lock %s/%s: another kxlog writes into this directory\n", dir_path, lock_name);
    else
        dprintf(2, "kxlog: lock %s/%s: %s\n", dir_path, lock_name, strerror(errno));
    return false;
}

}  // namespace

bool log_open(const char* dir, std::uint64_t keep, std::uint64_t& size, int& current_error)
{
    dir_path = dir;
    keep_count = keep;
    // The lock comes before current is touched, so a second logger cannot append a newline or
    // prune here.
    if (!open_directory(dir) || !lock_directory())
        return false;
    size = 0;
    current_error = 0;
    if (!open_current()) {
        current_error = errno;
        if (current_error != ENOSPC && current_error != EDQUOT) {
            dprintf(2, "kxlog: %s: %s\n", failed_call, strerror(current_error));
            return false;
        }
        return true;
    }
    struct stat st;
    if (fstat(current_fd, &st) == 0)
        size = static_cast<std::uint64_t>(st.st_size);
    end_unfinished_line(size);
    prune();
    return true;
}

void log_close()
{
    if (current_fd >= 0)
        close(current_fd);
    current_fd = -1;
}

// written counts what reached the file even when false is returned. count must not exceed
// batch_slots, the room in rest.
bool log_append(const iovec* iov, int count, std::size_t& written)
{
    written = 0;
    iovec rest[batch_slots];
    while (count > 0) {
        if (current_fd < 0) {
            errno = EBADF;
            note_failure("write", current_name);
            return false;
        }
        const ssize_t n = writev(current_fd, iov, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A result of 0 sets no errno, and trying again could loop forever.
            if (n == 0)
                errno = EIO;
            note_failure("write", current_name);
            return false;
        }
        written += static_cast<std::size_t>(n);
        // Went in only in part: go on from where it stopped.
        std::size_t done = static_cast<std::size_t>(n);
        // With pieces of 10, 5 and 20 bytes and 12 written, the first is passed over and done is
        // 2: the second goes on at offset 2 with 3 bytes left.
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0 && done > 0) {
            // iov may already point into rest, so the ranges can overlap; the caller's array stays
            // unchanged.
            memmove(rest, iov, static_cast<std::size_t>(count) * sizeof *iov);
            rest[0].iov_base = static_cast<char*>(rest[0].iov_base) + done;
            rest[0].iov_len -= done;
            iov = rest;
        }
    }
    return true;
}

bool log_truncate(std::uint64_t size)
{
    return ftruncate(current_fd, static_cast<off_t>(size)) == 0;
}

bool log_rotate()
{
    if (current_fd >= 0) {
        OldFiles found;
        if (!scan_old(found, 0)) {
            note_failure("read directory", "");
            return false;
        }
        char name[old_name_size];
        // Counting on from the newest keeps the numbers in order of age even where there are gaps;
        // a directory without older files starts at 1.
        format_old_name(found.newest + 1, name);
        // A current removed from under the logger is simply started anew.
        if (renameat(dir_fd, current_name, dir_fd, name) != 0 && errno != ENOENT) {
            note_failure("rename", current_name);
            return false;
        }
        close(current_fd);
        // If the open below fails, this lets the next call skip the rename and only try the open
        // again.
        current_fd = -1;
    }
    if (!open_current())
        return false;
    prune();
    return true;
}

void log_report(int error)
{
    dprintf(2, "kxlog: %s: %s; dropping lines until it can write again\n", failed_call, strerror(error));
}

std::int64_t log_clock_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678901 ns give 12345. Setting the system time does not move this clock, so
    // differences between two readings hold.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
