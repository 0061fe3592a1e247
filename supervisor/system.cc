#include "system.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "process_identity.h"

int send_kill(pid_t pid, int number) { return kill(pid, number); }

time_t current_time() { return time(nullptr); }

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
