#include "cut.h"

#include <string.h>

#include <algorithm>

Cut cut_record(std::span<const char> data, std::size_t limit, bool final)
{
    const std::size_t look = std::min(data.size(), limit + 1);
    if (const void* nl = memchr(data.data(), '\n', look))
        return {static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1, false};
    if (data.size() > limit)
        return {limit, true};
    // With exactly limit bytes and no newline the next byte may still be
    // the newline that makes this a line of its own length, not a split.
    if (final && !data.empty())
        return {data.size(), true};
    return {};
}
