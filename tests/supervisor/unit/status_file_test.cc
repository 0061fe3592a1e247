// The status file: the line of a record in each state, and the file as a
// whole, replaced only by a complete new one.
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "child.h"
#include "fakes.h"
#include "protocol/paths.h"
#include "marks.h"
#include "status_file.h"

namespace {

std::string status_text()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    write_status(out);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

// What fn writes on standard error, caught through a pipe: unlike gtest's
// capture file, a pipe is not subject to a file size limit.
template <typename Fn>
std::string stderr_of(Fn fn)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return "(no pipe)";
    int saved = dup(2);
    dup2(fds[1], 2);
    fn();
    dup2(saved, 2);
    close(saved);
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return text;
}

class SupervisorStatusFile : public SupervisorWorld {};

TEST_F(SupervisorStatusFile, LineOfARecordInEachState)
{
    struct Case {
        const char* state;
        void (*set)(Service&);
        const char* line;
    };
    const Case cases[] = {
        {"running", [](Service&) {}, "web:100:1000:::::::\n"},
        {"running, started by hand", [](Service& s) { s.manual = true; },
         "web:100:1000:::manual::::\n"},
        {"SIGTERM sent, not yet reaped",
         [](Service& s) { s.life = Life::stopping; s.sigterm_sent = true; s.sigterm_time = 1005; },
         "web:100:1000::::1005:::\n"},
        {"ended by the SIGTERM of stop",
         [](Service& s) {
             s.sigterm_sent = true; s.sigterm_time = 1005;
             s.life = Life::ended; s.exit_status = SIGTERM; s.exit_time = 1010;
         },
         "web:100:1000:15:1010::1005:::\n"},
        {"exited with code 1, finish process running",
         [](Service& s) { s.life = Life::finishing; s.exit_status = 1 << 8; s.exit_time = 1010; s.finish_pid = 200; },
         "web:100:1000:256:1010:::200::\n"},
        {"exited with code 0, hand-started",
         [](Service& s) { s.life = Life::ended; s.exit_time = 1010; s.manual = true; },
         "web:100:1000:0:1010:manual::::\n"},
        {"times beyond 32 bits",
         [](Service& s) {
             s.start_time = 4294967296; s.life = Life::ended; s.exit_time = 4294967297;
             s.sigterm_sent = true; s.sigterm_time = 4294967298;
         },
         "web:100:4294967296:0:4294967297::4294967298:::\n"},
        {"negative finish pid is no finish process", [](Service& s) { s.finish_pid = -1; },
         "web:100:1000:::::::\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        fake::reset_world();
        Service* s = fake::new_record("web");
        s->life = Life::running;
        s->pid = 100;
        s->start_time = 1000;
        c.set(*s);
        EXPECT_EQ(status_text(), c.line);
    }
}

TEST_F(SupervisorStatusFile, LinksAreListedNewestFirstOnBothSides)
{
    command("start a");
    command("need a b");
    command("need a c");
    command("start d");
    command("need d c");
    // fake start times are 5000, pids count up from 1000
    EXPECT_EQ(status_text(),
              "d:1003:5000:::manual:::c:\n"
              "c:1002:5000:::::::d,a\n"
              "b:1001:5000:::::::a\n"
              "a:1000:5000:::manual:::c,b:\n");
}

TEST_F(SupervisorStatusFile, NoRecordsGiveAnEmptyText)
{
    EXPECT_EQ(status_text(), "");
}

// save_status itself, against the scratch root compiled into this test.
// CTest runs cases as parallel processes, and they all share that root.
class SupervisorSaveStatus : public SupervisorWorld {
protected:
    void SetUp() override
    {
        SupervisorWorld::SetUp();
        lock = open(KX_ROOT ".lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        std::filesystem::remove_all(KX_ROOT);
        std::filesystem::create_directories(std::filesystem::path(status_path).parent_path());
    }
    void TearDown() override
    {
        std::filesystem::remove_all(KX_ROOT);
        if (lock >= 0)
            close(lock);
        SupervisorWorld::TearDown();
    }
    int lock = -1;
};

TEST_F(SupervisorSaveStatus, WritesTheFileThroughItsTemporaryName)
{
    save_status();
    struct stat st;
    ASSERT_EQ(stat(status_path, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_NE(access(status_temp_path, F_OK), 0);

    command("start a");
    save_status();
    EXPECT_EQ(testsupport::read_file(status_path), status_text());
    EXPECT_NE(access(status_temp_path, F_OK), 0);
}

TEST_F(SupervisorSaveStatus, FailedWriteKeepsThePreviousFile)
{
    // A full disk, seen as a file size limit that the new file exceeds. A
    // short file fails only when fclose flushes it; a long one already while
    // the lines are written.
    signal(SIGXFSZ, SIG_IGN);
    rlimit unlimited;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    for (int records : {1, 400}) {
        SCOPED_TRACE(records);
        fake::reset_world();
        command("start first");
        save_status();
        const std::string before = testsupport::read_file(status_path);
        ASSERT_FALSE(before.empty());

        for (int i = 0; i < records; ++i)
            command("start service-with-a-rather-long-name-" + std::to_string(i));
        rlimit small = unlimited;
        small.rlim_cur = before.size() + 8;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const std::string err = stderr_of(save_status);
        setrlimit(RLIMIT_FSIZE, &unlimited);
        EXPECT_EQ(err, std::string(status_temp_path) + ": File too large\n");
        EXPECT_EQ(testsupport::read_file(status_path), before);
    }
}

// Others may be able to write into the run directory: what they plant under
// the temporary name is never followed, never waited on and never renamed
// over the status file; only a regular file is written.
TEST_F(SupervisorSaveStatus, PlantedTemporaryNameIsRefused)
{
    struct Case {
        const char* label;
        std::function<void()> plant;
        const char* error;
    };
    const std::string victim = std::string(KX_ROOT) + "/victim";
    int reader = -1;
    const Case cases[] = {
        {"symlink to another file",
         [&] { ASSERT_EQ(symlink(victim.c_str(), status_temp_path), 0); },
         "Too many levels of symbolic links"},
        {"dangling symlink",
         [&] { ASSERT_EQ(symlink((victim + ".new").c_str(), status_temp_path), 0); },
         "Too many levels of symbolic links"},
        {"FIFO without a reader", [&] { ASSERT_EQ(mkfifo(status_temp_path, 0600), 0); },
         "No such device or address"},
        {"FIFO with a reader",
         [&] {
             ASSERT_EQ(mkfifo(status_temp_path, 0600), 0);
             reader = open(status_temp_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(reader, 0);
         },
         "Invalid argument"},
    };
    command("start first");
    save_status();
    const std::string before = testsupport::read_file(status_path);
    command("start second");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(testsupport::write_file(victim, "precious\n"));
        c.plant();
        testing::internal::CaptureStderr();
        save_status();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string(status_temp_path) + ": " + c.error + "\n");
        EXPECT_EQ(testsupport::read_file(status_path), before);
        EXPECT_EQ(testsupport::read_file(victim), "precious\n");
        EXPECT_FALSE(std::filesystem::exists(victim + ".new"));
        if (reader >= 0) {
            char byte;
            EXPECT_LE(read(reader, &byte, 1), 0) << "the status went into the FIFO";
            close(reader);
            reader = -1;
        }
        std::filesystem::remove(status_temp_path);
    }
    // A regular file left under the name by an earlier pass is reused.
    ASSERT_TRUE(testsupport::write_file(status_temp_path, std::string(10000, 'x')));
    save_status();
    EXPECT_EQ(testsupport::read_file(status_path), status_text());
}

TEST_F(SupervisorSaveStatus, MissingDirectoryIsReportedForTheTemporaryFile)
{
    std::filesystem::remove_all(KX_ROOT);
    testing::internal::CaptureStderr();
    save_status();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(status_temp_path) + ": No such file or directory\n");
}

TEST_F(SupervisorSaveStatus, FailedRenameIsReportedForTheStatusFile)
{
    ASSERT_EQ(mkdir(status_path, 0755), 0);  // a non-empty directory cannot be replaced
    ASSERT_EQ(mkdir((std::string(status_path) + "/x").c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    save_status();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with(std::string(status_path) + ": ")) << err;
    EXPECT_EQ(access(status_temp_path, F_OK), 0);
}

}  // namespace

// The state file: written only while a mark is fresh (or a record publishes
// items), with the status file's lines and a header of the pass and the
// marks; removed once nothing uses it.
namespace {

std::string state_text(uint64_t pass)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    write_state(out, pass);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

}  // namespace

TEST_F(SupervisorStatusFile, MarksAreListedNewestFirstWhileFresh)
{
    EXPECT_FALSE(state_in_use(fake::now));
    command("start a");
    command("mark first");
    fake::now += 10;
    command("mark second");
    ASSERT_TRUE(state_in_use(fake::now));
    // The records as the status file has them, each with an empty item field.
    EXPECT_EQ(state_text(7), "kx.state:1:7:second,first\n" "a:1000:5000:::manual::::" ":\n");

    fake::now += mark_lifetime - 5;   // first is too old now, second is not
    ASSERT_TRUE(state_in_use(fake::now));
    const std::string later = state_text(8);
    EXPECT_EQ(later.substr(0, later.find('\n')), "kx.state:1:8:second");
    fake::now += 10;
    EXPECT_FALSE(state_in_use(fake::now));
}

TEST_F(SupervisorStatusFile, OnlyTheNewestMarksAreKept)
{
    for (size_t i = 0; i < marks_kept + 3; ++i)
        command("mark m" + std::to_string(i));
    ASSERT_TRUE(state_in_use(fake::now));
    std::string expected = "kx.state:1:1:";
    for (size_t i = marks_kept + 3; i-- > 3;)
        expected += "m" + std::to_string(i) + (i > 3 ? "," : "\n");
    EXPECT_EQ(state_text(1), expected);
}

TEST_F(SupervisorStatusFile, BadMarkLinesAreIgnored)
{
    for (const char* line : {"mark", "mark ", "mark a b", "mark a:b", "mark a,b", "markx y",
                             "mark 12345678901234567890123456789012345678901234567890123456789012345"})
        command(line);
    EXPECT_FALSE(state_in_use(fake::now));
    command("mark 1234567890123456789012345678901234567890123456789012345678901234");
    EXPECT_TRUE(state_in_use(fake::now));
}

TEST_F(SupervisorSaveStatus, StateFileComesWithAMarkAndGoesWithoutOne)
{
    // One left by an earlier supervisor must not outlive its truth.
    testsupport::write_file(state_path, "kx.state:1:99:old\n");
    save_status();
    EXPECT_NE(access(state_path, F_OK), 0);

    command("start a");
    command("mark m1");
    save_status();
    const std::string state = testsupport::read_file(state_path);
    EXPECT_EQ(state.substr(0, state.find('\n') + 1), "kx.state:1:2:m1\n");
    EXPECT_EQ(state.substr(state.find('\n') + 1), "a:1000:5000:::manual:::::\n");
    EXPECT_EQ(testsupport::read_file(status_path), status_text());
    EXPECT_NE(access(state_temp_path, F_OK), 0);

    fake::now += mark_lifetime + 1;
    save_status();
    EXPECT_NE(access(state_path, F_OK), 0);
}
