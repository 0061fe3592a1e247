// The supervisor's calls into the system that its policy depends on. The
// life table, the launcher, the service table and the need links make them
// only through these functions, so the unit tests and the fuzz target link
// fakes of them and run the real start, signal, restart, want and need
// policy above, failed forks and exhausted heaps included.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// Where a run or finish program's output goes: NAME.log and NAME.err in the
// log directory (pipe -1), or the write end of the service's log pipe as
// standard output, and as standard error too when with_err is set.
struct ChildOutput {
    int pipe = -1;
    bool with_err = false;
};

// What a child gets: where its output goes, and beyond 0, 1 and 2 the
// write end of its readiness pipe as the descriptor its directory declared
// (none by default).
struct ChildExtras {
    int ready_pipe = -1;     // our descriptor of the write end
    int notify_fd = 0;       // the number the child gets it as
    ChildOutput output;      // NAME.log and NAME.err, or the log pipe
};

// Starts the program ("run" or "finish") of the service name as a child with
// its fixed set-up (spawn.cc); its process id, or -1 with errno when no
// process could be made. Never waits for the child.
pid_t spawn_program(const char* name, const char* program, const ChildExtras& extras = {});

// Starts the service's logger, NAME/log/run, as a child reading the log
// pipe's read end (spawn.cc); its process id, or -1 with errno.
pid_t spawn_logger(const char* name, int read_fd);

// A pipe for a service's output, both ends close-on-exec and above the
// standard descriptors; false with errno set.
bool open_log_pipe(int (&fds)[2]);
void close_descriptor(int fd);                         // close

int send_kill(pid_t pid, int number);                  // kill
time_t current_time();                                 // time
int64_t monotonic_ms();                                // clock_gettime(CLOCK_MONOTONIC)
int file_status(const char* path, struct stat* st);    // stat
int check_access(const char* path, int mode);          // access
void* allocate_block(size_t size);                     // malloc
void free_block(void* block);                          // free

// True while the process pid runs and is the one that started start_ticks
// clock ticks after boot: not ended, not a zombie, not a later process
// that got its pid (kill with signal 0, then /proc/PID/stat). Asked only of
// adopted run processes, which are no children of ours.
bool still_running(pid_t pid, uint64_t start_ticks);

// Reads the file (a service directory's respawn or notification-fd) into
// buffer: the number of bytes read, at most size (a caller that must tell a
// longer file asks for one byte more than it takes), or -1 with errno
// (ENOENT: there is none). Never blocks: anything but a regular file is
// refused (EINVAL).
ssize_t read_service_file(const char* path, char* buffer, size_t size);

// A readiness pipe: ends[0] for us, non-blocking, raising SIGIO here when a
// byte arrives; ends[1] for the child. Both close-on-exec. -1 with errno.
int open_ready_pipe(int ends[2]);
ssize_t read_ready_pipe(int fd, char* buffer, size_t size);   // read
