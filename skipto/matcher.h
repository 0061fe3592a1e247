// The single-pass matcher of skipto. Each input byte is compared with exactly
// one pattern byte and never looked at again: a byte that breaks a partial
// match is dropped, not tried as the start of a new one. So an occurrence that
// begins while an earlier partial match is in progress is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct Matcher {
    std::string_view pattern;
    // Leading pattern bytes matched by the bytes just before the next one;
    // carries over from one chunk to the next.
    std::size_t index = 0;
    // Bytes of all chunks scanned completely; 64-bit so that offsets past
    // 4 GiB come out right.
    std::uint64_t consumed = 0;
    // For patterns of up to 64 bytes: bit k of masks[c] is set when byte k
    // of the pattern is c (see feed).
    std::uint64_t masks[256] = {};
    // Position in the pattern of the byte searched for first (see feed): the
    // one whose first place in the pattern is latest.
    std::size_t rare = 0;
};

Matcher make_matcher(std::string_view pattern);

// Scans chunk from its start. Returns how many of its bytes run up to and
// including the one that completes the pattern, or 0 when none does; then the
// whole chunk counts as consumed. An empty pattern never matches.
std::size_t feed(Matcher& m, std::span<const unsigned char> chunk);

// Offset in the whole input of the first byte of the occurrence that feed
// completed at position end of its chunk. Its first bytes may have come in
// earlier chunks.
constexpr std::uint64_t match_offset(const Matcher& m, std::size_t end)
{
    return m.consumed + end - m.pattern.size();
}
