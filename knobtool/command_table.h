// The front-panel driver's vocabulary: the requests knobtool can issue, how
// their integer arguments are folded into the one value a request carries,
// and the single ioctl call that carries it.
#pragma once

#include <stdint.h>

// One request of the driver. A row whose request is 0 ends command_table.
struct CommandSpec {
    uint32_t request;        // ioctl request number
    int32_t arg_count;       // exact number of integer arguments
    int32_t returns_value;   // 1: the result is a value read; 0: 0 means success
    const char* keyword;     // the driver's own name for the request
    const char* help;        // synopsis, then "\n\t\t" and the description
};

// Walked from the first row up to the terminator; no count is kept.
extern const CommandSpec command_table[];

// The first four integer arguments of the command line, 0 where none given.
using ArgValues = int32_t[4];

// The value that goes to the driver with `request`, built from the first
// three slots. Out-of-range arguments are cut to the bits the driver reads.
uint32_t pack_argument(uint32_t request, const ArgValues& args);

// Exactly one ioctl on `fd` with the row's request and packed argument,
// passed by value. Returns the ioctl result unchanged (errno is not read).
int32_t issue_request(int fd, const CommandSpec& command, const ArgValues& args);

// The row whose keyword starts with `word` (ignoring case), or null.
// Prints "Ambiguous command" or "Unrecognized command" on standard output;
// an empty word gives null without a message.
const CommandSpec* find_command(const char* word);
