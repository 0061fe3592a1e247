#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "matcher.h"

namespace {

// The matcher as plainly as it can be written: every byte compared with the
// pattern byte at the current index, a mismatch drops the byte and resets.
std::optional<std::uint64_t> model_offset(std::string_view pattern, std::string_view input)
{
    if (pattern.empty())
        return std::nullopt;
    std::size_t index = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == pattern[index]) {
            if (++index == pattern.size())
                return i + 1 - pattern.size();
        } else {
            index = 0;
        }
    }
    return std::nullopt;
}

std::span<const unsigned char> bytes(std::string_view s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Feeds input in the given pieces (sizes summing to the input's size) and
// returns the offset reported by the first piece that completes the pattern.
std::optional<std::uint64_t> feed_pieces(std::string_view pattern, std::string_view input,
                                         const std::vector<std::size_t>& sizes)
{
    Matcher m = make_matcher(pattern);
    std::size_t at = 0;
    for (std::size_t size : sizes) {
        std::string_view piece = input.substr(at, size);
        at += size;
        if (std::size_t end = feed(m, bytes(piece))) {
            EXPECT_LE(end, piece.size());
            EXPECT_EQ(piece.substr(end - std::min(end, pattern.size()), std::min(end, pattern.size())),
                      pattern.substr(pattern.size() - std::min(end, pattern.size())))
                << "the completing bytes are not the pattern's last ones";
            return match_offset(m, end);
        }
        EXPECT_EQ(m.consumed, at);
    }
    return std::nullopt;
}

struct Alphabet {
    const char* name;
    std::string letters;
};

// Inputs of three shapes: random bytes over a small alphabet (many partial
// matches and overlaps), near-misses (pattern prefixes each ended by a
// random byte, which exercises the skip over foreign bytes), and the same
// near-misses with occurrences of the pattern sprinkled in.
std::string random_input(std::mt19937& rng, std::string_view pattern, std::string_view letters,
                         std::size_t size)
{
    std::string s;
    auto pick = [&](std::string_view from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    int shape = std::uniform_int_distribution<int>(0, 2)(rng);
    while (s.size() < size) {
        if (shape == 0 || pattern.empty()) {
            s += pick(letters);
            continue;
        }
        std::size_t k = std::uniform_int_distribution<std::size_t>(0, pattern.size())(rng);
        if (k == pattern.size() && shape == 1)
            --k;
        s += pattern.substr(0, k);
        s += pick(letters);
    }
    return s;
}

std::vector<std::size_t> random_split(std::mt19937& rng, std::size_t total)
{
    std::vector<std::size_t> sizes;
    int style = std::uniform_int_distribution<int>(0, 2)(rng);
    while (total) {
        std::size_t most = style == 0 ? 1 : style == 1 ? 7 : total;
        std::size_t n = std::uniform_int_distribution<std::size_t>(1, std::min(most, total))(rng);
        sizes.push_back(n);
        total -= n;
    }
    return sizes;
}

}  // namespace

TEST(SkiptoMatcher, AgreesWithByteAtATimeModelOnRandomInputsAndSplits)
{
    const Alphabet alphabets[] = {
        {"two letters", "ab"},
        {"pattern letters and a foreign one", "abc."},
        {"wide", "abcdefghijklmnopqrstuvwxyz0123456789.,;: \n\x01\xff"},
    };
    std::mt19937 rng(20261216);
    for (const auto& alphabet : alphabets) {
        SCOPED_TRACE(alphabet.name);
        for (int round = 0; round < 4000; ++round) {
            // Short patterns (no window test), longer ones (window tested in
            // groups of eight) and ones past 64 bytes (stepped byte by byte
            // instead of as one bit).
            std::size_t plen = round % 8 ? std::uniform_int_distribution<std::size_t>(1, 20)(rng)
                                         : std::uniform_int_distribution<std::size_t>(60, 70)(rng);
            std::string pattern;
            for (std::size_t i = 0; i < plen; ++i)
                pattern += alphabet.letters[std::uniform_int_distribution<std::size_t>(
                    0, std::min<std::size_t>(alphabet.letters.size(), 3) - 1)(rng)];
            std::string input = random_input(
                rng, pattern, alphabet.letters, std::uniform_int_distribution<std::size_t>(0, 400)(rng));
            auto sizes = random_split(rng, input.size());
            auto expected = model_offset(pattern, input);
            auto got = feed_pieces(pattern, input, sizes);
            ASSERT_EQ(got, expected) << "pattern \"" << pattern << "\" input \"" << input << "\"";
        }
    }
}

TEST(SkiptoMatcher, PartialMatchCarriesOverEveryChunkBoundary)
{
    const std::string pattern = "abcdefghij";
    const std::string input = "xxabcdefghijyy";
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        EXPECT_EQ(feed_pieces(pattern, input, {cut, input.size() - cut}), 2u);
    }
    std::vector<std::size_t> ones(input.size(), 1);
    EXPECT_EQ(feed_pieces(pattern, input, ones), 2u);
}

TEST(SkiptoMatcher, EmptyPatternNeverMatchesButCountsInput)
{
    Matcher m = make_matcher("");
    EXPECT_EQ(feed(m, bytes(std::string_view("\0\0ab", 4))), 0u);
    EXPECT_EQ(feed(m, bytes("cd")), 0u);
    EXPECT_EQ(m.consumed, 6u);
}

// Offsets past 4 GiB: the count of earlier input starts just below 2^32 and
// the occurrence straddles that boundary, split over two chunks.
TEST(SkiptoMatcher, OffsetIsRightPastFourGiB)
{
    constexpr std::uint64_t four_gib = std::uint64_t{1} << 32;
    Matcher m = make_matcher("abcd");
    m.consumed = four_gib - 3;
    ASSERT_EQ(feed(m, bytes("zzzab")), 0u);  // the occurrence begins at 2^32 - 3 + 3
    EXPECT_EQ(m.consumed, four_gib + 2);
    std::size_t end = feed(m, bytes("cdyy"));
    ASSERT_EQ(end, 2u);
    EXPECT_EQ(match_offset(m, end), four_gib);

    Matcher far = make_matcher("x");
    far.consumed = (std::uint64_t{5} << 32) + 7;
    end = feed(far, bytes("..x"));
    ASSERT_EQ(end, 3u);
    EXPECT_EQ(match_offset(far, end), (std::uint64_t{5} << 32) + 9);
}
