#include "magic.h"

#include <ctype.h>
#include <string.h>

namespace {

constexpr std::size_t min_sync_run = 6;
constexpr std::size_t mac_copies = 16;
constexpr std::size_t copies_length = mac_copies * mac_length;

bool copies_of(std::span<const unsigned char, copies_length> block,
               std::span<const unsigned char, mac_length> mac)
{
    for (std::size_t i = 0; i < copies_length; i += mac_length)
        if (memcmp(block.data() + i, mac.data(), mac_length) != 0)
            return false;
    return true;
}

}  // namespace

int hex_digit_value(int c)
{
    // The program never sets a locale, so these see only ASCII hex digits.
    if (!isxdigit(c))
        return -1;
    if (isdigit(c))
        return c - '0';
    return isupper(c) ? c - 'A' + 10 : c - 'a' + 10;
}

int parse_mac(const char* text, std::span<unsigned char, mac_length> destination)
{
    std::size_t groups = 0;
    // Unsigned so that a long group wraps harmlessly; only the low 8 bits count.
    unsigned value = 0;
    for (auto p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        int d = hex_digit_value(*p);
        if (d < 0) {
            destination[groups] = static_cast<unsigned char>(value);
            ++groups;
            value = 0;
            if (groups == mac_length)
                return 0;
        } else {
            value = value * 16 + static_cast<unsigned>(d);
        }
    }
    if (groups != mac_length - 1)
        return 0;
    destination[mac_length - 1] = static_cast<unsigned char>(value);
    return 1;
}

bool is_magic_packet(std::span<const unsigned char> datagram,
                     std::span<const unsigned char, mac_length> mac)
{
    const std::size_t n = datagram.size();
    for (std::size_t p = 0; p < n; ++p) {
        if (datagram[p] != 0xFF)
            return false;
        // Every byte so far is 0xFF, so p + 1 is the length of the run.
        if (p + 1 >= min_sync_run && n - p - 1 >= copies_length &&
            copies_of(datagram.subspan(p + 1).first<copies_length>(), mac))
            return true;
    }
    return false;
}
