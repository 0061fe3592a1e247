// The writer: records gathered into one append per read, the rotation to a
// new file before a record that would not fit, and what happens when the
// log cannot be written (a full disk, a file size limit, an I/O error):
// records are dropped and counted, never held, so the logger keeps reading
// and a service writing into it never stalls; once a second the writer
// tries again, and the first thing that it writes then is a line with the
// number of records dropped. Memory is fixed: the records stay in the
// caller's buffer and are appended with one writev.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "stamp.h"

// The log directory as the writer uses it. files.cc works on the real
// directory; the unit tests and the fuzz target link a fake in its place.
//
// Appends all of iov to current. False on failure, with errno set and the
// number of bytes that went in before it in written.
bool log_append(const iovec* iov, int count, std::size_t& written);
// Cuts current back to size bytes.
bool log_truncate(std::uint64_t size);
// Starts a new, empty current: the open one is renamed to the next older
// name and the oldest files beyond the kept count are removed. False, with
// errno set, when there is no open current afterwards; a later call then
// only opens one.
bool log_rotate();
// Says on standard error which call failed, with error, and that lines are
// dropped until the log can be written again.
void log_report(int error);
// Milliseconds on a clock that never goes back.
std::int64_t log_clock_ms();

constexpr int batch_slots = 256;
constexpr std::int64_t retry_ms = 1000;
constexpr std::size_t notice_size = 128;

struct Writer {
    std::uint64_t max_size = 0;
    std::size_t line_limit = 0;
    bool stamping = false;
    std::uint64_t size = 0;  // bytes in current

    // While blocked, records are dropped and counted; from retry_at on, a
    // retry starts a new current if rotate_pending, then writes the count.
    bool blocked = false;
    bool reported = false;  // the failure is on standard error already
    bool rotate_pending = false;
    int error = 0;
    std::uint64_t dropped = 0;
    std::int64_t retry_at = 0;

    // The time of the last read, and of the read that brought the first
    // byte of the unfinished line held over from an earlier read.
    char read_stamp[stamp_size] = {};
    char held_stamp[stamp_size] = {};
    char notice[notice_size] = {};

    // The records gathered for the next append.
    iovec iov[batch_slots] = {};
    int slots = 0;
    std::size_t bytes = 0;
    std::uint64_t records = 0;
};

// size: the bytes already in current; current_error: why there is none
// (0: there is one).
void writer_start(Writer& w, std::uint64_t max_size, std::size_t line_limit, bool stamping,
                  std::uint64_t size, int current_error);

// Writes every record that data holds whole and returns the bytes they
// took from its front; the rest is an unfinished line to be passed again,
// in front of the next read, as held. With final, the input has ended and
// nothing is left over. The first held bytes carry held_stamp, the others
// read_stamp.
std::size_t writer_feed(Writer& w, std::span<const char> data, std::size_t held, bool final);

// Retries a blocked writer when its time has come, or now with at_once.
// True when the writer is not blocked afterwards.
bool writer_retry(Writer& w, bool at_once);

// Starts a new current unless it is empty (after a retry if blocked).
void writer_rotate(Writer& w);

// Appends what is gathered and retries a blocked writer one last time.
// Returns the number of records dropped that no line in the log counts.
std::uint64_t writer_finish(Writer& w);
