#include "matcher.h"

#include <string.h>

#include <algorithm>
#include <bit>

// The matcher can complete only where all of the pattern's bytes stand in the
// input, so feed looks for such full occurrences with memchr and memcmp, and
// works out the matcher's state only at the start of each one found: idle
// there, it completes the occurrence; in a partial match, it follows that one
// instead. That state depends in practice only on a few bytes before the
// start: stepping every possible state at once from a window before it
// leaves a single one after a few bytes (see window_state). Where it does
// not, the matcher is stepped from the last place where its state is known.

namespace {

// memchr pays a call and a set-up each time, which costs more than it saves
// where the byte comes every few bytes: look at a few bytes directly first.
constexpr std::size_t look_near = 16;

// Bytes before an occurrence stepped with every state possible at their start.
constexpr std::size_t window = 64;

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

// The start of the first full occurrence of the pattern that starts at or
// after at and ends before end, or end when there is none. The pattern's rare
// byte is looked for first: input dense with near-misses is dense with the
// pattern's first bytes, and that byte is in none of its shorter prefixes.
const unsigned char* find_full(const Matcher& m, const unsigned char* at, const unsigned char* end)
{
    const std::size_t len = m.pattern.size();
    if (static_cast<std::size_t>(end - at) < len)
        return end;
    const auto c = static_cast<unsigned char>(m.pattern[m.rare]);
    const unsigned char* last = end - len;  // the last possible start
    for (const unsigned char* hit = at + m.rare; (hit = find_byte(hit, last + m.rare + 1, c)) <= last + m.rare; ++hit) {
        const unsigned char* start = hit - m.rare;
        if (memcmp(start, m.pattern.data(), len) == 0)
            return start;
    }
    return end;
}

// Steps the matcher exactly from at, byte by byte, until it is idle after at
// least one step, the pattern completes (true, at just past its last byte), or
// end. A partial match is shorter than the pattern, so this takes at most as
// many steps as the pattern has bytes, once the start is at a place where the
// matcher is idle.
bool step_until_idle(const Matcher& m, const unsigned char*& at, const unsigned char* end,
                     std::size_t& index)
{
    while (at != end) {
        if (*at++ != static_cast<unsigned char>(m.pattern[index])) {
            index = 0;
            return false;
        }
        if (++index == m.pattern.size())
            return true;
    }
    return false;
}

// Steps exactly from from to to (to short of any completion).
std::size_t step_over(const Matcher& m, const unsigned char* from, const unsigned char* to,
                      std::size_t index)
{
    for (; from != to; ++from)
        index = *from == static_cast<unsigned char>(m.pattern[index]) ? index + 1 : 0;
    return index;
}

// The matcher's state at to when only the bytes [from, to) are known, for
// patterns of up to 64 bytes; to must lie short of any completion. All states
// are stepped at once: bit k - 1 of partial stands for k bytes matched, idle
// for none. A byte moves each partial match on or ends it, and moves idle to
// one byte matched or leaves it. A completion is dropped as impossible. Once
// one state is left, it is the state the matcher is in whatever it was in at
// from. Returns false when more than one state is left at to.
bool window_state(const Matcher& m, const unsigned char* from, const unsigned char* to,
                  std::size_t& index)
{
    const std::size_t len = m.pattern.size();
    const std::uint64_t last = std::uint64_t{1} << (len - 1);
    std::uint64_t partial = last - 1;
    bool idle = true;
    for (; from != to; ++from) {
        const std::uint64_t next = m.masks[*from];
        const bool was_idle = idle;
        idle = (partial & ~(next >> 1)) != 0 || (was_idle && !(next & 1));
        partial = ((partial << 1) | std::uint64_t{was_idle}) & next & ~last;
    }
    if (std::popcount(partial) + idle != 1)
        return false;
    index = idle ? 0 : std::countr_zero(partial) + 1;
    return true;
}

}  // namespace

Matcher make_matcher(std::string_view pattern)
{
    Matcher m{.pattern = pattern};
    std::size_t latest = 0;
    for (std::size_t k = 0; k < pattern.size(); ++k) {
        auto c = static_cast<unsigned char>(pattern[k]);
        if (k < 64)
            m.masks[c] |= std::uint64_t{1} << k;
        if (pattern.find(pattern[k]) == k && k >= latest)
            latest = m.rare = k;
    }
    return m;
}

std::size_t feed(Matcher& m, std::span<const unsigned char> chunk)
{
    const std::size_t len = m.pattern.size();
    const unsigned char* const begin = chunk.data();
    const unsigned char* const end = begin + chunk.size();
    const unsigned char* at = begin;  // the matcher is in state index here
    std::size_t index = len ? m.index : 0;

    while (len && at != end) {
        if (index != 0) {
            if (step_until_idle(m, at, end, index)) {
                m.index = 0;
                return static_cast<std::size_t>(at - begin);
            }
            continue;
        }
        const unsigned char* start = find_full(m, at, end);
        if (start == end) {
            // The state at the end carries over into the next chunk, where
            // an occurrence begun here may end.
            const unsigned char* from = end - std::min<std::size_t>(window, end - at);
            if (from == at || len > 64 || !window_state(m, from, end, index))
                index = step_over(m, at, end, 0);
            at = end;
            break;
        }
        const unsigned char* from = start - std::min<std::size_t>(window, start - at);
        if (from == at || len > 64 || !window_state(m, from, start, index))
            index = step_over(m, at, start, 0);
        at = start;
        if (index == 0) {
            m.index = 0;
            return static_cast<std::size_t>(start + len - begin);
        }
    }
    m.index = index;
    m.consumed += chunk.size();
    return 0;
}
