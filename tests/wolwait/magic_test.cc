/*
 * Checks hex digit values, MAC parsing and magic packet recognition by calling the functions
 * directly, with no process or socket involved. Most checks are table driven: each row pairs an
 * input with its expected result, and a scoped trace names the row when it fails. Datagrams are
 * composed from the helpers in datagram.h, so run length, number of copies and trailing bytes can
 * be varied one at a time. The last two tests start from an accepted packet and spoil it, by
 * changing single bytes or by shortening the view of it.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "datagram.h"
#include "magic.h"

namespace {

using namespace datagram;
// Mac is declared separately in datagram.h, so a differing length stops the build here.
static_assert(std::tuple_size_v<Mac> == mac_length);

constexpr Mac mac_a{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

std::string show(const Mac& m)
{
    // Six pairs of digits, five colons and the terminating null: 12 + 5 + 1 = 18.
    char s[18];
    snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return s;
}

}  // namespace

TEST(WolwaitHexDigit, OnlyTheTwentyTwoAsciiHexDigitsHaveAValue)
{
    const std::string lower = "0123456789abcdef";
    const std::string upper = "0123456789ABCDEF";
    // The terminator is not part of what std::string::find searches, so 0 expects -1 like other
    // non-digits. Decimal digits occur in both strings at the same index, so the second lookup
    // only confirms the first: '7' gives 7 twice, while 'F' is found only in upper and gives 15.
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        int expected = -1;
        if (auto i = lower.find(static_cast<char>(c)); i != std::string::npos)
            expected = static_cast<int>(i);
        if (auto i = upper.find(static_cast<char>(c)); i != std::string::npos)
            expected = static_cast<int>(i);
        EXPECT_EQ(hex_digit_value(c), expected);
    }
}

TEST(WolwaitParseMac, ParsesOrRejectsTexts)
{
    struct Case {
        const char* text;
        std::optional<Mac> expected;  // nothing: rejected
    };
    // Literals with \x escapes are split because the escape would otherwise swallow the hex digits
    // after it. In "0x11:22:33:44:55:66" the x separates too, making six separators with the five
    // colons, hence the rejection.
    const Case cases[] = {
        {"00:11:22:33:44:55", Mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"AA:bb:0c:1:2:3", Mac{0xaa, 0xbb, 0x0c, 0x01, 0x02, 0x03}},
        {"aB:Cd:eF:Fe:dC:bA", Mac{0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba}},
        {"00-11-22-33-44-55", mac_a},
        {"00 11 22 33 44 55", mac_a},
        {"00.11.22.33.44.55", mac_a},
        // Any byte that is not a hex digit separates, letters past f included.
        {"00g11x22z33G44/55", mac_a},
        // Bytes above 127 are never digits (and must not be read as negative).
        {"00\xff" "11\x80" "22\xe9" "33\xa0" "44\xc3" "55", mac_a},
        // A long group keeps its last two digits.
        {"123:456:789:abc:def:1ff", Mac{0x23, 0x56, 0x89, 0xbc, 0xef, 0xff}},
        {"fedcba9876543210:1:2:3:4:5", Mac{0x10, 0x01, 0x02, 0x03, 0x04, 0x05}},
        // Empty groups are 0.
        {"00:11:22:33:44:", Mac{0x00, 0x11, 0x22, 0x33, 0x44, 0x00}},
        {":11:22:33:44:55", mac_a},
        {"00::22:33:44:55", Mac{0x00, 0x00, 0x22, 0x33, 0x44, 0x55}},
        {":::::", Mac{}},
        // Not exactly five separators.
        {"00:11:22:33:44:55:", std::nullopt},
        {"00:11:22:33:44", std::nullopt},
        {"001122334455", std::nullopt},
        {"0x11:22:33:44:55:66", std::nullopt},
        {"", std::nullopt},
        {"::::::", std::nullopt},
        {"00:11:22:33:44:55:66", std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("text \"") + k.text + "\"");
        Mac got;
        // A filler that no expected MAC contains exposes bytes the parser leaves unwritten,
        // notably for ":::::", where all six must become 0.
        got.fill(0xEE);
        int r = parse_mac(k.text, got);
        if (k.expected) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(show(got), show(*k.expected));
        } else {
            // For rejected texts only the return value is checked; what got holds then is left
            // open.
            EXPECT_EQ(r, 0);
        }
    }
}

TEST(WolwaitMagicPacket, AcceptsOnlyALeadingRunOfSixOrMoreFollowedBySixteenCopies)
{
    // Differs from mac_a in the last byte only, so a comparison that stops early would take one
    // for the other.
    constexpr Mac mac_b{0x00, 0x11, 0x22, 0x33, 0x44, 0x56};
    constexpr Mac broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    constexpr Mac starts_ff{0xFF, 0x11, 0x22, 0x33, 0x44, 0x55};
    struct Case {
        const char* name;
        Mac mac;
        Bytes datagram;
        bool accepted;
    };
    // Accepted rows go up to 512 bytes, as in 416 + 96 or 6 + 96 + 410. Several rejected rows are
    // padded beyond the 102 byte minimum, such as 5 + 96 + 20 = 121, so that their content and not
    // their length must cause the rejection.
    const Case cases[] = {
        {"exact minimum, 102 bytes", mac_a, ff(6) + copies(mac_a), true},
        {"run of seven", mac_a, ff(7) + copies(mac_a), true},
        {"run of eight", mac_a, ff(8) + copies(mac_a), true},
        {"run of nine", mac_a, ff(9) + copies(mac_a), true},
        {"run of 100", mac_a, ff(100) + copies(mac_a), true},
        {"trailing zero bytes", mac_a, ff(6) + copies(mac_a) + fill(10, 0x00), true},
        {"trailing 0xFF bytes", mac_a, ff(6) + copies(mac_a) + ff(10), true},
        {"trailing bytes up to 512", mac_a, ff(6) + copies(mac_a) + fill(410, 0x5A), true},
        {"copies end at byte 512", mac_a, ff(416) + copies(mac_a), true},
        {"seventeen copies", mac_a, ff(6) + copies(mac_a, 17), true},
        {"all-zero MAC", Mac{}, ff(6) + copies(Mac{}), true},
        {"five 0xFF", mac_a, ff(5) + copies(mac_a), false},
        {"five 0xFF and trailing bytes", mac_a, ff(5) + copies(mac_a) + fill(20, 0x00), false},
        {"leading zero byte", mac_a, fill(1, 0x00) + ff(6) + copies(mac_a), false},
        {"leading 0xFE byte", mac_a, fill(1, 0xFE) + ff(6) + copies(mac_a), false},
        {"gap between run and copies", mac_a, ff(6) + fill(1, 0x00) + copies(mac_a), false},
        {"fifteen copies then other bytes", mac_a,
         ff(6) + copies(mac_a, 15) + fill(6, 0x99) + fill(50, 0x00), false},
        {"fifteen copies, datagram ends", mac_a, ff(6) + copies(mac_a, 15), false},
        {"sixteen copies of another MAC", mac_a, ff(6) + copies(mac_b), false},
        {"101 bytes", mac_a, first(ff(6) + copies(mac_a), 101), false},
        {"six 0xFF only", mac_a, ff(6), false},
        {"one 0xFF", mac_a, ff(1), false},
        {"empty", mac_a, Bytes{}, false},
        {"512 0xFF", mac_a, ff(512), false},
        // With a MAC that starts with 0xFF, a copy may begin inside the run.
        {"broadcast MAC, 102 0xFF", broadcast, ff(102), true},
        {"broadcast MAC, 0xFF then other bytes", broadcast, ff(102) + fill(5, 0x00), true},
        {"broadcast MAC, 101 0xFF", broadcast, ff(101), false},
        {"broadcast MAC, 0x00 in the first 102", broadcast, ff(101) + fill(1, 0x00) + ff(10), false},
        {"MAC starting 0xFF, six 0xFF then copies", starts_ff, ff(6) + copies(starts_ff), true},
        // The run is then six long only with the copy's own 0xFF, and the
        // copies do not start right after the sixth 0xFF.
        {"MAC starting 0xFF, five 0xFF then copies", starts_ff, ff(5) + copies(starts_ff), false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.name) + ", MAC " + show(k.mac) + ", " +
                     std::to_string(k.datagram.size()) + " bytes");
        EXPECT_EQ(is_magic_packet(k.datagram, k.mac), k.accepted);
    }
}

TEST(WolwaitMagicPacket, AnyChangedByteInTheCopiesRejects)
{
    const Bytes good = ff(6) + copies(mac_a) + fill(20, 0x00);
    // Without this baseline the loop below could pass merely because the unchanged packet was
    // rejected as well.
    ASSERT_TRUE(is_magic_packet(good, mac_a));
    // Covers indexes 6 to 101, the 96 bytes of the sixteen copies; the 20 trailing zeros are left
    // out because they do not affect the result.
    for (std::size_t i = 6; i < 6 + 96; ++i) {
        // Flips the lowest and the highest bit in turn. Neither turns a byte of mac_a into 0xFF,
        // so the leading run never grows: byte 6 goes from 0x00 to 0x01 or 0x80.
        for (unsigned char flip : {0x01, 0x80}) {
            SCOPED_TRACE("byte " + std::to_string(i) + " xor " + std::to_string(flip));
            Bytes bad = good;
            bad[i] ^= flip;
            EXPECT_FALSE(is_magic_packet(bad, mac_a));
        }
    }
}

TEST(WolwaitMagicPacket, LooksOnlyAtTheBytesItIsGiven)
{
    // The copies are complete in memory, but the span stops one byte short:
    // the test must bound every look by the received length.
    const Bytes whole = ff(6) + copies(mac_a);
    EXPECT_TRUE(is_magic_packet(whole, mac_a));
    // The view has 101 bytes, yet index 101 of whole still holds the final 0x55, so reading one
    // byte too far would wrongly accept.
    EXPECT_FALSE(is_magic_packet(std::span(whole).first(whole.size() - 1), mac_a));
}
