/*
 * Carries command lines into the control FIFO, tests whether its reader is alive, and counts
 * replacements of a status file. start_watch comes first: it leaves a valid inotify descriptor or
 * -1, and collect_events and wait_event choose inotify or polling by that. Both modes feed the
 * same counter of renames, which wait_event compares with its value on entry. Deadlines are
 * absolute now_ms() values, turned into a timeout anew before each poll, so retries never lengthen
 * a wait.
 */
#include "channel.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

FifoOpen open_fifo(const char* path, int& fd)
{
    // O_NONBLOCK stays set on the descriptor, and write_chunk relies on it: a full FIFO then gives
    // EAGAIN instead of blocking past the deadline.
    fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        // A plain file there (an echo into the path before the FIFO was
        // made) opens at once; nobody would ever read what went into it.
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
            return FifoOpen::ok;
        close(fd);
        fd = -1;
        return FifoOpen::not_fifo;
    }
    if (errno == ENXIO)
        return FifoOpen::no_reader;
    if (errno == ENOENT)
        return FifoOpen::missing;
    return FifoOpen::failed;
}

bool supervisor_running(const char* fifo_path, const char* lock_path)
{
    int fd;
    switch (open_fifo(fifo_path, fd)) {
    case FifoOpen::ok: close(fd); return true;
    case FifoOpen::failed: return lock_held(lock_path);
    default: return false;
    }
}

bool lock_held(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock whole {};
    // A write lock conflicts with read and write locks alike, and the zeroed start and length
    // cover the whole file. F_GETLK takes no lock; it sets l_type to F_UNLCK when nothing stands
    // in the way.
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    bool held = fcntl(fd, F_GETLK, &whole) == 0 && whole.l_type != F_UNLCK;
    close(fd);
    return held;
}

int64_t now_ms()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

int poll_timeout(int64_t deadline_ms)
{
    if (deadline_ms < 0)
        return -1;
    int64_t left = deadline_ms - now_ms();
    if (left <= 0)
        return 0;
    // Clamped because poll takes an int. With a deadline of 5000 and now_ms() at 4200 the result
    // is 800.
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// One write of a chunk of at most PIPE_BUF bytes: all of it or nothing.
bool write_chunk(int fd, const char* data, size_t size, int64_t deadline_ms)
{
    for (;;) {
        ssize_t n = write(fd, data, size);
        if (n == static_cast<ssize_t>(size))
            return true;
        if (n >= 0 || (errno != EAGAIN && errno != EINTR)) {
            if (n >= 0)
                errno = EIO;
            return false;
        }
        // After EINTR, or once poll reports room, the write is tried again: another writer may
        // have filled the FIFO first, so POLLOUT promises nothing.
        if (errno == EAGAIN) {
            pollfd p {fd, POLLOUT, 0};
            int r = poll(&p, 1, poll_timeout(deadline_ms));
            if (r == 0) {
                errno = ETIMEDOUT;
                return false;
            }
        }
    }
}

}  // namespace

bool write_lines(int fd, std::string_view lines, int64_t deadline_ms)
{
    size_t start = 0;
    while (start < lines.size()) {
        // Whole lines up to PIPE_BUF bytes; every line is shorter than that.
        size_t end = start;
        // Moves end past one newline at a time while the chunk still fits. With a PIPE_BUF of
        // 4096, lines of 3000 and 2000 bytes go out as two chunks, since 5000 is too much.
        for (;;) {
            size_t nl = lines.find('\n', end);
            if (nl == std::string_view::npos || nl + 1 - start > PIPE_BUF)
                break;
            end = nl + 1;
        }
        // Also reached when the rest has no newline at its end; chunks before it have already been
        // written.
        if (end == start) {
            errno = E2BIG;
            return false;
        }
        if (!write_chunk(fd, lines.data() + start, end - start, deadline_ms))
            return false;
        start = end;
    }
    return true;
}

