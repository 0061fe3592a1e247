// wolwait's MAC parser and magic-packet test against plain models written
// from their definitions. Packets are often built as a run of 0xFF and
// copies of the MAC, then bent at one place, so that the long acceptable
// layout is reached and its edges are tried.
#include <fuzzer/FuzzedDataProvider.h>

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "magic.h"

namespace {

int model_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Every byte that is not a hex digit ends a group; exactly six groups.
bool model_parse(const std::string& text, unsigned char (&mac)[mac_length])
{
    std::size_t groups = 0;
    unsigned value = 0;
    for (unsigned char c : text) {
        int d = model_digit(c);
        if (d >= 0) {
            value = (value * 16 + static_cast<unsigned>(d)) & 0xFF;
            continue;
        }
        if (groups == 5)
            return false;
        mac[groups++] = static_cast<unsigned char>(value);
        value = 0;
    }
    if (groups != 5)
        return false;
    mac[5] = static_cast<unsigned char>(value);
    return true;
}

// A leading run of 0xFF; after its sixth byte or any later one, sixteen
// copies of the MAC.
bool model_magic(const std::vector<unsigned char>& d, const unsigned char* mac)
{
    for (std::size_t p = 0; p < d.size() && d[p] == 0xFF; ++p) {
        if (p < 5 || d.size() - p - 1 < 96)
            continue;
        bool all = true;
        for (std::size_t k = 0; k < 96; ++k)
            all = all && d[p + 1 + k] == mac[k % 6];
        if (all)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    for (int c = 0; c < 256; c += 1 + in.ConsumeIntegralInRange<int>(0, 40))
        FUZZ_CHECK(hex_digit_value(c) == model_digit(c));

    std::string text = in.ConsumeRandomLengthString(64);
    text.resize(strnlen(text.c_str(), text.size()));  // a command-line word ends at its NUL
    unsigned char expected[mac_length] = {}, got[mac_length] = {};
    const bool parsed = model_parse(text, expected);
    FUZZ_CHECK(parse_mac(text.c_str(), got) == (parsed ? 1 : 0));
    if (parsed)
        FUZZ_CHECK(std::equal(got, got + mac_length, expected));

    unsigned char mac[mac_length];
    for (auto& b : mac)
        b = in.ConsumeBool() ? 0xFF : in.ConsumeIntegral<unsigned char>();
    std::vector<unsigned char> packet;
    if (in.ConsumeBool()) {
        packet.assign(in.ConsumeIntegralInRange<std::size_t>(0, 12), 0xFF);
        for (std::size_t i = 0, n = in.ConsumeIntegralInRange<std::size_t>(0, 17); i < n; ++i)
            packet.insert(packet.end(), mac, mac + mac_length);
        if (!packet.empty() && in.ConsumeBool())
            packet[in.ConsumeIntegralInRange<std::size_t>(0, packet.size() - 1)] = in.ConsumeIntegral<unsigned char>();
    }
    auto tail = in.ConsumeRemainingBytes<unsigned char>();
    packet.insert(packet.end(), tail.begin(), tail.end());
    if (packet.size() > 512)
        packet.resize(512);  // what one receive keeps
    FUZZ_CHECK(is_magic_packet(packet, std::span<const unsigned char, mac_length>(mac)) ==
               model_magic(packet, mac));
    return 0;
}
