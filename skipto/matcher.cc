#include "matcher.h"

#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// Bytes in a group tested by find_full_group, and the shortest pattern for
// which that search is used. Measured on near-miss input (partial matches of
// up to 6 bytes): from 10 bytes on (groups 3 bytes apart) it beat the window
// test alone, at 9 it was even.
constexpr std::size_t group_size = 8;
constexpr std::size_t group_min = 10;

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

// A run of len or more bytes that all occur in the pattern, starting at or
// after at, fully contains a group of group_size bytes starting at
// at + j * stride for some j, when stride = len - group_size + 1: the places
// where such a group fits in the run are stride consecutive positions, one of
// which is a group start. So when every group has a byte foreign to the
// pattern, no such run lies in [at, end), and no occurrence can complete
// there. Returns the start of the first group, among those that lie wholly
// before end, whose bytes all occur in the pattern, or end when there is
// none. The only branch, one per group or pair of groups, is taken on the
// way out: near-miss input thus costs no mispredictions, unlike loops that
// branch on every few bytes.
const unsigned char* find_full_group(const Matcher& m, const unsigned char* at,
                                     const unsigned char* end, std::ptrdiff_t stride)
{
    // Offsets rather than pointers, which the last step may take past end.
    constexpr std::ptrdiff_t group = group_size;
    const std::ptrdiff_t n = end - at;
    std::ptrdiff_t i = 0;
#ifdef __SSE2__
    if (m.few_distinct) {
        // Two groups per 16-byte vector, each byte compared with all the
        // pattern's distinct bytes: bit k of the mask is set when byte k
        // occurs in the pattern.
        __m128i set[16];
        for (int k = 0; k < 16; ++k)
            set[k] = _mm_set1_epi8(static_cast<char>(m.distinct[k]));
        auto in_pattern = [&](__m128i v) {
            __m128i hit = _mm_cmpeq_epi8(v, set[0]);
            for (int k = 1; k < 16; ++k)
                hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, set[k]));
            return static_cast<unsigned>(_mm_movemask_epi8(hit));
        };
        auto load_group = [&](std::ptrdiff_t j) {
            return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + j));
        };
        for (; n - i >= stride + group; i += 2 * stride) {
            unsigned bits = in_pattern(_mm_unpacklo_epi64(load_group(i), load_group(i + stride)));
            if (((bits & 0xff) == 0xff) | ((bits >> 8) == 0xff))
                return at + ((bits & 0xff) == 0xff ? i : i + stride);
        }
        if (n - i >= group && (in_pattern(load_group(i)) & 0xff) == 0xff)
            return at + i;
        return end;
    }
#endif
    for (; n - i >= group; i += stride) {
        bool all = true;
        for (std::size_t k = 0; k < group_size; ++k)
            all &= m.in_pattern[at[i + k]];
        if (all)
            return at + i;
    }
    return end;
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
    std::size_t n = 0;
    for (int c = 0; c < 256; ++c)
        if (m.in_pattern[c] && n++ < 16)
            m.distinct[n - 1] = static_cast<unsigned char>(c);
    m.few_distinct = n > 0 && n <= 16;
    for (std::size_t k = n; m.few_distinct && k < 16; ++k)
        m.distinct[k] = m.distinct[k % n];  // repeats change nothing
    return m;
}

// The result is exactly that of comparing byte by byte; two shortcuts skip
// bytes that cannot change it. While no partial match is in progress, bytes
// other than the pattern's first one leave the matcher idle, so memchr finds
// the next start. And a byte that occurs nowhere in the pattern ends any
// partial match and leaves the matcher idle, so when one lies within the
// pattern's length of a start, no occurrence can begin at or before it and
// the matcher is idle right after it: everything up to it is skipped. Then,
// for patterns of group_min bytes or more, find_full_group passes over all
// stretches where foreign bytes lie closer together than the pattern's
// length, up to the last foreign byte before the first stretch without any.
// That keeps input dense with near-misses (partial matches each ended by a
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
                    if (len >= group_min) {
                        // No occurrence completes before the last foreign
                        // byte ahead of the first group without one, and the
                        // matcher is idle right after that byte.
                        auto stride = static_cast<std::ptrdiff_t>(len - group_size + 1);
                        at = last_foreign(m, at, find_full_group(m, at, end, stride));
                    }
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
