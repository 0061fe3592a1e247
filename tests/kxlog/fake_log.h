// A log directory in memory in place of files.cc (a link-time seam), for the
// unit tests of the writer and the fuzz target: every file rotated away is
// kept, and the disk can be made to fill up or refuse a new file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FakeLog {
    std::vector<std::string> old;  // every file rotated away, oldest first
    std::vector<bool> forced;      // per old file: rotated while forced was set
    std::string current;
    bool open = true;              // current is open (else a rotation only opens one)
    bool forcing = false;          // set around a rotation the caller asked for
    std::uint64_t space = UINT64_MAX;  // bytes the disk still takes
    int error = 28;                // errno of a full disk (ENOSPC)
    bool refuse_rotation = false;
    std::int64_t now_ms = 0;
    std::vector<int> reports;      // errors said on standard error
};

extern FakeLog fake_log;
