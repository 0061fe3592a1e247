// The time stamp put in front of each record with -t: UTC, ISO 8601 with
// microseconds and a blank after it, always the same length, so the stamps
// of a log sort as their times do and a reader can cut them off by length:
//   2026-12-17T11:05:07.123456Z 
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t stamp_size = 28;

// Formats seconds since the epoch and microseconds (0 to 999999). Times
// outside the years 0000 to 9999 are clamped to them, so the length holds.
void format_stamp(std::int64_t seconds, long micros, char (&out)[stamp_size]);
