/* Run program for bench/supervisor: the first thing it does is read
 * CLOCK_MONOTONIC; then it reports "<THIS> <pid> <nanoseconds>" into the
 * FIFO ../../marks (the sandbox root, seen from run.d/<name>) and waits
 * until a signal ends it. Linked against the shared C library like the
 * services of a real box, so that the supervisor's share of libc's pages
 * (its PSS) is measured as it would be there; the bare fork+exec runs the
 * same program, so the latency comparison is unaffected. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char *self = getenv("THIS");
    char line[256];
    int n = snprintf(line, sizeof line, "%s %d %lld\n", self ? self : "?", (int)getpid(),
                     (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    int fd = open("../../marks", O_WRONLY | O_NONBLOCK);
    if (fd < 0 || write(fd, line, (size_t)n) != n)
        return 1;
    close(fd);
    for (;;)
        pause();
}
