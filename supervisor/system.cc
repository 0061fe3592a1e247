#include "system.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

int send_kill(pid_t pid, int number) { return kill(pid, number); }

time_t current_time() { return time(nullptr); }

int file_status(const char* path, struct stat* st) { return stat(path, st); }

int check_access(const char* path, int mode) { return access(path, mode); }

void* allocate_block(size_t size) { return malloc(size); }

void free_block(void* block) { free(block); }
