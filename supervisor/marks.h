// Marks: a client writes "mark TOKEN" behind its own command lines, in the
// same write, and waits for a published picture that lists its token; only
// a picture written after the supervisor read those lines can. The tokens
// of the last few marks are kept for a while and published in the state
// file (protocol/state_line.h). Kept in a fixed ring: a flood of marks
// costs no memory, it only pushes the oldest out early.
#pragma once

#include <stddef.h>
#include <time.h>

#include <string_view>

#include "protocol/state_line.h"

// How many marks are kept, and for how long (seconds): long enough for any
// client to read a picture after its write, short enough that a box whose
// clients have gone quiet stops writing the state file for them.
inline constexpr size_t marks_kept = marks_listed;
inline constexpr time_t mark_lifetime = mark_listed_seconds;

// A token a mark line may carry: graphic, at most max_mark_length bytes,
// no ':' or ',' (the state file's separators).
bool valid_mark_token(std::string_view token);

// Keeps the token, stamped with the time.
void note_mark(std::string_view token, time_t now);
// Forgets marks older than mark_lifetime (or from the future: the clock was
// set back); true when any is left.
bool prune_marks(time_t now);
void forget_marks();

// The kept marks with their times, oldest first, as an upgrade carries
// them over (note_mark in this order restores them): how many were put
// into out.
struct KeptMark {
    std::string_view token;
    time_t when;
};
size_t kept_marks(KeptMark (&out)[marks_kept]);

// The kept tokens, newest first, for the state file's header.
struct MarkTokens {
    struct iterator {
        size_t left;
        size_t at;
        std::string_view operator*() const;
        iterator& operator++();
        bool operator!=(const iterator& other) const { return left != other.left; }
    };
    iterator begin() const;
    iterator end() const { return {0, 0}; }
};
