// The supervisor's calls into the system that its policy depends on. The
// launcher, the service table, the need links and the exit handling make
// them only through these functions, so the unit tests link fakes of them
// and run the real start, signal, restart and need policy above, failed
// forks and exhausted heaps included.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// Starts the program ("run" or "finish") of the service name as a child with
// its fixed set-up (spawn.cc); its process id, or -1 with errno when no
// process could be made. Never waits for the child.
pid_t spawn_program(const char* name, const char* program);

int send_kill(pid_t pid, int number);                  // kill
time_t current_time();                                 // time
int file_status(const char* path, struct stat* st);    // stat
int check_access(const char* path, int mode);          // access
void* allocate(size_t size);                           // malloc
void release(void* block);                             // free
