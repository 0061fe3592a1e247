// kxlog's line splitting and rotation against a plain model: the input, cut
// into reads where the fuzzer says, goes through the real writer into the
// in-memory log of the unit tests, with forced rotations, a disk that fills
// up and empties, and new files refused, between the reads. Checked: every
// file ends on a whole line and holds at most the size limit; a file was
// left early only on request; each record is the model's next record (a
// line, or a piece of the limit's length of a longer one) or a notice that
// counts exactly the records missing before it; each record carries the
// time of the read that brought its first byte; nothing is lost except what
// the last notice could not be written for.
#include <fuzzer/FuzzedDataProvider.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "check.h"
#include "fake_log.h"
#include "writer.h"

namespace {

struct Record {
    std::string text;   // with its newline
    std::size_t start;  // offset of its first byte in the input
};

std::vector<Record> model_records(const std::string& input, std::size_t limit)
{
    std::vector<Record> records;
    std::size_t at = 0;
    while (at < input.size()) {
        std::size_t nl = input.find('\n', at);
        const bool ended = nl != std::string::npos;
        const std::size_t end = ended ? nl : input.size();
        std::size_t piece = at;
        do {
            const std::size_t n = std::min(limit, end - piece);
            records.push_back({input.substr(piece, n) + "\n", piece});
            piece += n;
        } while (piece < end);
        at = ended ? nl + 1 : end;
    }
    return records;
}

std::string stamp_of_read(std::size_t read)
{
    char s[stamp_size];
    format_stamp(1000000000 + static_cast<std::int64_t>(read), 0, s);
    return {s, stamp_size};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const bool stamping = in.ConsumeBool();
    const std::size_t stamp = stamping ? stamp_size : 0;
    const std::uint64_t max_size = in.ConsumeIntegralInRange<std::uint64_t>(stamp + 2, stamp + 300);
    const std::size_t limit = in.ConsumeIntegralInRange<std::size_t>(1, max_size - stamp - 1);
    const bool disturb = in.ConsumeBool();
    // Mostly short lines of two letters, so that lines end often.
    std::string input = in.ConsumeRandomLengthString(3000);
    for (char& c : input)
        c = static_cast<unsigned char>(c) % 5 == 0 ? '\n' : static_cast<unsigned char>(c) % 2 ? 'a' : 'b';

    fake_log = FakeLog{};
    Writer w;
    writer_start(w, max_size, limit, stamping, 0, 0);
    std::vector<std::size_t> read_starts;  // input offset where each read begins
    std::string pending;
    std::size_t held = 0, at = 0;
    bool disturbed = false;
    while (at < input.size()) {
        if (disturb && in.ConsumeBool()) {
            disturbed = true;
            switch (in.ConsumeIntegralInRange(0, 4)) {
            case 0:
                fake_log.forcing = true;
                writer_rotate(w);
                fake_log.forcing = false;
                break;
            case 1:
                fake_log.space = in.ConsumeIntegralInRange<std::uint64_t>(0, 200);
                break;
            case 2:
                fake_log.space = UINT64_MAX;
                break;
            case 3:
                fake_log.refuse_rotation = !fake_log.refuse_rotation;
                break;
            case 4:
                fake_log.now_ms += in.ConsumeIntegralInRange<std::int64_t>(0, 2 * retry_ms);
                writer_retry(w, false);
                break;
            }
        }
        const std::size_t n = std::min(input.size() - at, in.ConsumeIntegralInRange<std::size_t>(1, 700));
        const std::string s = stamp_of_read(read_starts.size());
        memcpy(w.read_stamp, s.data(), stamp_size);
        read_starts.push_back(at);
        writer_retry(w, false);
        pending += input.substr(at, n);
        at += n;
        const std::size_t used = writer_feed(w, {pending.data(), pending.size()}, held, false);
        FUZZ_CHECK(used <= pending.size());
        pending.erase(0, used);
        held = pending.size();
        FUZZ_CHECK(held <= limit);
    }
    fake_log.space = UINT64_MAX;
    fake_log.refuse_rotation = false;
    writer_feed(w, {pending.data(), pending.size()}, held, true);
    const std::uint64_t lost = writer_finish(w);
    FUZZ_CHECK(lost == 0);
    FUZZ_CHECK(!w.blocked);

    const std::vector<Record> model = model_records(input, limit);
    std::vector<std::string> files = fake_log.old;
    files.push_back(fake_log.current);
    std::size_t next = 0;  // the model's next record
    // After a notice cut too short to hold its count, the records are only
    // checked to come in the model's order.
    bool counted = true;
    for (std::size_t f = 0; f < files.size(); ++f) {
        const std::string& file = files[f];
        FUZZ_CHECK(file.size() <= max_size);
        FUZZ_CHECK(file.empty() || file.back() == '\n');
        if (f + 1 < files.size() && !disturbed) {
            // Left only for a record that would not have fitted.
            const std::string& after = files[f + 1];
            FUZZ_CHECK(fake_log.forced[f] || file.size() + after.find('\n') + 1 > max_size);
        }
        for (std::size_t r = 0; r < file.size();) {
            const std::size_t end = file.find('\n', r) + 1;
            const std::string record = file.substr(r, end - r);
            r = end;
            FUZZ_CHECK(record.size() > stamp);
            const std::string text = record.substr(stamp);
            if (text[0] == 'k') {  // input bytes are a, b and newlines: a notice
                FUZZ_CHECK(disturbed);
                unsigned long long dropped = 0;
                if (text.find(" dropped: ") == std::string::npos) {
                    FUZZ_CHECK(text.size() == limit + 1);
                    counted = false;
                    continue;
                }
                FUZZ_CHECK(sscanf(text.c_str(), "kxlog: %llu lines dropped: ", &dropped) == 1);
                FUZZ_CHECK(dropped > 0);
                next += dropped;
                FUZZ_CHECK(!counted || next <= model.size());
                continue;
            }
            if (!counted) {
                while (next < model.size() && model[next].text != text)
                    ++next;
            }
            FUZZ_CHECK(next < model.size());
            FUZZ_CHECK(text == model[next].text);
            if (stamping && counted) {
                std::size_t read = 0;
                while (read + 1 < read_starts.size() && read_starts[read + 1] <= model[next].start)
                    ++read;
                FUZZ_CHECK(record.substr(0, stamp) == stamp_of_read(read));
            }
            ++next;
        }
    }
    // Every record is in the log or counted by a notice.
    FUZZ_CHECK(!counted || next == model.size());
    return 0;
}
