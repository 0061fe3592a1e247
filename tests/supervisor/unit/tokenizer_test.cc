// The tokenizer works in place on a writable line: it writes NUL bytes
// behind what it takes and moves the cursor. Each case checks the result,
// what was taken and where the cursor stopped.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "control.h"

namespace {

// A writable, NUL-terminated copy of a case's text, since the tokenizer writes into the line and a
// string literal must not be modified. Cursors and words point into bytes, so a Line has to
// outlive them.
struct Line {
    explicit Line(const std::string& text) : bytes(text.begin(), text.end()) { bytes.push_back('\0'); }
    char* start() { return bytes.data(); }
    std::vector<char> bytes;
};

// A match moves the cursor by exactly the keyword's length: "start  web" with "start " leaves "
// web", second blank included. "gcx" matches "gc" and leaves "x", so a caller that wants a whole
// word must check what follows. A failed match leaves the cursor where it was.
TEST(SupervisorTokenizer, MatchKeywordComparesBytesFromTheCursorOnly)
{
    struct Case {
        const char* line;
        const char* keyword;
        bool matched;
        const char* rest;  // text at the cursor afterwards
    };
    const Case cases[] = {
        {"start web", "start ", true, "web"},
        {"start  web", "start ", true, " web"},
        {"start", "start ", false, "start"},        // the line's NUL differs
        {"start\tweb", "start ", false, "start\tweb"},
        {" start web", "start ", false, " start web"},
        {"START web", "start ", false, "START web"},
        {"gc", "gc", true, ""},
        {"gcx", "gc", true, "x"},
        {"", "gc", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " / " + c.keyword);
        Line line(c.line);
        char* cursor = line.start();
        EXPECT_EQ(match_keyword(cursor, c.keyword), c.matched);
        EXPECT_STREQ(cursor, c.rest);
    }
}

// Both functions move the cursor over white space, and at_line_end does so even when it returns
// false: "  x " gives false with the cursor at "x ".
TEST(SupervisorTokenizer, SkipBlanksAndAtLineEndStopAtTheFirstOtherByte)
{
    struct Case {
        const char* line;
        bool at_end;
        const char* rest;
    };
    const Case cases[] = {
        {"", true, ""},
        {" \t\n\v\f\r", true, ""},
        {"  x ", false, "x "},
        {"\x01", false, "\x01"},  // a control byte outside 0x09..0x0d is not white
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
        Line a(c.line);
        char* cursor = a.start();
        EXPECT_STREQ(skip_blanks(cursor), c.rest);
        EXPECT_STREQ(cursor, c.rest);
        // A fresh line, because skip_blanks has already moved the first cursor and at_line_end
        // must be seen to skip the blanks itself.
        Line b(c.line);
        cursor = b.start();
        EXPECT_EQ(at_line_end(cursor), c.at_end);
        EXPECT_STREQ(cursor, c.rest);
    }
}

// For "   web  " the three leading blanks are skipped, the first trailing blank becomes the NUL
// behind "web", and the cursor lands on the second one, leaving " ". When the word reaches the end
// of the line, the cursor stays on the line's own NUL instead of stepping past it.
TEST(SupervisorTokenizer, TakeWordEndsTheWordInPlaceAndStepsPastItsEnd)
{
    struct Case {
        const char* line;
        bool taken;
        const char* word;
        const char* rest;
    };
    const Case cases[] = {
        {"web", true, "web", ""},
        {"   web  ", true, "web", " "},
        {"group/web other", true, "group/web", "other"},
        {"./web", true, "./web", ""},
        {"", false, nullptr, ""},
        {"    ", false, nullptr, ""},   // the blanks are skipped even on failure
        {"\x7f", false, nullptr, "\x7f"},
        {"a\x7f" "b", true, "a", "b"},  // any non-graphic byte ends the word
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
        Line line(c.line);
        char* cursor = line.start();
        char* word = nullptr;
        EXPECT_EQ(take_word(cursor, word), c.taken);
        if (c.taken) {
            EXPECT_STREQ(word, c.word);
        }
        EXPECT_STREQ(cursor, c.rest);
    }
}

// In "15x web" the digits give 15, the x is consumed as the byte behind them, and " web" is left.
// Out of range values are clamped and not refused: 2147483648 gives INT32_MAX. In "  -" no digit
// follows the sign, so the call fails with the blanks skipped and the sign left in place.
TEST(SupervisorTokenizer, TakeNumberReadsCBaseNumbersClampedTo32Bits)
{
    struct Case {
        const char* line;
        bool taken;
        int32_t value;
        const char* rest;
    };
    const Case cases[] = {
        {"15 web", true, 15, "web"},
        {"  9", true, 9, ""},
        {"0x9 web", true, 9, "web"},
        {"0XfF", true, 255, ""},
        {"017 web", true, 15, "web"},
        {"08", true, 0, ""},            // octal stops at 8, which is consumed
        {"15x web", true, 15, " web"},  // the byte behind the digits goes, whatever it is
        {"0x", true, 0, ""},
        {"-1 web", true, -1, "web"},
        {"+7", true, 7, ""},
        {"2147483647", true, INT32_MAX, ""},
        {"2147483648", true, INT32_MAX, ""},
        {"99999999999999999999999", true, INT32_MAX, ""},
        {"-2147483648", true, INT32_MIN, ""},
        {"-2147483649", true, INT32_MIN, ""},
        {"web", false, 0, "web"},
        {"", false, 0, ""},
        {"  -", false, 0, "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Line line(c.line);
        char* cursor = line.start();
        // A value that no case expects, so the check below also shows that a failed call leaves
        // the output untouched.
        int32_t value = 12345;
        EXPECT_EQ(take_number(cursor, value), c.taken);
        EXPECT_EQ(value, c.taken ? c.value : 12345);
        EXPECT_STREQ(cursor, c.rest);
    }
}

}  // namespace
