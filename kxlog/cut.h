// Cutting the input into records, the unit the log is written and rotated
// in: a line with its newline, or, for a line longer than the limit, each
// piece of at most limit bytes, which gets a newline of its own. A record
// never holds a newline except at its end, so every file of the log ends on
// a whole line and a reader can count records by counting newlines.
#pragma once

#include <cstddef>
#include <span>

struct Cut {
    std::size_t take = 0;      // input bytes in the record; 0: none complete yet
    bool add_newline = false;  // the record ends with a newline the input did not have
};

// The record at the start of data: up to and including the first newline
// when it comes within limit + 1 bytes; else, once more than limit bytes
// stand without one, the first limit bytes. When the input has ended
// (final), whatever is left is a record of its own (newline added). limit
// must be at least 1.
Cut cut_record(std::span<const char> data, std::size_t limit, bool final);
