#include "system.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "process_identity.h"
namespace {

// A descriptor of a log pipe must not be 0, 1 or 2 (the supervisor may have
// been started with one closed): the control FIFO is opened as 0 after
// closing it, and log lines on 2 would go into the pipe. Moved above them,
// close-on-exec; -1 with errno on failure.
int above_standard_descriptors(int fd)
{
    if (fd > 2)
        return fd;
    int high = fcntl(fd, F_DUPFD, 3);
    int saved = errno;
    close(fd);
    if (high < 0) {
        errno = saved;
        return -1;
    }
    fcntl(high, F_SETFD, FD_CLOEXEC);
    return high;
}

}  // namespace

bool open_log_pipe(int (&fds)[2])
{
    if (pipe2(fds, O_CLOEXEC) < 0) {
        // Kernels before 2.6.27 have only the plain call.
        if (errno != ENOSYS || pipe(fds) < 0)
            return false;
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    }
    for (int& fd : fds)
        fd = above_standard_descriptors(fd);
    if (fds[0] >= 0 && fds[1] >= 0)
        return true;
    int saved = errno;
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    errno = saved;
    return false;
}

void close_descriptor(int fd) { close(fd); }

int send_kill(pid_t pid, int number) { return kill(pid, number); }

time_t current_time() { return time(nullptr); }

int64_t monotonic_ms()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int file_status(const char* path, struct stat* st) { return stat(path, st); }

int check_access(const char* path, int mode) { return access(path, mode); }

void* allocate_block(size_t size) { return malloc(size); }

void free_block(void* block) { free(block); }

bool still_running(pid_t pid, uint64_t start_ticks)
{
    if (pid <= 0 || (kill(pid, 0) < 0 && errno == ESRCH))
        return false;
    ProcessFacts facts;
    return read_process_facts("/proc", pid, facts) && !has_ended(facts) &&
           facts.start_ticks == start_ticks;
}

ssize_t read_service_file(const char* path, char* buffer, size_t size)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return static_cast<ssize_t>(got);
}

namespace {

// A supervisor started with 0, 1 or 2 closed must not hand those numbers
// to a pipe: the child's set-up closes and reopens them.
bool move_above_standard(int& fd)
{
    if (fd > 2)
        return true;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = moved;
    return moved >= 0;
}

}  // namespace

int open_ready_pipe(int ends[2])
{
    if (pipe2(ends, O_CLOEXEC) < 0)
        return -1;
    if (!move_above_standard(ends[0]) || !move_above_standard(ends[1])) {
        int saved = errno;
        for (int i = 0; i < 2; ++i)
            if (ends[i] >= 0)
                close(ends[i]);
        errno = saved;
        return -1;
    }
    // Like the control FIFO: a byte written wakes the loop with SIGIO.
    fcntl(ends[0], F_SETOWN, getpid());
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK | O_ASYNC);
    return 0;
}

ssize_t read_ready_pipe(int fd, char* buffer, size_t size) { return read(fd, buffer, size); }
