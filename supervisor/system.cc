#include "system.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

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
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int file_status(const char* path, struct stat* st) { return stat(path, st); }

int check_access(const char* path, int mode) { return access(path, mode); }

void* allocate_block(size_t size) { return malloc(size); }

void free_block(void* block) { free(block); }
