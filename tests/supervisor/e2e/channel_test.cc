// The control FIFO as writers use it: several lines at once, lines in
// pieces, bytes that are not part of the command language.
#include "kx_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kxe2e {
namespace {

using Channel = KxMaster;

TEST_F(Channel, ManyCommandsInOneWriteRunInOrder)
{
    std::string commands, expected_log = "Ready.\n", expected_status;
    for (int i = 0; i < 10; ++i) {
        std::string name = "s" + std::to_string(i);
        add_service(name, kSleep);
        commands += "start " + name + "\n";
        expected_log += name + ": started pid P\n";
        expected_status = name + ":P:T:::manual::::\n" + expected_status;
    }
    launch();
    send(commands);
    ASSERT_TRUE(wait_log_count(": started pid ", 10)) << log();
    EXPECT_EQ(mask_log(log()), expected_log);
    EXPECT_TRUE(wait_masked_status(expected_status)) << status();
}

// A line whose newline comes in a later write is executed then; the first
// piece's wake-up still rewrites the status file.
TEST_F(Channel, CommandWrittenInTwoPiecesRunsOnceItsNewlineArrives)
{
    add_service("a", kSleep);
    launch();
    FifoWriter w(rootpath("var/run/kx.ctl"));
    ASSERT_TRUE(w.ok());
    PassWatch pass;
    ASSERT_TRUE(w.write("sta"));
    ASSERT_TRUE(wait_pass(pass)) << "no pass after the first piece";
    EXPECT_EQ(log(), "Ready.\n");
    ASSERT_TRUE(w.write("rt a\n"));
    EXPECT_TRUE(wait_log("a: started pid ")) << log();
    EXPECT_TRUE(wait_masked_status("a:P:T:::manual::::\n")) << status();
}

// When the last writer closes, the unfinished line goes: it must not be
// glued to what the next writer sends.
TEST_F(Channel, UnfinishedLineIsDroppedWhenTheLastWriterCloses)
{
    add_service("a", kSleep);
    add_service("b", kSleep);
    launch();
    {
        FifoWriter w(rootpath("var/run/kx.ctl"));
        ASSERT_TRUE(w.ok());
        PassWatch first;
        ASSERT_TRUE(w.write("start a"));
        ASSERT_TRUE(wait_pass(first));
        PassWatch second;
        w.close();
        // Closing the last writer raises SIGIO too; wait for that pass.
        ASSERT_TRUE(wait_pass(second));
    }
    send("start b\n");
    EXPECT_TRUE(wait_log("b: started pid ")) << log();
    sync();
    EXPECT_EQ(count_in_log("a: started pid "), 0u) << log();
}

// SIGHUP reopens the FIFO: an unfinished line read before the reopen is
// dropped, not glued to what a writer sends after it.
TEST_F(Channel, UnfinishedLineIsDroppedOnTheReopenAfterSighup)
{
    add_service("a", kSleep);
    add_service("b", kSleep);
    launch();
    int writer = open(rootpath("var/run/kx.ctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "start a", 7), 7);
    // The supervisor has read the piece once the FIFO is empty again.
    EXPECT_TRUE(wait_until([&] {
        int waiting = -1;
        return ioctl(writer, FIONREAD, &waiting) == 0 && waiting == 0;
    }));
    kill(kx->pid(), SIGHUP);
    ASSERT_TRUE(wait_log_count("Ready.\n", 2)) << log();
    ASSERT_EQ(write(writer, "\nstart b\n", 9), 9);
    EXPECT_TRUE(wait_log("b: started pid ")) << log();
    close(writer);
    sync();
    EXPECT_EQ(count_in_log("a: started pid "), 0u) << log();
}

// SIGHUP's reopen loses no line written before it: the supervisor, held
// stopped, is sent a line and then SIGHUP. The line is executed whether the
// FIFO is the same (its last writer has closed it, so the kernel would
// empty a pipe that nobody holds) or was made anew meanwhile (a writer
// still holds the old one, whose lines nobody would read).
TEST_F(Channel, ReopenAfterSighupLosesNoLineWrittenBeforeIt)
{
    add_service("a", kSleep);
    add_service("b", kSleep);
    launch();
    const std::string fifo = rootpath("var/run/kx.ctl");
    struct Case {
        const char* label;
        const char* name;
        bool made_anew;
    };
    for (const Case& c : {Case{"the same FIFO", "a", false}, Case{"a FIFO made anew", "b", true}}) {
        SCOPED_TRACE(c.label);
        size_t ready = count_in_log("Ready.\n");
        FifoWriter w(fifo);
        ASSERT_TRUE(w.ok());
        ASSERT_EQ(kill(kx->pid(), SIGSTOP), 0);
        ASSERT_TRUE(kx->wait_stopped());
        ASSERT_TRUE(w.write("start " + std::string(c.name) + "\n"));
        if (c.made_anew) {
            ASSERT_EQ(unlink(fifo.c_str()), 0);
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        } else {
            w.close();
        }
        ASSERT_EQ(kill(kx->pid(), SIGHUP), 0);
        ASSERT_EQ(kill(kx->pid(), SIGCONT), 0);
        ASSERT_TRUE(wait_log_count("Ready.\n", ready + 1)) << log();
        EXPECT_TRUE(wait_log(std::string(c.name) + ": started pid ")) << log();
    }
}

// A control path that never runs empty (here it is made a link to
// /dev/zero, then SIGHUP reopens it) must not keep the supervisor reading for
// ever: children are still reaped and the status file is still written.
TEST_F(Channel, ControlPathThatNeverRunsEmptyLeavesReapingAndStatusGoing)
{
    add_service("a", std::string(kWaitGate) + "exit 4\n");
    add_service("b", kSleep);
    launch();
    send("start a\nstart b\n");
    ASSERT_TRUE(wait_masked_status("b:P:T:::manual::::\na:P:T:::manual::::\n")) << status();

    ASSERT_EQ(unlink(rootpath("var/run/kx.ctl").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", rootpath("var/run/kx.ctl").c_str()), 0);
    kill(kx->pid(), SIGHUP);
    ASSERT_TRUE(wait_log_count("Ready.\n", 2)) << log();

    ASSERT_TRUE(write_file(service_dir("a") + "/gate", ""));
    EXPECT_TRUE(wait_masked_status("b:P:T:::manual::::\na:P:T:1024:T:manual::::\n")) << status();
    kill(started_pid("b"), SIGKILL);
    EXPECT_TRUE(wait_masked_status("b:P:T:9:T:manual::::\na:P:T:1024:T:manual::::\n")) << status();
    // Signals still reach the loop: a SIGHUP reopens the path.
    size_t ready = count_in_log("Ready.\n");
    kill(kx->pid(), SIGHUP);
    EXPECT_TRUE(wait_log_count("Ready.\n", ready + 1)) << log();
}

struct GarbageCase {
    const char* label;
    std::string bytes;
    std::vector<std::string> started;
    std::vector<std::string> not_started;
};

// Each write is the only event: what follows a rejected byte or an
// over-long line must run without waiting for another wake-up.
TEST_F(Channel, ValidCommandsBehindRejectedBytesRunAtOnce)
{
    const std::string pad8191 = "start f" + std::string(8191 - 7, ' ');
    const std::string pad8192 = "start g" + std::string(8192 - 7, ' ');
    const std::vector<GarbageCase> cases = {
        {"control byte before the line", "\x01start a\n", {"a"}, {}},
        {"high byte after a word", "bogus\x80start b\n", {"b"}, {}},
        {"carriage return drops its line", "start x\r\nstart c\n", {"c"}, {"x"}},
        {"tab drops its line", "start y\tstart d\n", {"d"}, {"y"}},
        {"DEL inside a line", "sta\x7Frt z\nstart h\n", {"h"}, {"z"}},
        {"over-long line, then a command", std::string(8192, 'q') + "start e\n", {"e"}, {}},
        {"8191 characters are one line", pad8191 + "\n", {"f"}, {}},
        {"8192 characters are too many", pad8192 + "\nstart i\n", {"i"}, {"g"}},
        // More than one drain reads: the rest must not wait for a wake-up.
        {"a run of empty lines longer than a drain", std::string(48000, '\n') + "start j\n",
         {"j"}, {}},
    };
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "x", "y", "z"})
        add_service(name, kSleep);
    launch();
    // One writer for all cases: closing it would raise SIGIO, a second
    // wake-up that would hide a drain that stops at the rejected byte.
    FifoWriter w(rootpath("var/run/kx.ctl"));
    ASSERT_TRUE(w.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(w.write(c.bytes));
        for (const auto& name : c.started)
            EXPECT_TRUE(wait_log(name + ": started pid ")) << log();
    }
    sync();
    for (const auto& c : cases) {
        for (const auto& name : c.not_started)
            EXPECT_EQ(count_in_log(name + ": started pid "), 0u) << c.label << "\n" << log();
        for (const auto& name : c.started)
            EXPECT_EQ(count_in_log(name + ": started pid "), 1u) << c.label << "\n" << log();
    }
}

}  // namespace
}  // namespace kxe2e
