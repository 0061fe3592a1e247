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

// Sees every rename of a file into the status file's directory, and every
// close of the run lock (in the same directory) by a process that had it
// open for writing: the supervisor's, when it ends, however it ends.
struct StatusWatch {
    int fd = -1;
    const char* file = nullptr;   // the status file's name within the directory
    const char* lock = nullptr;   // the run lock's name within the directory
    uint64_t renames = 0;         // renames of the status file seen so far
    uint64_t lock_closes = 0;     // closes of the run lock seen so far
};

bool start_watch(StatusWatch& watch, const char* status_path, const char* lock_path);
// Counts what has arrived without waiting.
void collect_events(StatusWatch& watch);
// Waits until the status file is renamed again, the run lock is closed or
// the deadline passes (-1: no deadline). False when the time ran out.
bool wait_event(StatusWatch& watch, int64_t deadline_ms);
