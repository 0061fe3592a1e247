#include "run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "protocol/paths.h"

namespace {

// Started with descriptor 0, 1 or 2 closed, the open would take it: the
// control FIFO is later opened as descriptor 0 after closing it, which would
// drop the lock, and log lines on descriptor 2 would land in the lock file.
// Moved above them before any lock is taken; -1 (errno kept) on failure.
int keep_off_standard_descriptors(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    int high = fcntl(fd, F_DUPFD, 3);
    int saved = errno;
    close(fd);
    if (high < 0)
        errno = saved;
    else
        fcntl(high, F_SETFD, FD_CLOEXEC);
    return high;
}

void lock_or_exit(int fd)
{
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;
    if (fcntl(fd, F_SETLK, &whole) == 0)
        return;
    if (errno == EACCES || errno == EAGAIN)
        fprintf(stderr, "kx.master: %s: another supervisor runs on this root\n", lock_path);
    else
        perror(lock_path);
    exit(1);
}

}  // namespace

int take_run_lock()
{
    // The descriptor is never closed: the lock lasts as long as the process.
    // A record lock (not flock) is not shared with the children we start,
    // so a service that outlives us cannot keep the next supervisor out.
    int fd = keep_off_standard_descriptors(open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd < 0) {
        perror(lock_path);
        exit(1);
    }
    lock_or_exit(fd);
    return fd;
}

void keep_run_lock(int fd)
{
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    lock_or_exit(fd);
}
