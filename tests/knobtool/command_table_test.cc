// The driver vocabulary without a device: the table, the packing of
// arguments and the matching of command words.
#include <gtest/gtest.h>

#include <ctype.h>
#include <limits.h>
#include <string.h>

#include <string>

#include "command_table.h"

namespace {

struct Row {
    const char* keyword;
    uint32_t request;
    int32_t arg_count;
    int32_t returns_value;
};

// The driver's numbers, in the order the usage page lists them.
constexpr Row expected_rows[] = {
    {"BTNCPY_IOC_SET_NUM", 0x6701, 1, 0},      {"LED_SET_CTL_IOC_NUM", 0x6702, 3, 0},
    {"LED_GET_CTL_IOC_NUM", 0x6703, 1, 1},     {"BUZ_SET_CTL_IOC_NUM", 0x6704, 3, 0},
    {"BUTTON_TEST_IN_IOC_NUM", 0x6709, 2, 0},  {"BUTTON_TEST_OUT_IOC_NUM", 0x670a, 0, 0},
    {"SPR_HD0_IOC_NUM", 0x6705, 1, 0},         {"GPOUT_BLK_QUERY_IOC_NUM", 0x6706, 1, 1},
    {"BTN_POWER_ENABLE", 0x6707, 1, 0},        {"BTN_RESET_ENABLE", 0x6708, 1, 0},
    {"WOL_ICO_ENABLE", 0x6716, 1, 0},          {"POWER_RESUME_SET", 0x6720, 0, 0},
    {"POWER_RESUME_CLR", 0x6721, 0, 0},
};
// Thirteen, without the terminator, so command_table[row_count] is the terminator itself.
constexpr size_t row_count = sizeof expected_rows / sizeof expected_rows[0];

// The three requests that combine several arguments in one word; the other rows take at most one
// argument, so they have no fields to shift.
constexpr uint32_t LED_SET = 0x6702;
constexpr uint32_t BUZ_SET = 0x6704;
constexpr uint32_t BUTTON_TEST_IN = 0x6709;

// An exact, case-sensitive lookup that does not go through find_command, so the abbreviation test
// can name the row it expects. The loop ends on request 0, before strcmp could be given the
// terminator's null keyword. nullptr when no row matches.
const CommandSpec* row_named(const char* keyword)
{
    for (const CommandSpec* row = command_table; row->request != 0; ++row)
        if (strcmp(row->keyword, keyword) == 0)
            return row;
    return nullptr;
}

// find_command with what it printed.
struct Match {
    // Points into command_table, so the tests compare addresses; nullptr when the word selected
    // nothing.
    const CommandSpec* row;
    std::string out;
};

Match match(const char* word)
{
    // The capture has to start before the call and be fetched after it; fetching also ends it, and
    // gtest allows only one capture of standard output at a time.
    testing::internal::CaptureStdout();
    const CommandSpec* row = find_command(word);
    return {row, testing::internal::GetCapturedStdout()};
}

std::string with_case(std::string word, bool upper_first)
{
    for (size_t i = 0; i < word.size(); ++i) {
        // Alternates by position: "BTNC" becomes "BtNc" with upper_first and "bTnC" without.
        // Digits and underscores stay as they are but still count as positions.
        const bool upper = (i % 2 == 0) == upper_first;
        word[i] = static_cast<char>(upper ? toupper(word[i]) : tolower(word[i]));
    }
    return word;
}

}  // namespace

TEST(KnobtoolTable, ThirteenRowsInUsageOrderThenAnAllZeroTerminator)
{
    size_t i = 0;
    for (const CommandSpec* row = command_table; row->request != 0; ++row, ++i) {
        // Fatal and ahead of the indexing, so a table that is too long cannot make the next line
        // read past expected_rows.
        ASSERT_LT(i, row_count) << "table runs past its thirteen rows";
        const Row& want = expected_rows[i];
        SCOPED_TRACE(want.keyword);
        EXPECT_STREQ(row->keyword, want.keyword);
        EXPECT_EQ(row->request, want.request);
        EXPECT_EQ(row->arg_count, want.arg_count);
        EXPECT_EQ(row->returns_value, want.returns_value);
        // Commands without arguments have an empty synopsis.
        ASSERT_NE(row->help, nullptr);
        EXPECT_EQ(row->help[0] == '\n', row->arg_count == 0);
    }
    // A table that is too short also ends the loop; only this count shows it.
    EXPECT_EQ(i, row_count);
    const CommandSpec& end = command_table[row_count];
    EXPECT_EQ(end.request, 0u);
    EXPECT_EQ(end.arg_count, 0);
    EXPECT_EQ(end.returns_value, 0);
    EXPECT_EQ(end.keyword, nullptr);
    EXPECT_EQ(end.help, nullptr);
}

