#include <gtest/gtest.h>

#include <algorithm>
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
// random byte: chunks without a full occurrence, whose state at the end must
// still come out right), and the same near-misses with occurrences of the
// pattern sprinkled in.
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

// Pieces of one byte, of up to medium bytes, or the whole input in one.
std::vector<std::size_t> random_split(std::mt19937& rng, std::size_t total, std::size_t medium = 7)
{
    std::vector<std::size_t> sizes;
    int style = std::uniform_int_distribution<int>(0, 2)(rng);
    while (total) {
        std::size_t most = style == 0 ? 1 : style == 1 ? medium : total;
        std::size_t n = std::uniform_int_distribution<std::size_t>(1, std::min(most, total))(rng);
        sizes.push_back(n);
        total -= n;
    }
    return sizes;
}

// Runs of bytes that all occur in the pattern, each mostly ended by a byte
// that does not: runs shorter than the pattern, exactly as long, one longer,
// and longer still, so that the search for full occurrences and the state
// worked out before them meet every case at its edges. A run is random pattern bytes, pattern
// prefixes back to back (partial matches in progress when it ends), or,
// rarely, the whole pattern with at most two bytes before and after it.
std::string runs_input(std::mt19937& rng, std::string_view pattern, std::size_t size)
{
    std::string in_pattern, foreign;
    for (int c = 0; c < 256; ++c)
        (pattern.find(static_cast<char>(c)) == pattern.npos ? foreign : in_pattern) += static_cast<char>(c);
    auto number = [&](std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(rng);
    };
    const std::size_t len = pattern.size();
    std::string s;
    while (s.size() < size) {
        // Mostly short runs, so that a partial match is often under way when
        // a longer one comes.
        const std::size_t lengths[] = {number(1, 7), number(1, 7), number(1, 7), number(1, 7),
                                       len - 1,      len,          len + 1,      number(1, 3 * len)};
        std::size_t run = lengths[number(0, std::size(lengths) - 1)];
        std::string r;
        int kind = static_cast<int>(number(0, 19));
        if (kind == 19)
            run = number(0, 1) * number(0, 2);
        while (r.size() < run) {
            if (kind < 10)
                r += in_pattern[number(0, in_pattern.size() - 1)];
            else
                r += pattern.substr(0, number(1, len - 1));
        }
        r.resize(run);
        if (kind == 19)
            r.insert(number(0, r.size()), pattern);
        s += r;
        if (number(0, 7))
            s += foreign[number(0, foreign.size() - 1)];
    }
    return s;
}

// A pattern of plen bytes drawn from the first distinct letters of letters,
// each of those at least once when plen allows.
std::string random_pattern(std::mt19937& rng, std::string_view letters, std::size_t distinct,
                           std::size_t plen)
{
    std::string pattern;
    for (std::size_t i = 0; i < plen; ++i)
        pattern += letters[i < distinct ? i : std::uniform_int_distribution<std::size_t>(0, distinct - 1)(rng)];
    std::shuffle(pattern.begin(), pattern.end(), rng);
    return pattern;
}

}  // namespace

TEST(SkiptoMatcher, AgreesWithModelOnRunsOfPatternBytesAroundThePatternLength)
{
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789<>-_.,;:!?";
    struct Kind {
        const char* name;
        std::size_t distinct, shortest, longest;
    };
    // Few and many distinct bytes, short and medium lengths, up to and past
    // 64 bytes.
    const Kind kinds[] = {
        {"few distinct bytes", 3, 8, 40},
        {"sixteen distinct bytes", 16, 16, 64},
        {"seventeen distinct bytes", 17, 17, 64},
        {"one distinct byte", 1, 9, 30},
        {"short patterns", 5, 8, 12},
        {"past 64 bytes", 20, 65, 90},
    };
    std::mt19937 rng(20261217);
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        for (int round = 0; round < 1500; ++round) {
            std::size_t plen = std::uniform_int_distribution<std::size_t>(kind.shortest, kind.longest)(rng);
            std::string pattern = random_pattern(rng, letters, kind.distinct, plen);
            std::string input =
                runs_input(rng, pattern, std::uniform_int_distribution<std::size_t>(0, 30 * plen)(rng));
            auto sizes = random_split(rng, input.size(), 3 * plen);
            auto expected = model_offset(pattern, input);
            auto got = feed_pieces(pattern, input, sizes);
            ASSERT_EQ(got, expected) << "pattern \"" << pattern << "\" input \"" << input << "\"";
        }
    }
}

