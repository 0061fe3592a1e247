#include "system.h"

#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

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