TEST(KnobtoolPack, FoldsArgumentsIntoTheRequestsBits)
{
    struct Case {
        const char* what;
        uint32_t request;
        ArgValues args;
        uint32_t packed;
    };
    // LED: the first argument in bits 4-7, then two fields of two bits, so 3 2 1 gives 3<<4 | 2<<2
    // | 1 = 0x39, and 17 5 6 is cut to 1 1 2, giving 0x16. Buzzer: fields of five, four and two
    // bits, 10<<6 | 5<<2 | 1 = 0x295. Button test: the pid above a three-bit button, 100<<3 | 2 =
    // 802. The remaining cases expect the first slot's 32-bit pattern.
    const Case cases[] = {
        {"led 3 2 1", LED_SET, {3, 2, 1, 0}, 0x39},
        {"led fields cut to their low bits", LED_SET, {17, 5, 6, 0}, 0x16},
        {"led all ones stay within bits 0-7", LED_SET, {-1, -1, -1, 0}, 0xFF},
        {"buzzer 10 5 1", BUZ_SET, {10, 5, 1, 0}, 0x295},
        {"buzzer largest", BUZ_SET, {31, 15, 3, 0}, 0x7FF},
        {"buzzer one past each bound", BUZ_SET, {32, 16, 4, 0}, 0},
        {"buzzer all ones stay within bits 0-10", BUZ_SET, {-1, -1, -1, 0}, 0x7FF},
        {"button test pid 100 button 2", BUTTON_TEST_IN, {100, 2, 0, 0}, 802},
        {"button masked to three bits", BUTTON_TEST_IN, {1, 9, 0, 0}, 9},
        {"pid's top three bits drop out", BUTTON_TEST_IN, {0x20000001, 0, 0, 0}, 8},
        {"pid fills bits 3-31", BUTTON_TEST_IN, {0x1FFFFFFF, 7, 0, 0}, 0xFFFFFFFF},
        {"negative pid by its bit pattern", BUTTON_TEST_IN, {-1, 0, 0, 0}, 0xFFFFFFF8},
        {"power enable 1", 0x6707, {1, 0, 0, 0}, 1},
        {"negative value as its pattern", 0x6707, {-5, 0, 0, 0}, 0xFFFFFFFB},
        {"most negative", 0x6716, {INT_MIN, 0, 0, 0}, 0x80000000},
        {"set pid unchanged, later slots ignored", 0x6701, {0x12345678, 7, 7, 7}, 0x12345678},
        {"led read index unchanged", 0x6703, {99, 1, 2, 3}, 99},
        {"no-argument command sends 0", 0x670a, {0, 0, 0, 0}, 0},
        {"power resume sends 0", 0x6720, {0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pack_argument(c.request, c.args), c.packed);
    }
}

TEST(KnobtoolPack, FourthSlotNeverChangesThePackedArgument)
{
    for (const Row& row : expected_rows) {
        SCOPED_TRACE(row.keyword);
        const ArgValues without = {21, 6, 2, 0};
        const ArgValues with = {21, 6, 2, -1};
        EXPECT_EQ(pack_argument(row.request, without), pack_argument(row.request, with));
    }
}

TEST(KnobtoolFind, ShortestUniqueAbbreviationSelectsItsRowInAnyCase)
{
    // BUZ needs its third letter because BU also begins the BUTTON_TEST rows; S is enough because
    // no other keyword starts with it.
    const std::pair<const char*, const char*> shortest[] = {
        {"BTNC", "BTNCPY_IOC_SET_NUM"},         {"LED_S", "LED_SET_CTL_IOC_NUM"},
        {"LED_G", "LED_GET_CTL_IOC_NUM"},       {"BUZ", "BUZ_SET_CTL_IOC_NUM"},
        {"BUTTON_TEST_I", "BUTTON_TEST_IN_IOC_NUM"}, {"BUTTON_TEST_O", "BUTTON_TEST_OUT_IOC_NUM"},
        {"S", "SPR_HD0_IOC_NUM"},               {"G", "GPOUT_BLK_QUERY_IOC_NUM"},
        {"BTN_P", "BTN_POWER_ENABLE"},          {"BTN_R", "BTN_RESET_ENABLE"},
        {"W", "WOL_ICO_ENABLE"},                {"POWER_RESUME_S", "POWER_RESUME_SET"},
        {"POWER_RESUME_C", "POWER_RESUME_CLR"},
    };
    for (const auto& [abbreviation, keyword] : shortest) {
        const CommandSpec* want = row_named(keyword);
        ASSERT_NE(want, nullptr) << keyword;
        const std::string word = abbreviation;
        // The abbreviation as it stands and in both alternating cases, then the whole keyword as
        // it stands and in one of them.
        for (const std::string& typed :
             {word, with_case(word, false), with_case(word, true), std::string(keyword),
              with_case(keyword, false)}) {
            SCOPED_TRACE(typed);
            const Match m = match(typed.c_str());
            EXPECT_EQ(m.row, want);
            EXPECT_EQ(m.out, "");
        }
        // One character less is no longer unique (or is the empty word).
        const std::string shorter = word.substr(0, word.size() - 1);
        SCOPED_TRACE(shorter);
        const Match m = match(shorter.c_str());
        EXPECT_EQ(m.row, nullptr);
        // LED_S cut to LED_ fits both the set and the get row, so it is ambiguous; S cut to the
        // empty word selects nothing and prints nothing.
        EXPECT_EQ(m.out, shorter.empty() ? "" : "Ambiguous command " + shorter + "\n");
    }
}

TEST(KnobtoolFind, WordsThatSelectNoRow)
{
    struct Case {
        const char* word;
        const char* out;
    };
    // A word longer than a keyword does not abbreviate it: POWER_RESUME_SETX is unrecognized
    // although it begins with a whole keyword. The messages repeat the word in the case it was
    // typed.
    const Case cases[] = {
        {"led", "Ambiguous command led\n"},
        {"LeD", "Ambiguous command LeD\n"},
        {"LED_GET_CTL_IOC_NUMBER", "Unrecognized command LED_GET_CTL_IOC_NUMBER\n"},
        {"POWER_RESUME_SETX", "Unrecognized command POWER_RESUME_SETX\n"},
        {"x", "Unrecognized command x\n"},
        {"3", "Unrecognized command 3\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        const Match m = match(c.word);
        EXPECT_EQ(m.row, nullptr);
        EXPECT_EQ(m.out, c.out);
    }
}
