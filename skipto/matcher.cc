#include "matcher.h"

#include <string.h>

#include <algorithm>
#include <bit>

namespace {

// memchr pays a call and a set-up each time, which costs more than it saves
// where the first pattern byte comes every few bytes: look at a few bytes
// directly first.
constexpr std::size_t look_near = 16;

// Steps taken without branching before looking for the next start again.
constexpr std::size_t run_length = 64;

// Below this length the window test in feed cannot skip enough to pay.
constexpr std::size_t window_min = 4;

const unsigned char* find_byte(const unsigned char* at, const unsigned char* end,
                               unsigned char c)
{
    const unsigned char* near = at + std::min<std::size_t>(look_near, end - at);
    for (; at != near; ++at)
        if (*at == c)
            return at;
    if (at == end)
        return end;
    auto hit = static_cast<const unsigned char*>(memchr(at, c, end - at));
    return hit ? hit : end;
}

// Returns the position just after the last byte in [low, end) that occurs
// nowhere in the pattern, or low when there is none. Eight bytes are tested at
// a time without branching (the groups may overlap at low): on near-miss
// input a byte-at-a-time loop mispredicted its exit on almost every call.
const unsigned char* last_foreign(const Matcher& m, const unsigned char* low,
                                  const unsigned char* end)
{
    if (end - low < 8) {
        while (end > low && m.in_pattern[end[-1]])
            --end;
        return end;
    }
    for (;;) {
        const unsigned char* group = end - low > 8 ? end - 8 : low;
        unsigned flags = 0;
        for (int i = 0; i < 8; ++i)
            flags |= unsigned{!m.in_pattern[group[i]]} << i;
        if (flags)
            return group + std::bit_width(flags);
        if (group == low)
            return low;
        end = group;
    }
}

// Steps the matcher from at while a partial match is in progress, for
// patterns longer than 64 bytes; true when the pattern completes. Returns when
// it is idle again: the byte that broke the partial match is dropped.
bool step_bytes(const unsigned char*& at, const unsigned char* end, std::size_t& index,
                std::string_view pattern)
{
    while (at != end) {
        if (*at++ != static_cast<unsigned char>(pattern[index])) {
            index = 0;
            return false;
        }
        if (++index == pattern.size())
            return true;
    }
    return false;
}

// The same for patterns of up to 64 bytes, run_length steps at a time without
// branching, which beats stopping at every partial match where starts come
// every few bytes. The state is one bit (bit index - 1), none while idle, and
// a step moves it on when the byte is the next one of the pattern; a byte
// that breaks a partial match clears it without being tried as a start.
bool step_bits(const Matcher& m, const unsigned char*& at, const unsigned char* end,
               std::size_t& index)
{
    std::uint64_t state = index ? std::uint64_t{1} << (index - 1) : 0;
    const std::uint64_t last = std::uint64_t{1} << (m.pattern.size() - 1);
    const unsigned char* stop = at + std::min<std::size_t>(run_length, end - at);
    while (at != stop) {
        state = (state + state + (state == 0)) & m.masks[*at++];
        if (state & last)
            return true;
    }
    index = state ? std::countr_zero(state) + 1 : 0;
    return false;
}

}  // namespace

Matcher make_matcher(std::string_view pattern)
{
    Matcher m{.pattern = pattern};
    for (std::size_t k = 0; k < pattern.size(); ++k) {
        auto c = static_cast<unsigned char>(pattern[k]);
        m.in_pattern[c] = true;
        if (k < 64)
            m.masks[c] |= std::uint64_t{1} << k;
    }
    return m;
}

// The result is exactly that of comparing byte by byte; two shortcuts skip
// bytes that cannot change it. While no partial match is in progress, bytes
// other than the pattern's first one leave the matcher idle, so memchr finds
// the next start. And a byte that occurs nowhere in the pattern ends any
// partial match and leaves the matcher idle, so when one lies within the
// pattern's length of a start, no occurrence can begin at or before it and
// the matcher is idle right after it: everything up to it is skipped. That
// keeps input dense with near-misses (partial matches each ended by a
// foreign byte) fast.
std::size_t feed(Matcher& m, std::span<const unsigned char> chunk)
{
    const std::size_t len = m.pattern.size();
    const unsigned char* const begin = chunk.data();
    const unsigned char* const end = begin + chunk.size();
    const unsigned char* at = begin;
    std::size_t index = len ? m.index : 0;

    while (len && at != end) {
        if (index == 0) {
            at = find_byte(at, end, static_cast<unsigned char>(m.pattern[0]));
            if (at == end)
                break;
            if (len >= window_min && static_cast<std::size_t>(end - at) >= len) {
                const unsigned char* q = last_foreign(m, at + 1, at + len);
                if (q != at + 1) {
                    at = q;  // q[-1] occurs nowhere in the pattern
                    continue;
                }
            }
        }
        if (len <= 64 ? step_bits(m, at, end, index) : step_bytes(at, end, index, m.pattern)) {
            m.index = 0;
            return static_cast<std::size_t>(at - begin);
        }
    }
    m.index = index;
    m.consumed += chunk.size();
    return 0;
}
