// kxlog's pure logic: cutting records, stamps, file names, the command line,
// and the writer (batching, rotation, full disk) over an in-memory log.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "cut.h"
#include "fake_log.h"
#include "names.h"
#include "options.h"
#include "stamp.h"
#include "writer.h"

namespace {

// The span points into s without copying, so s must outlive it and stay unchanged while it is in
// use.
std::span<const char> bytes(const std::string& s)
{
    // The length comes from the string and not from a terminator, so a NUL byte in the data is
    // passed on like any other.
    return {s.data(), s.size()};
}

struct CutCase {
    const char* name;
    std::string data;
    // Counts the bytes of a line without its newline: with a limit of 4, "abcd\n" is taken whole
    // as 5 bytes.
    std::size_t limit;
    bool final;
    // Input bytes used up by the record. Zero means that no record can be cut yet, or that nothing
    // is left at the end of input.
    std::size_t take;
    // Set when the record's bytes do not end in a newline of their own, after a split or at the
    // end of input, so the writer has to supply one.
    bool add_newline;
};

// A line of exactly the limit can't be decided until one more byte is seen. With limit 4, "abcd"
// waits, "abcd\n" is whole, and "abcde" is split after 4 bytes.
const CutCase cut_cases[] = {
    {"a line with its newline", "ab\ncd", 8, false, 3, false},
    {"an empty line", "\nx", 8, false, 1, false},
    {"no newline yet, under the limit", "abc", 8, false, 0, false},
    {"exactly the limit, no newline yet: may still be a whole line", "abcd", 4, false, 0, false},
    {"exactly the limit and its newline: not split", "abcd\n", 4, false, 5, false},
    {"one past the limit without a newline: split", "abcde", 4, false, 4, true},
    {"newline one past the limit: split before it", "abcde\n", 4, false, 4, true},
    {"limit of one byte", "ab", 1, false, 1, true},
    {"end of input: the rest with a newline", "abc", 8, true, 3, true},
    {"end of input, a line still whole", "ab\nc", 8, true, 3, false},
    {"end of input, nothing left", "", 8, true, 0, false},
    {"a NUL byte is a byte like any other", std::string("a\0b\n", 4), 8, false, 4, false},
};

TEST(KxlogCut, Records)
{
    for (const auto& k : cut_cases) {
        SCOPED_TRACE(k.name);
        const Cut c = cut_record(bytes(k.data), k.limit, k.final);
        EXPECT_EQ(c.take, k.take);
        EXPECT_EQ(c.add_newline, k.add_newline);
    }
}

struct StampCase {
    std::int64_t seconds;
    // Counts forward from seconds even before 1970: -1 and 999999 is one microsecond before the
    // epoch.
    long micros;
    const char* text;
};

// 2000 is a leap year, hence its February 29. Clamping replaces the microseconds too: the 7
// becomes 000000 below year 0 and 999999 above year 9999.
const StampCase stamp_cases[] = {
    {0, 0, "1970-01-01T00:00:00.000000Z "},
    {-1, 999999, "1969-12-31T23:59:59.999999Z "},
    {951782400, 5, "2000-02-29T00:00:00.000005Z "},
    {951868799, 123456, "2000-02-29T23:59:59.123456Z "},
    {4107542399, 0, "2100-02-28T23:59:59.000000Z "},
    {2147483648, 0, "2038-01-19T03:14:08.000000Z "},  // past a 32-bit time_t
    {1797433337, 42, "2026-12-16T15:02:17.000042Z "},
    {-62167219201, 7, "0000-01-01T00:00:00.000000Z "},  // clamped
    {INT64_MAX, 7, "9999-12-31T23:59:59.999999Z "},      // clamped
};

TEST(KxlogStamp, UtcTimes)
{
    for (const auto& k : stamp_cases) {
        SCOPED_TRACE(k.seconds);
        // Exactly the 28 bytes of a stamp, its trailing blank included, with no room for a
        // terminator. The comparison below therefore gives the length.
        char out[stamp_size];
        format_stamp(k.seconds, k.micros, out);
        EXPECT_EQ(std::string(out, stamp_size), k.text);
    }
}

TEST(KxlogNames, OldNamesSortByAgeAndParseBack)
{
    char a[old_name_size], b[old_name_size];
    format_old_name(9, a);
    format_old_name(10, b);
    EXPECT_STREQ(a, "old.00000000000000000009");
    // Padding to 20 digits makes byte order the same as number order. Unpadded, "old.10" would
    // sort before "old.9".
    EXPECT_LT(std::string(a), std::string(b));
    // The largest 64-bit number has 20 digits, so it just fills the width.
    format_old_name(UINT64_MAX, a);
    std::uint64_t seq = 0;
    EXPECT_TRUE(parse_old_name(a, seq));
    EXPECT_EQ(seq, UINT64_MAX);

    // Refused are too few or too many digits, a letter among them, another prefix, and a number of
    // the right width that overflows 64 bits.
    for (const char* name : {"old.1", "old.0000000000000000000x", "new.00000000000000000001",
                             "old.000000000000000000011", "old.99999999999999999999", "current", "lock"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(parse_old_name(name, seq));
    }
}

struct OptionCase {
    std::vector<const char*> args;
    Parsed result;
    // These and the two fields below are compared only when the result is Parsed::run; other rows
    // leave them at zero.
    std::uint64_t size = 0, keep = 0;
    std::size_t limit = 0;
    bool stamp = false;
    const char* error = "";
};

// A record needs its stamp, its line and a newline to fit in one file. Without -l the limit
// shrinks to fit: -t -s 4096 gives 4096 - 1 - 28 = 4067. A limit given by -l is not shrunk but
// refused, as with -s 100 -l 100, which needs 101 bytes.
const OptionCase option_cases[] = {
    {{"d"}, Parsed::run, 1048576, 10, 8192},
    {{"-t", "-s", "4096", "-n", "0", "d"}, Parsed::run, 4096, 0, 4096 - 1 - stamp_size, true},
    {{"-ts4096", "-n3", "-l", "100", "d"}, Parsed::run, 4096, 3, 100, true},
    {{"-s", "100", "-l", "99", "d"}, Parsed::run, 100, 10, 99},
    {{"-s", "100", "d"}, Parsed::run, 100, 10, 99},
    {{"-s", "2", "d"}, Parsed::run, 2, 10, 1},
    {{"--", "-d"}, Parsed::run, 1048576, 10, 8192},
    {{"-h"}, Parsed::help},
    {{"-s", "100", "-l", "100", "d"}, Parsed::bad, 0, 0, 0, false,
     "-s 100: smaller than the longest line of -l 100 (101 bytes)"},
    {{"-t", "-s", "29", "d"}, Parsed::bad, 0, 0, 0, false, "-s 29: too small for a line: at least 30 bytes"},
    {{"-s", "0", "d"}, Parsed::bad, 0, 0, 0, false, "-s 0: not a number from 1 to 4611686018427387904"},
    {{"-n", "-1", "d"}, Parsed::bad, 0, 0, 0, false, "-n -1: not a number from 0 to 1000000"},
    {{"-l", "8193", "d"}, Parsed::bad, 0, 0, 0, false, "-l 8193: not a number from 1 to 8192"},
    {{"-s", "18446744073709551616", "d"}, Parsed::bad, 0, 0, 0, false,
     "-s 18446744073709551616: not a number from 1 to 4611686018427387904"},
    {{"-s", "1k", "d"}, Parsed::bad, 0, 0, 0, false, "-s 1k: not a number from 1 to 4611686018427387904"},
    {{"-s"}, Parsed::bad, 0, 0, 0, false, "option -s needs a number"},
    {{"-x", "d"}, Parsed::bad, 0, 0, 0, false, "unknown option -x"},
    {{}, Parsed::bad, 0, 0, 0, false, "no directory given"},
    {{"d", "e"}, Parsed::bad, 0, 0, 0, false, "one directory only, not also e"},
    {{""}, Parsed::bad, 0, 0, 0, false, "the directory is an empty name"},
};

TEST(KxlogOptions, CommandLines)
{
    for (const auto& k : option_cases) {
        std::vector<char*> argv{const_cast<char*>("kxlog")};
        std::string shown;
        for (const char* a : k.args) {
            argv.push_back(const_cast<char*>(a));
            shown += std::string(a) + " ";
        }
        // Ends the array with a null pointer as main's argv does; the count passed below leaves it
        // out.
        argv.push_back(nullptr);
        SCOPED_TRACE(shown);
        Options o;
        // Starts empty, so a successful parse has to leave it that way to match the row's default
        // error.
        char error[256] = "";
        const Parsed p = parse_options(static_cast<int>(argv.size() - 1), argv.data(), o, error, sizeof error);
        ASSERT_EQ(p, k.result) << error;
        EXPECT_STREQ(error, k.error);
        if (p != Parsed::run)
            continue;
        EXPECT_EQ(o.max_size, k.size);
        EXPECT_EQ(o.keep, k.keep);
        EXPECT_EQ(o.line_limit, k.limit);
        EXPECT_EQ(o.stamp, k.stamp);
    }
}

// The writer over the in-memory log, fed like the program feeds it.
class KxlogWriter : public ::testing::Test {
protected:
    // The fake log is shared by the tests, so its files, clock and failure settings are reset
    // before each one.
    void SetUp() override { fake_log = FakeLog{}; }

    void start(std::uint64_t max_size, std::size_t limit, bool stamping = false)
    {
        w = Writer{};
        writer_start(w, max_size, limit, stamping, 0, 0);
    }

    // Feeds text as one read, after what is held from earlier ones.
    void feed(const std::string& text, bool final = false)
    {
        pending += text;
        // held tells the writer how many leading bytes came from earlier reads, which decides the
        // stamp of a record that began there. After "ab", feeding "cdefghi" passes nine bytes with
        // held 2.
        const std::size_t used = writer_feed(w, bytes(pending), held, final);
        pending.erase(0, used);
        // Has to follow the erase, so that it counts only the bytes the writer left for the next
        // read.
        held = pending.size();
    }

    std::string everything() const
    {
        // Joins the old files in order and then current, so the result reads as one stream
        // wherever rotation cut it.
        std::string all;
        for (const auto& f : fake_log.old)
            all += f;
        return all + fake_log.current;
    }

    Writer w;
    std::string pending;
    std::size_t held = 0;
};

TEST_F(KxlogWriter, RotatesBeforeTheRecordThatWouldNotFit)
{
    start(10, 9);
    feed("1234\n5678\n");  // exactly 10 bytes: fits
    // 10 + 3 bytes would pass the maximum of 10, so the full file is rotated away first.
    feed("ab\n");
    feed("cdefgh\n");      // 3 + 7 = 10: fits
    feed("i\n");
    EXPECT_EQ(fake_log.old, (std::vector<std::string>{"1234\n5678\n", "ab\ncdefgh\n"}));
    EXPECT_EQ(fake_log.current, "i\n");
}

TEST_F(KxlogWriter, SplitsALongLineAcrossReadsAndKeepsTheRestHeld)
{
    start(100, 4);
    feed("ab");
    EXPECT_EQ(everything(), "");
    // "abcdefghi" gives two splits of 4 bytes. The last "i" is under the limit and may still grow,
    // so it stays held.
    feed("cdefghi");
    EXPECT_EQ(everything(), "abcd\nefgh\n");
    EXPECT_EQ(held, 1u);
    feed("\nxy", true);
    EXPECT_EQ(everything(), "abcd\nefgh\ni\nxy\n");
}

TEST_F(KxlogWriter, EachRecordCarriesTheTimeItsFirstByteWasRead)
{
    start(1000, 100, true);
    std::string first(stamp_size, 'A'), second(stamp_size, 'B');
    memcpy(w.read_stamp, first.data(), stamp_size);
    feed("one\ntw");
    memcpy(w.read_stamp, second.data(), stamp_size);
    // "two" began in the previous read and keeps stamp A, although its end arrives under stamp B.
    feed("o\nthree\n");
    EXPECT_EQ(everything(), first + "one\n" + first + "two\n" + second + "three\n");
}

TEST_F(KxlogWriter, FullDiskDropsWholeRecordsCountsThemAndSaysSoOnceSpaceReturns)
{
    start(1000, 100);
    fake_log.space = 7;
    feed("abc\ndef\nghi\n");  // "abc\n" fits, 3 bytes of "def\n" go in and are cut off again
    EXPECT_EQ(fake_log.current, "abc\n");
    EXPECT_TRUE(w.blocked);
    // One report for the whole outage, not one for each lost line.
    EXPECT_EQ(fake_log.reports, std::vector<int>{ENOSPC});

    fake_log.space = 1000;
    feed("jkl\n");  // too early to try again: dropped too
    EXPECT_EQ(fake_log.current, "abc\n");
    // The fake clock stood at 0 when the writer blocked, so this is the last millisecond before a
    // retry is due.
    fake_log.now_ms = retry_ms - 1;
    EXPECT_FALSE(writer_retry(w, false));

    fake_log.now_ms = retry_ms;
    EXPECT_TRUE(writer_retry(w, false));
    feed("mno\n");
    // The three are def, ghi and jkl. The notice goes in ahead of the first record written after
    // the outage.
    EXPECT_EQ(fake_log.current, "abc\nkxlog: 3 lines dropped: " + std::string(strerror(ENOSPC)) + "\nmno\n");
    EXPECT_EQ(fake_log.reports.size(), 1u);
    // Nothing is left to tell, because the notice already accounted for the lost lines.
    EXPECT_EQ(writer_finish(w), 0u);
}

TEST_F(KxlogWriter, AFailedRetryKeepsTheCountAndReportsNothingNew)
{
    start(1000, 100);
    fake_log.space = 0;
    feed("a\nb\n");
    fake_log.now_ms = retry_ms;
    EXPECT_FALSE(writer_retry(w, false));  // the notice does not fit either
    EXPECT_EQ(w.dropped, 2u);
    EXPECT_EQ(fake_log.reports.size(), 1u);
    // No notice was ever written, so the two lost lines are still counted at the end.
    EXPECT_EQ(writer_finish(w), 2u);
}

TEST_F(KxlogWriter, TheNoticeIsCutToTheLineLimitAndRotatesLikeAnyRecord)
{
    start(12, 11);
    feed("0123456789\n");
    fake_log.space = 0;
    feed("x\n");
    fake_log.space = 1000;
    // Passing true retries at once, although the clock has not moved.
    EXPECT_TRUE(writer_retry(w, true));
    EXPECT_EQ(fake_log.old, std::vector<std::string>{"0123456789\n"});
    // The notice is cut to 11 bytes and its newline makes 12, exactly the maximum, so it needs a
    // file to itself.
    EXPECT_EQ(fake_log.current, "kxlog: 1 li\n");
}

TEST_F(KxlogWriter, ARefusedNewFileBlocksUntilARetryGetsOne)
{
    start(4, 3);
    feed("ab\n");
    fake_log.refuse_rotation = true;
    // 3 + 3 bytes exceed the maximum of 4, so "cd" needs a new file. When that is refused, both
    // lines are dropped and "ab" stays in place.
    feed("cd\nef\n");
    EXPECT_TRUE(w.blocked);
    EXPECT_EQ(w.dropped, 2u);
    fake_log.refuse_rotation = false;
    EXPECT_TRUE(writer_retry(w, true));
    EXPECT_EQ(fake_log.old, std::vector<std::string>{"ab\n"});
    EXPECT_EQ(fake_log.current, "kxl\n");  // the notice, cut to the limit of 3 bytes
}

TEST_F(KxlogWriter, NoCurrentAtStartBlocksUntilARetryOpensOne)
{
    w = Writer{};
    fake_log.open = false;
    // Called directly because start() passes 0 as the last argument. An errno there makes the
    // writer start out blocked.
    writer_start(w, 100, 10, false, 0, ENOSPC);
    EXPECT_TRUE(w.blocked);
    EXPECT_EQ(fake_log.reports, std::vector<int>{ENOSPC});
    feed("a\n");
    fake_log.now_ms = retry_ms;
    EXPECT_TRUE(writer_retry(w, false));
    EXPECT_EQ(fake_log.current, "kxlog: 1 l\n");  // the notice, cut to the limit
    // Opening the missing current must not leave an old file behind, since there was nothing to
    // rotate.
    EXPECT_TRUE(fake_log.old.empty());
}

TEST_F(KxlogWriter, ForcedRotationLeavesAnEmptyCurrentAlone)
{
    start(100, 10);
    writer_rotate(w);
    EXPECT_TRUE(fake_log.old.empty());
    // Only "a\n" reaches current. The "b" waits in pending, so the rotation below can't cut its
    // line in two.
    feed("a\nb");
    writer_rotate(w);
    EXPECT_EQ(fake_log.old, std::vector<std::string>{"a\n"});
    feed("\n");
    EXPECT_EQ(fake_log.current, "b\n");  // the unfinished line waited for its end
}

TEST_F(KxlogWriter, ManyShortRecordsTakeSeveralAppendsButLoseNothing)
{
    // The output is 31890 bytes, far below the maximum of 1 MiB, so no rotation happens and
    // current holds it all.
    start(1 << 20, 100, true);
    std::string input;
    for (int i = 0; i < 1000; ++i)
        input += std::to_string(i) + "\n";
    feed(input);
    std::string expected;
    // Uses whatever stamp the writer holds, since one read gives all its records the same one.
    for (int i = 0; i < 1000; ++i)
        expected += std::string(w.read_stamp, stamp_size) + std::to_string(i) + "\n";
    EXPECT_EQ(fake_log.current, expected);
}

}  // namespace
