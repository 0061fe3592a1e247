// skipto's matcher against the byte-at-a-time model, the input fed in
// chunks split where the fuzzer says. The pattern and input bytes are often
// folded onto a few letters so that partial matches and overlaps abound.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>

#include "check.h"
#include "matcher.h"

namespace {

std::optional<std::uint64_t> model_offset(const std::string& pattern, const std::string& input)
{
    std::size_t index = 0;
    for (std::size_t i = 0; !pattern.empty() && i < input.size(); ++i) {
        if (input[i] != pattern[index])
            index = 0;
        else if (++index == pattern.size())
            return i + 1 - pattern.size();
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const unsigned letters = in.ConsumeIntegralInRange<unsigned>(0, 4);  // 0: all bytes
    auto fold = [&](std::string s) {
        std::string out;
        for (unsigned char c : s) {
            if (letters)
                c = static_cast<unsigned char>('a' + c % letters);
            if (c)  // a pattern from the command line holds no NUL
                out += static_cast<char>(c);
        }
        return out;
    };
    const std::string pattern = fold(in.ConsumeRandomLengthString(80));
    std::string input = in.ConsumeRandomLengthString(4096);
    if (letters)
        input = fold(input);
    const std::size_t most = in.ConsumeIntegralInRange<std::size_t>(1, 300);

    Matcher m = make_matcher(pattern);
    std::optional<std::uint64_t> got;
    std::size_t at = 0;
    while (at < input.size()) {
        std::size_t n = std::min(input.size() - at, in.ConsumeIntegralInRange<std::size_t>(1, most));
        auto chunk = std::span(reinterpret_cast<const unsigned char*>(input.data()) + at, n);
        std::size_t end = feed(m, chunk);
        FUZZ_CHECK(end <= n);
        if (end) {
            got = match_offset(m, end);
            break;
        }
        at += n;
        FUZZ_CHECK(m.consumed == at);
    }
    FUZZ_CHECK(got == model_offset(pattern, input));
    return 0;
}
