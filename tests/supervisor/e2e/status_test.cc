// The status file: its fields in each state, its completeness for a reader
// in another process, and what a failed write leaves behind.
#include "kx_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kxe2e {
namespace {

namespace fs = std::filesystem;

using Status = KxMaster;

TEST_F(Status, EveryStateHasItsLine)
{
    add_service("m", kSleep);
    add_service("dep", kSleep);
    add_service("stopped", kSleep);
    add_service("fin", "exit 1\n", kWaitGate);
    launch();
    send("start m\nneed m dep\nstart stopped\nstop stopped\nstart fin\n");
    ASSERT_TRUE(wait_masked_status("fin:P:T:256:T:manual::P::\n"
                                   "stopped:P:T:15:T::T:::\n"
                                   "dep:P:T:::::::m\n"
                                   "m:P:T:::manual:::dep:\n"))
        << status();
    // The pid fields are the ids the log announced.
    EXPECT_EQ(status_of("fin")[7], std::to_string(finish_pid("fin")));
    EXPECT_EQ(status_of("dep")[1], std::to_string(started_pid("dep")));
    StatusLine stopped = status_of("stopped");
    EXPECT_LE(std::stoul(stopped[2]), std::stoul(stopped[6]));
    EXPECT_LE(std::stoul(stopped[6]), std::stoul(stopped[4]));

    ASSERT_TRUE(write_file(service_dir("fin") + "/gate", ""));
    EXPECT_TRUE(wait_masked_status("fin:P:T:256:T:manual::::\n"
                                   "stopped:P:T:15:T::T:::\n"
                                   "dep:P:T:::::::m\n"
                                   "m:P:T:::manual:::dep:\n"))
        << status();
}

// A reader in another process must always see one complete file while
// services start, stop and are collected as fast as the supervisor goes.
TEST_F(Status, ConcurrentReaderAlwaysSeesACompleteFile)
{
    constexpr int kServices = 12;
    std::string start_all, stop_all;
    for (int i = 0; i < kServices; ++i) {
        std::string name = "svc" + std::to_string(i);
        add_service(name, kSleep);
        start_all += "start " + name + "\n";
        stop_all += "stop " + name + "\n";
    }
    launch();

    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, missing{0};
    std::atomic<bool> faulty{false};
    std::string fault;   // written by the reader before it sets faulty
    std::thread reader([&] {
        while (!done && !faulty) {
            std::ifstream in(rootpath("var/run/kx.status"), std::ios::binary);
            if (!in.is_open()) {
                ++missing;
                continue;
            }
            std::ostringstream s;
            s << in.rdbuf();
            std::string why;
            if (!well_formed_status(s.str(), &why)) {
                fault = why;
                faulty = true;
            }
            ++reads;
        }
    });

    auto all = [&](bool running) {
        return wait_status([&](const std::string& s) {
            auto lines = parse_status(s);
            if (lines.size() != kServices)
                return false;
            for (auto& l : lines) {
                if (l.size() != 10 || l[4].empty() == !running)
                    return false;
            }
            return true;
        });
    };
    // Stops the reader however the loop below ends.
    struct Join {
        std::atomic<bool>& done;
        std::thread& reader;
        ~Join()
        {
            done = true;
            reader.join();
        }
    };
    {
    Join join{done, reader};
    for (int round = 0; round < 25 && !faulty; ++round) {
        send(start_all);
        ASSERT_TRUE(all(true)) << status();
        send(stop_all);
        ASSERT_TRUE(all(false)) << status() << describe_unreaped();
        if (round % 2) {
            send("gc\n");
            ASSERT_TRUE(wait_status([](const std::string& s) { return s.empty(); })) << status();
        }
    }
    }
    EXPECT_EQ(fault, "");
    EXPECT_EQ(missing.load(), 0);
    EXPECT_GT(reads.load(), 100);
}

struct BadStatusTarget {
    const char* label;
    const char* service;   // started while the target is unusable
    // Makes the new file unusable; false while kx.status.new is still taken
    // by a pass in progress. undo puts things right again.
    std::function<bool(std::error_code&)> make;
    std::function<void()> undo;
    int error;   // the errno the report names, worded by the program's C library
};

// When the new file cannot be written completely (a full disk: here a file
// size limit put on the supervisor) or not made at all, the previous file
// must stay as it was; the next pass that can write replaces it. Whoever can
// write into the run directory may plant a symlink, a hard link or a FIFO
// under the temporary name: the supervisor must neither write through a link
// nor wait for a FIFO's reader, nor ever rename any of them over the status
// file.
TEST_F(Status, FailedStatusWriteKeepsThePreviousFile)
{
    const std::string temp = rootpath("var/run/kx.status.new");
    const std::string victim = rootpath("out/victim");
    int fifo_reader = -1;
    auto set_file_size_limit = [this](rlim_t limit) {
        rlimit r{limit, RLIM_INFINITY};
        return prlimit(kx->pid(), RLIMIT_FSIZE, &r, nullptr) == 0;
    };
    const std::vector<BadStatusTarget> cases = {
        {"full disk", "b-full",
         [&](std::error_code&) { return set_file_size_limit(48); },
         [&] { set_file_size_limit(RLIM_INFINITY); }, EFBIG},
        {"cannot be created", "b-create",
         [&](std::error_code& ec) { return fs::create_directory(temp, ec); },
         [&] { fs::remove(temp); }, EISDIR},
        {"planted symlink", "b-link",
         [&](std::error_code& ec) {
             fs::create_symlink(victim, temp, ec);
             return !ec;
         },
         [&] { fs::remove(temp); }, ELOOP},
        {"planted hard link", "b-hard",
         [&](std::error_code& ec) {
             fs::create_hard_link(victim, temp, ec);
             return !ec;
         },
         [&] { fs::remove(temp); }, EINVAL},
        {"planted FIFO without a reader", "b-fifo",
         [&](std::error_code&) { return mkfifo(temp.c_str(), 0666) == 0; },
         [&] { fs::remove(temp); }, ENXIO},
        {"planted FIFO with a reader", "b-read",
         [&](std::error_code&) {
             if (mkfifo(temp.c_str(), 0666) != 0)
                 return false;
             fifo_reader = open(temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             return fifo_reader >= 0;
         },
         [&] {
             char buf[4096];
             EXPECT_LE(read(fifo_reader, buf, sizeof buf), 0) << "status written into a FIFO";
             close(fifo_reader);
             fs::remove(temp);
         },
         EINVAL},
    };
    ASSERT_TRUE(write_file(victim, "precious\n"));
    add_service("a", kSleep);
    for (const auto& c : cases)
        add_service(c.service, kSleep);
    SpawnOptions options;
    options.signals.ignored = {SIGXFSZ};   // a size limit reports EFBIG instead
    launch({}, options);
    send("start a\n");
    ASSERT_TRUE(wait_masked_status("a:P:T:::manual::::\n")) << status();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string b = c.service;
        std::string before = status();
        // Closing the FIFO after a command wakes the supervisor once more, so
        // a pass may still hold the name; it is free once that pass renames.
        std::error_code ec;
        ASSERT_TRUE(wait_until([&] { return c.make(ec); })) << ec.message();
        send("start " + b + "\n");
        const std::string report = temp + ": " + program_error_text(c.error) + "\n";
        ASSERT_TRUE(wait_log(report)) << log();
        EXPECT_EQ(status(), before);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(rootpath("var/run/kx.status"))));
        EXPECT_EQ(read_file(victim), "precious\n");
        c.undo();
        sync();
        EXPECT_NE(status().find(b + ":"), std::string::npos) << status();
    }
}

