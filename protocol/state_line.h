// The state file, kx.state: what the status line cannot say, published
// beside the status file in the same pass and replaced whole by rename the
// same way. The status file stays exactly as it is for its readers; the
// state file is written only while something uses it (a service directory
// that asks for a newer feature, or a client's mark, see below), so a box
// that uses none of it pays nothing, and it is removed once nothing does.
//
// Its first line is the header, then one line per record in the status
// file's order:
//
//   kx.state:1:PASS:MARKS
//   name:pid:started:wait status:reaped:manual:SIGTERM sent:finish pid:needs:needed by:ITEMS
//
// PASS counts the supervisor's passes since it started (each pass writes
// both files). MARKS are the tokens of the mark lines executed lately,
// newest first, joined by ',': a client writes "mark TOKEN" behind its own
// command lines, in the same write, and knows that the supervisor has read
// those lines once a picture lists its token (a picture from an earlier
// pass cannot). A record line is the ten status fields (status_line.h) and
// an eleventh: the record's items, joined by ',', each a word or
// "word=value"; neither holds ':', ',' or a blank. Readers ignore the items
// they do not know, so a feature adds an item without a new format.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string_view>

#include "status_line.h"

inline constexpr std::string_view state_magic = "kx.state";
inline constexpr std::string_view state_version = "1";

// A mark's token: what a client may write after "mark ".
inline constexpr size_t max_mark_length = 64;
// The header lists the tokens of at most this many marks, the newest, each
// for at most this many seconds after the supervisor read it. A header that
// lists fewer and not a client's token shows that its mark has not been
// read yet; a full one may have pushed it out.
inline constexpr size_t marks_listed = 32;
inline constexpr long long mark_listed_seconds = 120;

// The marks the supervisor lists of its own, for the upgrade line (the
// control word "upgrade"): it executes no line after that one in the old
// program, and before the first line after it, it lists
//   upgraded              the new program runs, with everything carried over
//   upgrade-failed=ERRNO  the program could not be executed; the old one
//                         goes on (ERRNO: the number execve or the handover
//                         failed with)
// So a client that writes "upgrade" and "mark TOKEN" in one write finds
// the outcome as the mark listed right after its token (marks run newest
// first).
inline constexpr std::string_view upgraded_mark = "upgraded";
inline constexpr std::string_view upgrade_failed_mark = "upgrade-failed";

struct StateHeader {
    uint64_t pass = 0;
    NameList marks;
};

// ---- writing ----

template <class Marks>
void put_state_header(FILE* out, uint64_t pass, const Marks& marks)
{
    fprintf(out, "%.*s:%.*s:%llu:", static_cast<int>(state_magic.size()), state_magic.data(),
            static_cast<int>(state_version.size()), state_version.data(),
            static_cast<unsigned long long>(pass));
    status_line_detail::put_names(out, marks);
    fputc('\n', out);
}

// Writes the items of one record after the ten fields and the ':' that
// opens the eleventh; the caller ends the line.
struct ItemWriter {
    FILE* out;
    bool first = true;

    void put(std::string_view key)
    {
        separate();
        fprintf(out, "%.*s", static_cast<int>(key.size()), key.data());
    }
    void put(std::string_view key, long long value)
    {
        separate();
        fprintf(out, "%.*s=%lld", static_cast<int>(key.size()), key.data(), value);
    }

private:
    void separate()
    {
        if (!first)
            fputc(',', out);
        first = false;
    }
};

// ---- reading ----

// The header line without its newline.
inline bool parse_state_header(std::string_view text, StateHeader& header)
{
    std::string_view f[4];
    if (split_status_fields(text, f, 4) != 4 || f[0] != state_magic || f[1] != state_version)
        return false;
    uint64_t pass;
    if (!status_line_detail::parse_unsigned(f[2], UINT64_MAX, pass))
        return false;
    header.pass = pass;
    header.marks = {f[3]};
    return true;
}

// A record line without its newline: the ten status fields and the items
// (into line.items).
inline bool parse_state_line(std::string_view text, StatusLine& line)
{
    std::string_view fields[status_fields + 1];
    if (split_status_fields(text, fields, status_fields + 1) != status_fields + 1)
        return false;
    if (!parse_status_fields(fields, line))
        return false;
    line.items = {fields[status_fields]};
    return true;
}
