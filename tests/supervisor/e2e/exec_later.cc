// kx_e2e_exec_later: stands in for a new supervisor program whose start is
// slow, so that a test can make things happen during an upgrade's handover.
//   kx_e2e_exec_later PID MILLISECONDS PROGRAM [ARGUMENT...]
// Sends SIGTERM to PID (unless it is 0) and waits until it has ended, as a
// zombie that it leaves for the program to reap, then waits the time and
// executes PROGRAM with the arguments; descriptors, signal mask and pending
// signals stay as they were. (A shell script cannot do this: a shell reaps
// every child of its process, its own or not.)
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

bool is_zombie(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "re");
    if (!f)
        return false;
    char text[512] = "";
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char* paren = strrchr(text, ')');
    return paren && paren[1] == ' ' && paren[2] == 'Z';
}

void nap(long ms)
{
    timespec t {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    pid_t pid = static_cast<pid_t>(atol(argv[1]));
    if (pid > 0) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 1000 && !is_zombie(pid); ++i)
            nap(10);
    }
    nap(atol(argv[2]));
    execv(argv[3], argv + 3);
    perror(argv[3]);
    return 127;
}
