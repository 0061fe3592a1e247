// Building blocks of test datagrams, joined with +: ff(6) + copies(mac).
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace datagram {

using Bytes = std::vector<unsigned char>;
using Mac = std::array<unsigned char, 6>;

inline Bytes ff(std::size_t count) { return Bytes(count, 0xFF); }
inline Bytes fill(std::size_t count, unsigned char b) { return Bytes(count, b); }
inline Bytes copies(const Mac& m, std::size_t count = 16)
{
    Bytes b;
    for (std::size_t i = 0; i < count; ++i)
        b.insert(b.end(), m.begin(), m.end());
    return b;
}
inline Bytes first(Bytes b, std::size_t count)
{
    // A count above the current size would append zero bytes rather than fail, so callers keep it
    // at or below b.size().
    b.resize(count);
    return b;
}
inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The length is 6 + 16 * 6 = 102 bytes, the shortest datagram the tests expect to be accepted.
inline Bytes magic(const Mac& m) { return ff(6) + copies(m); }

}  // namespace datagram
