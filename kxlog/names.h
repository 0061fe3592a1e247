// The names in a log directory. Readers of the log (kx log among them)
// depend on them, so they stay as they are:
//   current                      the file being written
//   old.NNNNNNNNNNNNNNNNNNNN     an older file: "old." and its sequence
//                                number in 20 decimal digits; a larger
//                                number is newer, and the fixed width makes
//                                the order of the names the order of age
//   lock                         empty; locked while a logger writes here
// Any other name is left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr char current_name[] = "current";
constexpr char lock_name[] = "lock";
constexpr std::string_view old_prefix = "old.";
constexpr std::size_t old_digits = 20;  // enough for any 64-bit number
constexpr std::size_t old_name_size = old_prefix.size() + old_digits + 1;

// The name of older file number seq, NUL-terminated.
void format_old_name(std::uint64_t seq, char (&out)[old_name_size]);

// True when name is an older file's name; its number in seq.
bool parse_old_name(std::string_view name, std::uint64_t& seq);
