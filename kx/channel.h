// The client's two ways to the supervisor: command lines into the control
// FIFO, and the renames of the status file that end each of its passes.
#pragma once

#include <stdint.h>

#include <string_view>

enum class FifoOpen { ok, no_reader, missing, not_fifo, failed };

// Opens the FIFO for writing without blocking: with nobody reading it the
// open fails at once (ENXIO) instead of waiting for a reader for ever.
// fd is -1 unless the result is ok.
FifoOpen open_fifo(const char* path, int& fd);
// True when the supervisor runs: a process reads the FIFO or, for a user
// who may not open the FIFO, a process holds the run lock.
bool supervisor_running(const char* fifo_path, const char* lock_path);
// True when a process holds the record lock on the file: the supervisor
// holds its run lock for its whole life, also while it reopens its FIFO.
bool lock_held(const char* path);

// Writes the lines in as few writes as possible, each holding whole lines
// and no more than PIPE_BUF bytes, so no other writer's line can come
// between the bytes of one of ours. Gives up at the deadline (monotonic
// milliseconds). False with errno set on failure (EPIPE: the reader went).
bool write_lines(int fd, std::string_view lines, int64_t deadline_ms);

int64_t now_ms();

// How often the status file is looked at when inotify cannot be had.
inline constexpr int64_t watch_poll_ms = 100;

// The status file as stat() shows it: every pass replaces it, so a change
// of any of these is a new picture.
struct FileStamp {
    bool present = false;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t changed_s = 0;
    long changed_ns = 0;
    int64_t modified_s = 0;
    long modified_ns = 0;
};

// Sees every rename of a file into the status file's directory, and every
// close of the run lock (in the same directory) by a process that had it
// open for writing: the supervisor's, when it ends, however it ends.
// Without an inotify instance (the user's limit reached, a kernel without
// it) or without the directory, it polls: it looks at the status file every
// watch_poll_ms and counts each change as a rename.
struct StatusWatch {
    int fd = -1;                  // the inotify instance; -1 when polling
    const char* path = nullptr;   // the status file
    const char* file = nullptr;   // the status file's name within the directory
    const char* lock = nullptr;   // the run lock's name within the directory
    uint64_t renames = 0;         // renames of the status file seen so far
    uint64_t lock_closes = 0;     // closes of the run lock seen so far
    FileStamp stamp;              // polling: the status file as last seen
};

// Watches with inotify if it can, else polls (polling() then says so).
void start_watch(StatusWatch& watch, const char* status_path, const char* lock_path);
inline bool polling(const StatusWatch& watch) { return watch.fd < 0; }
// Counts what has arrived without waiting.
void collect_events(StatusWatch& watch);
// Waits until the status file is renamed again, the run lock is closed or
// the deadline passes (-1: no deadline); while polling, at most one
// interval. False when it returns without having seen anything.
bool wait_event(StatusWatch& watch, int64_t deadline_ms);

// A non-blocking, close-on-exec inotify instance (the plain call on kernels
// before 2.6.27); -1 with errno.
int open_inotify();
