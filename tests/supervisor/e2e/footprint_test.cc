// The supervisor runs for months: thousands of starts, stops and
// collections must leave its descriptors and its memory where they were.
#include "kx_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <iostream>

namespace kxe2e {
namespace {

namespace fs = std::filesystem;

using Footprints = KxMaster;

std::string fd_list(pid_t pid)
{
    std::string out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code ec2;
        out += e.path().filename().string() + "->" + fs::read_symlink(e.path(), ec2).string() + " ";
    }
    return out;
}

TEST_F(Footprints, DescriptorsAndMemoryStayFlatOverThousandsOfStartsAndStops)
{
    // Long names make a record that is never freed cost more than the slack.
    constexpr int kServices = 20;
    const std::string stem(180, 'n');
    std::string start_all, stop_all;
    for (int i = 0; i < kServices; ++i) {
        std::string name = stem + std::to_string(i);
        add_service(name, kSleep);
        start_all += "start " + name + "\n";
        stop_all += "stop " + name + "\n";
    }
    SpawnOptions options;
    // Under AddressSanitizer freed blocks are held in a quarantine, which
    // would look like growth; let it reuse them at once.
    const char* asan = getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                          (asan && *asan ? ":" : "") + "quarantine_size_mb=0");
    launch({}, options);

    auto cycle = [&](int rounds) {
        for (int r = 0; r < rounds; ++r) {
            send(start_all);
            ASSERT_TRUE(wait_status([&](const std::string& s) {
                auto lines = parse_status(s);
                if (lines.size() != kServices)
                    return false;
                for (auto& l : lines) {
                    if (l.size() != 10 || !l[4].empty())
                        return false;
                }
                return true;
            })) << "round " << r << "\n" << status();
            // Stop, then collect once all have ended: records are freed and
            // made anew every round.
            send(stop_all);
            ASSERT_TRUE(wait_status([&](const std::string& s) {
                auto lines = parse_status(s);
                if (lines.size() != kServices)
                    return false;
                for (auto& l : lines) {
                    if (l.size() != 10 || l[4].empty())
                        return false;
                }
                return true;
            })) << "round " << r << "\n" << status() << describe_unreaped() << "log:\n" << log();
            send("gc\n");
            ASSERT_TRUE(wait_status([](const std::string& s) { return s.empty(); })) << status();
        }
    };

    cycle(10);   // warm-up: heap and stdio reach their working size
    if (HasFatalFailure())
        return;
    const int fds_before = count_fds(kx->pid());
    const std::string fd_names_before = fd_list(kx->pid());
    const Footprint before = footprint(kx->pid());
    ASSERT_GT(before.rss_kb, 0);

    cycle(100);   // 2000 starts, stops and collections
    if (HasFatalFailure())
        return;
    const int fds_after = count_fds(kx->pid());
    const Footprint after = footprint(kx->pid());

    EXPECT_EQ(fds_after, fds_before) << "before: " << fd_names_before
                                     << "\nafter: " << fd_list(kx->pid());
    RecordProperty("rss_before_kb", static_cast<int>(before.rss_kb));
    RecordProperty("rss_after_kb", static_cast<int>(after.rss_kb));
    RecordProperty("pss_before_kb", static_cast<int>(before.pss_kb));
    RecordProperty("pss_after_kb", static_cast<int>(after.pss_kb));
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator and bookkeeping grow on their own (about
    // 3 MB here even without quarantine, while the plain build stays flat to
    // the kilobyte), so memory is judged by the plain build only.
    std::cout << "[ NOTE ] memory not judged under AddressSanitizer: RSS " << before.rss_kb
              << " kB -> " << after.rss_kb << " kB\n";
    return;
#endif
    if (runs_under_emulator(kx->pid(), master_path()))
        // /proc then measures the emulator, whose cache of translated code
        // grows as new paths of the program run: not the program's memory.
        GTEST_SKIP() << "memory not judged under an emulator: the emulator's RSS " << before.rss_kb
                     << " kB -> " << after.rss_kb << " kB";
    // 2000 lost records of ~250 bytes would be ~500 kB; a FILE lost per pass
    // far more.
    constexpr long kSlackKb = 256;
    EXPECT_LE(after.rss_kb - before.rss_kb, kSlackKb)
        << "RSS " << before.rss_kb << " kB -> " << after.rss_kb << " kB";
    EXPECT_LE(after.pss_kb - before.pss_kb, kSlackKb)
        << "PSS " << before.pss_kb << " kB -> " << after.pss_kb << " kB";
}

}  // namespace
}  // namespace kxe2e