// The pattern alone between two foreign bytes, after every amount of filler
// made of short near-misses up to a few times the pattern's length: wherever
// it falls relative to the window before it and the chunk boundary, it is
// found.
TEST(SkiptoMatcher, FindsAnOccurrenceAfterAnyAmountOfShortNearMisses)
{
    const std::string patterns[] = {
        "<<skipto-marker-0001>>",                         // few distinct bytes
        "0123456789abcdefg",                              // seventeen distinct bytes
        "0123456789",                                     // ten distinct bytes
        std::string(40, 'a') + std::string(40, 'b'),      // past 64 bytes
    };
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern);
        const std::string filler = pattern.substr(0, 3) + "." + pattern.substr(0, 5) + "." +
                                   pattern.substr(0, 1) + ".";
        for (std::size_t lead = 0; lead <= 3 * pattern.size(); ++lead) {
            std::string input;
            while (input.size() < lead)
                input += filler;
            input.resize(lead);
            input += "." + pattern + ".";
            std::uint64_t offset = lead + 1;
            SCOPED_TRACE("lead " + std::to_string(lead));
            EXPECT_EQ(feed_pieces(pattern, input, {input.size()}), offset);
            EXPECT_EQ(feed_pieces(pattern, input, {lead, input.size() - lead}), offset);
        }
    }
}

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
            // Short patterns, longer ones, and ones past 64 bytes (whose state
            // is always stepped byte by byte, never worked out from a window).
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

// Inputs where the matcher's state before an occurrence cannot be told from
// the few bytes just before it: every byte occurs in the pattern. Near-misses
// ended by a pattern byte ("inner"), with occurrences sprinkled in; and runs
// of a repeated unit that keep several states possible for as long as they
// last (in a run of a, the pattern aab may be 0, 1 or 2 bytes matched; only
// the run's length tells), then the pattern: it is found or not depending on
// that length modulo the unit's cycle, at and around the lengths over which
// the state is worked out backwards.
TEST(SkiptoMatcher, AgreesWithModelWhereTheStateBeforeAnOccurrenceIsAmbiguous)
{
    std::mt19937 rng(20261218);
    auto number = [&](std::size_t low, std::size_t high) {
        return std::uniform_int_distribution<std::size_t>(low, high)(rng);
    };
    for (const std::string pattern : {"<<skipto-marker-0001>>", "abcab", "aaab", "aab"}) {
        SCOPED_TRACE("inner near-misses, pattern \"" + pattern + "\"");
        for (int round = 0; round < 400; ++round) {
            std::string input;
            for (std::size_t size = number(0, 3000); input.size() < size;) {
                input += number(0, 30) ? pattern.substr(0, number(1, pattern.size() - 1)) : pattern;
                input += pattern[number(0, pattern.size() - 1)];
            }
            auto expected = model_offset(pattern, input);
            ASSERT_EQ(feed_pieces(pattern, input, random_split(rng, input.size(), 300)), expected)
                << "input \"" << input << "\"";
        }
    }
    struct Run {
        std::string unit;
        std::string pattern;
    };
    const Run runs[] = {
        {"a", "aab"},
        {"a", "aaaab"},
        {"a", std::string(63, 'a') + "b"},
        {"a", std::string(64, 'a') + "b"},
        {"ab", "ababc"},
        {"abc", "abcabd"},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE("runs of \"" + r.unit + "\", pattern \"" + r.pattern + "\"");
        for (std::size_t n = 0; n * r.unit.size() <= 300; ++n) {
            std::string input;
            for (std::size_t i = 0; i < n; ++i)
                input += r.unit;
            input += r.pattern + "tail";
            SCOPED_TRACE("units " + std::to_string(n));
            auto expected = model_offset(r.pattern, input);
            EXPECT_EQ(feed_pieces(r.pattern, input, {input.size()}), expected);
            EXPECT_EQ(feed_pieces(r.pattern, input, random_split(rng, input.size(), 100)), expected);
        }
    }
}
