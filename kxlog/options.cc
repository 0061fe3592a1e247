/*
 * Turns the command line into an Options and checks that its sizes agree. Words are read left to
 * right; each number goes through a table of ranges and a strict decimal parser, and a repeated
 * option overrides the earlier one. The line limit is settled last, since it depends on -s and -t,
 * which may come in any order. On a bad result the options may already be partly changed.
 */
#include "options.h"

#include <stdio.h>
#include <string.h>

#include "stamp.h"

namespace {

struct NumberOption {
    char letter;
    std::uint64_t low, high;
};

constexpr NumberOption number_options[] = {
    {'s', 1, std::uint64_t{1} << 62},
    {'n', 0, 1000000},
    {'l', 1, max_line_limit},
};

const NumberOption* number_option(char letter)
{
    for (const auto& n : number_options)
        if (n.letter == letter)
            return &n;
    return nullptr;
}

// The bytes of the longest record: the line limit, the newline, the stamp.
std::uint64_t longest_record(const Options& o, std::size_t limit)
{
    return limit + 1 + (o.stamp ? stamp_size : 0);
}

// Settles the line limit against the size of a file: a record must fit
// into an empty file, or it could never be written.
bool settle_line_limit(Options& o, bool given, char* error, std::size_t error_size)
{
    if (!given) {
        // With -t the room is 1 + 28 = 29 bytes, so -s 29 is refused and -s 30 is the least. -s
        // 100 gives a limit of 71; a large file gets the default.
        const std::uint64_t room = longest_record(o, 0);
        if (o.max_size <= room) {
            snprintf(error, error_size, "-s %llu: too small for a line: at least %llu bytes",
                     static_cast<unsigned long long>(o.max_size),
                     static_cast<unsigned long long>(room + 1));
            return false;
        }
        o.line_limit = o.max_size - room < default_line_limit
                           ? static_cast<std::size_t>(o.max_size - room)
                           : default_line_limit;
        return true;
    }
    // A limit given with -l is never lowered to fit: -l 100 with -t needs 129 bytes, and a smaller
    // -s is an error.
    if (longest_record(o, o.line_limit) > o.max_size) {
        snprintf(error, error_size, "-s %llu: smaller than the longest line of -l %zu (%llu bytes)",
                 static_cast<unsigned long long>(o.max_size), o.line_limit,
                 static_cast<unsigned long long>(longest_record(o, o.line_limit)));
        return false;
    }
    return true;
}

}  // namespace

bool parse_number(const char* text, std::uint64_t low, std::uint64_t high, std::uint64_t& value)
{
    if (!*text)
        return false;
    std::uint64_t v = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        const auto digit = static_cast<unsigned>(*c - '0');
        // Refuses a value above high before it is computed, so v cannot overflow. With high
        // 1000000, 100000 may take a 0 but not a 1. high must be at least 9, or high - digit could
        // wrap.
        if (v > (high - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    if (v < low)
        return false;
    value = v;
    return true;
}

Parsed parse_options(int argc, char** argv, Options& o, char* error, std::size_t error_size)
{
    bool limit_given = false;
    int i = 1;
    // A lone "-" is not an option and ends the loop as the directory.
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
        const char* word = argv[i];
        if (strcmp(word, "--") == 0) {
            ++i;
            break;
        }
        for (const char* letter = word + 1; *letter; ++letter) {
            if (*letter == 't') {
                o.stamp = true;
                continue;
            }
            if (*letter == 'h')
                return Parsed::help;
            if (!number_option(*letter)) {
                snprintf(error, error_size, "unknown option -%c", *letter);
                return Parsed::bad;
            }
            // The value is the rest of the word (-s4096) or the whole next word (-s 4096), which
            // ++i consumes so that it is not read as an option or the directory.
            const char* value = letter[1] ? letter + 1 : i + 1 < argc ? argv[++i] : nullptr;
            if (!value) {
                snprintf(error, error_size, "option -%c needs a number", *letter);
                return Parsed::bad;
            }
            const NumberOption& range = *number_option(*letter);
            std::uint64_t n = 0;
            if (!parse_number(value, range.low, range.high, n)) {
                snprintf(error, error_size, "-%c %s: not a number from %llu to %llu", *letter, value,
                         static_cast<unsigned long long>(range.low),
                         static_cast<unsigned long long>(range.high));
                return Parsed::bad;
            }
            if (*letter == 's')
                o.max_size = n;
            else if (*letter == 'n')
                o.keep = n;
            else {
                o.line_limit = static_cast<std::size_t>(n);
                limit_given = true;
            }
            // The value used up the rest of this word, so no letters are left in it.
            break;
        }
    }
    if (i >= argc) {
        snprintf(error, error_size, "no directory given");
        return Parsed::bad;
    }
    if (i + 1 < argc) {
        snprintf(error, error_size, "one directory only, not also %s", argv[i + 1]);
        return Parsed::bad;
    }
    if (!argv[i][0]) {
        snprintf(error, error_size, "the directory is an empty name");
        return Parsed::bad;
    }
    // Not copied: dir points into argv, which must outlive the options.
    o.dir = argv[i];
    return settle_line_limit(o, limit_given, error, error_size) ? Parsed::run : Parsed::bad;
}
