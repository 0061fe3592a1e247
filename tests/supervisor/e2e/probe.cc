// kx_e2e_probe: a run or finish program for the end-to-end tests. It reports
// what the supervisor handed it, as "key=value" lines in the file named by
// its first argument:
//   fds=0,1,2        descriptors open at entry (found with fcntl, which opens
//                    nothing, so the list is exactly what exec left open)
//   pgid=N pid=N     its process group and id
//   blocked=1,17     signals blocked at entry (numbers, ascending)
//   ignored=13       signals whose disposition is SIG_IGN at entry
//   this=web         the THIS variable, or "(unset)"
//   cwd=/...         the working directory
//   stdin=eof        what a read of one byte from descriptor 0 gave
// With a second argument "pause" it then waits, with the mask it was given,
// until a signal ends it; otherwise it exits with status 0.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    // Probe descriptors before anything else can open one.
    std::string fds;
    rlimit lim{};
    long max_fd = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                      ? static_cast<long>(lim.rlim_cur)
                      : 4096;
    if (max_fd > 65536)
        max_fd = 65536;
    for (int fd = 0; fd < max_fd; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            fds += (fds.empty() ? "" : ",") + std::to_string(fd);
    }

    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    std::string blocked;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&mask, sig) == 1)
            blocked += (blocked.empty() ? "" : ",") + std::to_string(sig);
    }

    std::string ignored;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            ignored += (ignored.empty() ? "" : ",") + std::to_string(sig);
    }

    char c;
    ssize_t n = read(0, &c, 1);
    const char* in = n == 0 ? "eof" : n > 0 ? "data" : "error";

    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        strcpy(cwd, "(unknown)");
    const char* self = getenv("THIS");

    std::string report = "fds=" + fds + "\npgid=" + std::to_string(getpgrp()) +
                         "\npid=" + std::to_string(getpid()) + "\nblocked=" + blocked + "\nignored=" + ignored +
                         "\nthis=" + (self ? self : "(unset)") + "\ncwd=" + cwd +
                         "\nstdin=" + in + "\n";
    // Written to a temporary name and renamed, so a reader never sees half.
    std::string tmp = std::string(argv[1]) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f)
        return 3;
    fputs(report.c_str(), f);
    if (fclose(f) != 0 || rename(tmp.c_str(), argv[1]) != 0)
        return 3;

    if (argc > 2 && strcmp(argv[2], "pause") == 0) {
        for (;;)
            sigsuspend(&mask);
    }
    return 0;
}
