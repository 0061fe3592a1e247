// knobtool's command-line vocabulary: a command word is looked up by prefix,
// ignoring case, and must name exactly one request; the integer arguments
// are packed into the one value the driver reads, each field cut to its bits
// and none spilling into another.
#include <fuzzer/FuzzedDataProvider.h>

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "check.h"
#include "command_table.h"

namespace {

const CommandSpec* row_named(const char* keyword)
{
    for (const CommandSpec* row = command_table; row->request != 0; ++row)
        if (strcmp(row->keyword, keyword) == 0)
            return row;
    return nullptr;
}

void check_lookup(const std::string& word)
{
    const CommandSpec* only = nullptr;
    int matches = 0;
    for (const CommandSpec* row = command_table; row->request != 0; ++row) {
        std::string prefix(row->keyword, strnlen(row->keyword, word.size()));
        if (prefix.size() == word.size() && strcasecmp(prefix.c_str(), word.c_str()) == 0) {
            ++matches;
            only = row;
        }
    }
    const CommandSpec* found = find_command(word.c_str());
    FUZZ_CHECK(found == (!word.empty() && matches == 1 ? only : nullptr));
}

void check_packing(const CommandSpec& row, const ArgValues& args)
{
    const uint32_t r = pack_argument(row.request, args);
    const auto a1 = static_cast<uint32_t>(args[0]), a2 = static_cast<uint32_t>(args[1]),
               a3 = static_cast<uint32_t>(args[2]);
    if (&row == row_named("LED_SET_CTL_IOC_NUM")) {         // index, color, state
        FUZZ_CHECK(r < 0x100 && r >> 4 == (a1 & 0xF) && (r >> 2 & 3) == (a2 & 3) && (r & 3) == (a3 & 3));
    } else if (&row == row_named("BUZ_SET_CTL_IOC_NUM")) {   // time, freq, state
        FUZZ_CHECK(r < 0x800 && r >> 6 == (a1 & 0x1F) && (r >> 2 & 0xF) == (a2 & 0xF) && (r & 3) == (a3 & 3));
    } else if (&row == row_named("BUTTON_TEST_IN_IOC_NUM")) { // pid, button
        FUZZ_CHECK(r >> 3 == (a1 & 0x1FFFFFFF) && (r & 7) == (a2 & 7));
    } else {
        FUZZ_CHECK(r == a1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // find_command reports unknown and ambiguous words on standard output.
    return freopen("/dev/null", "w", stdout) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    std::string word = in.ConsumeRandomLengthString(40);
    word.resize(strnlen(word.c_str(), word.size()));  // a command-line word ends at its NUL
    check_lookup(word);

    ArgValues args;
    for (auto& a : args)
        a = in.ConsumeIntegral<int32_t>();
    for (const CommandSpec* row = command_table; row->request != 0; ++row)
        check_packing(*row, args);
    return 0;
}
