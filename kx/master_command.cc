// kx master: whether a supervisor runs, and which process it is, told by
// the kernel's record of who holds the run lock. A pid file can name a
// process that has ended (or a stranger that got its pid since) while the
// lock cannot outlive its holder, so scripts that must signal the
// supervisor (the boot script's stop) take its pid from here.
#include "master_command.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "exit_codes.h"
#include "protocol/paths.h"

pid_t lock_holder(const char* path, bool& held)
{
    held = false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int r = fcntl(fd, F_GETLK, &whole);
    int saved = errno;
    close(fd);
    if (r != 0) {
        errno = saved;
        return -1;
    }
    held = whole.l_type != F_UNLCK;
    return held && whole.l_pid > 0 ? whole.l_pid : 0;
}

int show_master()
{
    bool held;
    pid_t pid = lock_holder(lock_path, held);
    if (pid < 0) {
        fprintf(stderr, "kx: %s: %s\n", lock_path, strerror(errno));
        return exit_not_reached;
    }
    if (!held) {
        fprintf(stderr, "kx: kx.master is not running (no process holds %s)\n", lock_path);
        return exit_not_running;
    }
    if (pid == 0)
        puts("kx.master: running (pid not visible from here)");
    else
        printf("kx.master: running (pid %d)\n", static_cast<int>(pid));
    return exit_done;
}
