/*
 * Converts between a sequence number and its fixed-width name; the parser accepts exactly the
 * names the formatter can produce, leading zeros included.
 */
#include "names.h"

#include <cstring>

void format_old_name(std::uint64_t seq, char (&out)[old_name_size])
{
    std::memcpy(out, old_prefix.data(), old_prefix.size());
    char* digits = out + old_prefix.size();
    for (std::size_t i = old_digits; i-- > 0;) {
        digits[i] = static_cast<char>('0' + seq % 10);
        seq /= 10;
    }
    out[old_name_size - 1] = '\0';
}

bool parse_old_name(std::string_view name, std::uint64_t& seq)
{
    if (name.size() != old_name_size - 1 || !name.starts_with(old_prefix))
        return false;
    std::uint64_t value = 0;
    for (char c : name.substr(old_prefix.size())) {
        if (c < '0' || c > '9')
            return false;
        const auto digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, so nothing wraps: after 1844674407370955161 a digit 5 passes
        // and a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    seq = value;
    return true;
}