namespace {

FileStamp stamp_of(const char* path)
{
    FileStamp f;
    struct stat st {};
    if (stat(path, &st) != 0)
        return f;
    f.present = true;
    f.inode = st.st_ino;
    f.size = st.st_size;
    f.changed_s = st.st_ctim.tv_sec;
    f.changed_ns = st.st_ctim.tv_nsec;
    f.modified_s = st.st_mtim.tv_sec;
    f.modified_ns = st.st_mtim.tv_nsec;
    return f;
}

// An inode number can be reused after a replacement, so size and times are compared too. Two
// stamps of a missing file are equal.
bool same_stamp(const FileStamp& a, const FileStamp& b)
{
    return a.present == b.present && a.inode == b.inode && a.size == b.size &&
           a.changed_s == b.changed_s && a.changed_ns == b.changed_ns &&
           a.modified_s == b.modified_s && a.modified_ns == b.modified_ns;
}

}  // namespace

int open_inotify()
{
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 && errno == ENOSYS) {
        // Kernels before 2.6.27 have only the plain call.
        fd = inotify_init();
        if (fd >= 0) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    return fd;
}

void start_watch(StatusWatch& watch, const char* status_path, const char* lock_path)
{
    const char* slash = strrchr(status_path, '/');
    char dir[PATH_MAX];
    // For "/run/kx/status" the slash is at 7, so dir becomes "/run/kx" and file "status". Both
    // paths need a slash, and the watch keeps pointers into them, so they must outlive it.
    snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - status_path), status_path);
    watch.path = status_path;
    watch.file = slash + 1;
    watch.lock = strrchr(lock_path, '/') + 1;
    watch.stamp = stamp_of(status_path);
    // No instance to be had (EMFILE: the user's limit of 128 reached by
    // many waiting clients; ENFILE; ENOSYS), no watch (ENOSPC), or no run
    // directory yet: the slower way works as well.
    watch.fd = open_inotify();
    if (watch.fd >= 0 && inotify_add_watch(watch.fd, dir, IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        close(watch.fd);
        watch.fd = -1;
    }
}

void collect_events(StatusWatch& watch)
{
    if (polling(watch)) {
        // Several replacements between two looks count as one, and lock_closes never moves in this
        // mode.
        FileStamp now = stamp_of(watch.path);
        if (!same_stamp(now, watch.stamp)) {
            watch.stamp = now;
            ++watch.renames;
        }
        return;
    }
    alignas(inotify_event) char buffer[4096];
    ssize_t got;
    // Reads until the queue is empty, which ends the loop only because the descriptor is
    // non-blocking.
    while ((got = read(watch.fd, buffer, sizeof buffer)) > 0) {
        for (char* p = buffer; p < buffer + got;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->len > 0 && (e->mask & IN_MOVED_TO) && strcmp(e->name, watch.file) == 0)
                ++watch.renames;
            if (e->len > 0 && (e->mask & IN_CLOSE_WRITE) && strcmp(e->name, watch.lock) == 0)
                ++watch.lock_closes;
            // len includes the padding after the name, so this lands on the next event.
            p += sizeof(inotify_event) + e->len;
        }
    }
}

bool wait_event(StatusWatch& watch, int64_t deadline_ms)
{
    uint64_t renames = watch.renames, closes = watch.lock_closes;
    if (polling(watch)) {
        int64_t wake = now_ms() + watch_poll_ms;
        // A deadline 30 ms away ends the sleep then, not after the full interval.
        if (deadline_ms >= 0 && deadline_ms < wake)
            wake = deadline_ms;
        poll(nullptr, 0, poll_timeout(wake));
        collect_events(watch);
        return watch.renames != renames;
    }
    for (;;) {
        collect_events(watch);
        if (watch.renames != renames || watch.lock_closes != closes)
            return true;
        pollfd p {watch.fd, POLLIN, 0};
        // Events for other files in the directory wake this too; the loop then counts nothing and
        // waits for what is left of the time.
        int r = poll(&p, 1, poll_timeout(deadline_ms));
        if (r == 0)
            return false;
        if (r < 0 && errno != EINTR)
            return false;
    }
}
