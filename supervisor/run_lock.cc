#include "run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "paths.h"

void take_run_lock()
{
    // The descriptor is never closed: the lock lasts as long as the process.
    // A record lock (not flock) is not shared with the children we start,
    // so a service that outlives us cannot keep the next supervisor out.
    int fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror(lock_path);
        exit(1);
    }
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
