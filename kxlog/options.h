// kxlog's command line:
//   kxlog [-t] [-s BYTES] [-n FILES] [-l BYTES] DIRECTORY
// Options come before the directory; a value follows its letter in the same
// word or in the next one; "--" ends the options.
#pragma once

#include <cstddef>
#include <cstdint>

// The read buffer, the logger's only sizeable memory. An unfinished line
// stays in it until its end arrives, so the line limit is at most half of
// it, which leaves every read at least the other half. 16 KiB: reads of
// 64 KiB cost a third less CPU time per byte here, but a logger runs for
// every logged service, and even 16 KiB reads take a fifth of the CPU time
// of the other loggers measured (bench/logger).
constexpr std::size_t input_buffer_size = 16 * 1024;
constexpr std::size_t max_line_limit = input_buffer_size / 2;
constexpr std::size_t default_line_limit = max_line_limit;

struct Options {
    std::uint64_t max_size = 1048576;  // -s: bytes per file at most
    std::uint64_t keep = 10;           // -n: older files kept
    std::size_t line_limit = 0;        // -l: bytes of a line before it is split
    bool stamp = false;                // -t
    const char* dir = nullptr;
};

enum class Parsed { run, help, bad };

constexpr char usage_text[] =
    "usage: kxlog [-t] [-s BYTES] [-n FILES] [-l BYTES] DIRECTORY\n"
    "Writes standard input into DIRECTORY: the file current and at most FILES\n"
    "older ones, old.NUMBER (a larger number is newer), each at most BYTES.\n"
    "  -t        put the UTC time in front of each line (2026-12-17T11:05:07.123456Z)\n"
    "  -s BYTES  size of a file at most (default 1048576)\n"
    "  -n FILES  older files kept (default 10; 0 keeps current only)\n"
    "  -l BYTES  a longer line is split into lines of BYTES (at most and by default\n"
    "            8192; less by default when -s is smaller)\n"
    "Exit status: 0 all lines read were written; 1 lines were dropped and their\n"
    "number could not be written into the log; 2 bad usage; 3 the directory, its\n"
    "lock or current could not be opened, or standard input could not be read.\n";

// True when text is a decimal number from low to high.
bool parse_number(const char* text, std::uint64_t low, std::uint64_t high, std::uint64_t& value);

// Reads argv into options. On a bad command line, a message (without the
// program's name) is left in error.
Parsed parse_options(int argc, char** argv, Options& options, char* error, std::size_t error_size);