// A failed rename leaves the old name alone and is reported for it.
TEST_F(Status, FailedRenameIsReported)
{
    launch();
    // A pass still running after start-up may rename a new file over the
    // name between the two steps; try again until the directory takes.
    std::error_code ec;
    ASSERT_TRUE(wait_until([&] {
        fs::remove(rootpath("var/run/kx.status"), ec);
        return fs::create_directories(rootpath("var/run/kx.status/keep"), ec);
    })) << ec.message();
    send("gc\n");
    EXPECT_TRUE(wait_log(rootpath("var/run/kx.status") + ": Is a directory\n")) << log();
    EXPECT_TRUE(fs::is_regular_file(rootpath("var/run/kx.status.new")));
    fs::remove_all(rootpath("var/run/kx.status"));
    sync();
    EXPECT_TRUE(fs::is_regular_file(rootpath("var/run/kx.status")));
}


// Names are written as they are, even when that makes a line ambiguous.
TEST_F(Status, NamesAreWrittenUnescaped)
{
    add_service("x:y,z", kSleep);
    launch();
    send("start x:y,z\n");
    ASSERT_TRUE(wait_log("x:y,z: started pid ")) << log();
    const std::string head = "x:y,z:" + std::to_string(started_pid("x:y,z")) + ":";
    const std::string tail = ":::manual::::\n";
    EXPECT_TRUE(wait_status([&](const std::string& s) {
        if (s.size() <= head.size() + tail.size() || s.compare(0, head.size(), head) != 0 ||
            s.compare(s.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        std::string start_time = s.substr(head.size(), s.size() - head.size() - tail.size());
        return start_time.find_first_not_of("0123456789") == std::string::npos;
    })) << status();
}

}  // namespace
}  // namespace kxe2e

namespace kxe2e {
namespace {

// The state file: none while nothing uses it, not even one left behind by
// an earlier supervisor; a mark line brings it, with the status file's
// records and the token in its header.
TEST_F(Status, StateFileAppearsWithAMark)
{
    add_service("m", kSleep);
    ASSERT_TRUE(write_file(rootpath("var/run/kx.state"), "kx.state:1:5:stale\n"));
    launch();
    send("start m\n");
    ASSERT_TRUE(wait_masked_status("m:P:T:::manual::::\n")) << status();
    EXPECT_FALSE(fs::exists(rootpath("var/run/kx.state")));

    send("mark client-1\n");
    std::string state;
    ASSERT_TRUE(wait_until([&] {
        state = read_file(rootpath("var/run/kx.state"));
        return state.find("\n") != std::string::npos;
    }, 15s)) << log();
    std::string header = state.substr(0, state.find('\n'));
    EXPECT_TRUE(header.starts_with("kx.state:1:")) << header;
    EXPECT_TRUE(header.ends_with(":client-1")) << header;
    // A record line is the status line and an empty item field.
    std::string line = state.substr(header.size() + 1);
    ASSERT_TRUE(line.ends_with(":\n")) << line;
    EXPECT_EQ(line.substr(0, line.size() - 2) + "\n", status());
}

}  // namespace
}  // namespace kxe2e
