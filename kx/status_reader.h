// The supervisor's published picture as the client reads it: the state
// file while the supervisor writes one (it holds the status file's lines
// and more, protocol/state_line.h), else the status file, every line parsed
// by the one reader of its format.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "protocol/status_line.h"
#include "text.h"

// The largest file read as a picture. A status file of a thousand services
// with long names and many links stays far below it; anything larger was
// not written by the supervisor (a link to /dev/zero, a file put there by
// hand) and is refused instead of filling the memory.
inline constexpr size_t max_picture_size = 8 << 20;

// One reading of the whole file; the records point into its text.
struct StatusPicture {
    bool present = false;          // the file exists
    int64_t written = 0;           // its modification time
    Text text;                     // the file's bytes
    StatusLine* records = nullptr;
    size_t count = 0;
    size_t bad_lines = 0;          // lines that are not well-formed records
    // Read from a state file: its pass number and the marks it lists; the
    // records carry their items.
    bool from_state = false;
    uint64_t pass = 0;
    NameList marks;
    // Why the last read failed: the file, and the system's error text or
    // what is wrong with the file.
    const char* fault_path = nullptr;
    char fault[64] = "";
};

// Reads the whole file (a status or a state file) in one go: the
// supervisor replaces it by a rename, so one open sees one complete
// picture. A missing file is an empty picture with present false. Only a
// regular file of at most max_picture_size bytes is read, and the open
// never waits (a FIFO put in its place): anything else, or a file that
// cannot be opened or read, gives false with the reason in the picture's
// fault, never an empty picture.
bool read_status(const char* path, StatusPicture& picture);
// The picture the supervisor published last: the state file if there is
// one, else the status file. False when one cannot be read.
bool read_picture(StatusPicture& picture);
// "kx: PATH: WHY" on standard error, for a picture that could not be read.
void report_unreadable(const StatusPicture& picture);
// The same from text already read (a test's sequence of pictures).
void read_status_text(std::string_view text, StatusPicture& picture);
void free_picture(StatusPicture& picture);
const StatusLine* find_record(const StatusPicture& picture, std::string_view name);
// How a run ended, from its raw wait status: "exit 1", "signal TERM",
// "signal SEGV (core dumped)", "signal 40"; "status unknown" for an adopted
// process.
void describe_end(int32_t wait_status, char* out, size_t size);
