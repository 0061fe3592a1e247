// drain_control: turning the bytes that arrive in the FIFO into lines,
// whatever pieces they arrive in. Commands are "start NAME", so the fake
// launcher's journal shows which lines were executed, in order.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "child.h"
#include "control.h"
#include "fakes.h"

namespace {

using Actions = std::vector<std::string>;

class SupervisorDrain : public SupervisorWorld {
protected:
    void SetUp() override
    {
        SupervisorWorld::SetUp();
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        reader = fds[0];
        writer = fds[1];
    }
    void TearDown() override
    {
        close(reader);
        if (writer >= 0)
            close(writer);
        SupervisorWorld::TearDown();
    }
    // Writes the bytes, then drains once, as one wake-up would.
    Actions feed(const std::string& bytes)
    {
        EXPECT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        drain_control(reader);
        return fake::actions();
    }
    int reader = -1;
    int writer = -1;
};

TEST_F(SupervisorDrain, LinesOfOneWriteRunInOrderInOneWakeUp)
{
    EXPECT_EQ(feed("start a\nstart b\n\nstart c\n"), (Actions{"start a", "start b", "start c"}));
}

TEST_F(SupervisorDrain, ManyLinesAcrossReadBlocksAllRun)
{
    std::string bytes;
    Actions expected;
    for (int i = 0; i < 500; ++i) {
        bytes += "start service" + std::to_string(i) + "\n";
        expected.push_back("start service" + std::to_string(i));
    }
    ASSERT_GT(bytes.size(), 8192u);
    EXPECT_EQ(feed(bytes), expected);
}

TEST_F(SupervisorDrain, ALineWrittenInPiecesRunsWhenItsNewlineArrives)
{
    EXPECT_EQ(feed("sta"), Actions{});
    EXPECT_EQ(feed("rt w"), Actions{});
    EXPECT_EQ(feed("eb\nstart "), Actions{"start web"});
    EXPECT_EQ(feed("x\n"), (Actions{"start web", "start x"}));
}

TEST_F(SupervisorDrain, RejectedBytesDropTheLineSoFarAndDrainingGoesOn)
{
    struct Case {
        std::string bytes;
        Actions actions;
    };
    const Case cases[] = {
        {"\x01\xff" "start web\n", {"start web"}},
        {"start a\x01start web\n", {"start web"}},
        {"start a\r\nstart web\n", {"start web"}},   // \r drops, \n is an empty line
        {"start a\tb\nstart web\n", {"start web"}},  // a tab is rejected too
        {"start a\x7fstart b\x80\nstart web\n", {"start web"}},
        {"start a\x01", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        fake::reset_world();
        EXPECT_EQ(feed(c.bytes), c.actions);
    }
    // A rejected byte at the end leaves nothing behind for the next line.
    fake::reset_world();
    feed("start a\x01");
    EXPECT_EQ(feed("start web\n"), Actions{"start web"});
}

TEST_F(SupervisorDrain, LongestLineRunsAndAnOverLongOneLosesItsFirst8192Bytes)
{
    const std::string longest = "start web" + std::string(control_line_size - 1 - 9, ' ');
    ASSERT_EQ(longest.size(), 8191u);
    EXPECT_EQ(feed(longest + "\n"), Actions{"start web"});

    fake::reset_world();
    const std::string too_long = "start web" + std::string(control_line_size - 9, ' ');
    EXPECT_EQ(feed(too_long + "\nstart b\n"), Actions{"start b"});

    // What follows the first 8192 bytes, up to the newline, is a line of its own.
    fake::reset_world();
    EXPECT_EQ(feed(std::string(control_line_size, 'x') + "start web\nstart b\n"),
              (Actions{"start web", "start b"}));

    // The same when the over-long line arrives in pieces.
    fake::reset_world();
    EXPECT_EQ(feed(std::string(5000, 'x')), Actions{});
    EXPECT_EQ(feed(std::string(control_line_size - 5000, 'x')), Actions{});
    EXPECT_EQ(feed("start web\n"), Actions{"start web"});
}

TEST_F(SupervisorDrain, AnUnfinishedLineIsDroppedWhenNoWriterIsLeft)
{
    testsupport::TempDir dir;
    const std::string fifo = dir / "ctl";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(in, 0);

    int out = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    ASSERT_EQ(write(out, "start a\nstart w", 15), 15);
    drain_control(in);
    EXPECT_EQ(fake::actions(), Actions{"start a"});
    close(out);
    drain_control(in);  // end of data: the piece "start w" goes

    out = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    ASSERT_EQ(write(out, "eb\nstart b\n", 11), 11);
    drain_control(in);
    EXPECT_EQ(fake::actions(), (Actions{"start a", "start b"}));
    close(out);
    close(in);
}

// A writer that never stops, or a path that never runs empty, must not keep
// one drain going for ever: each drain takes a bounded share and says that
// input is left, and the lines come out whole and in order across drains.
TEST_F(SupervisorDrain, EachDrainIsBoundedAndSaysWhetherInputIsLeft)
{
    std::string bytes;
    Actions expected;
    for (int i = 0; bytes.size() < 3 * control_drain_limit; ++i) {
        bytes += "start service" + std::to_string(i) + "\n";
        expected.push_back("start service" + std::to_string(i));
    }
    ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    int drains = 0;
    while (drain_control(reader)) {
        ++drains;
        EXPECT_LT(fake::actions().size(), expected.size());
        ASSERT_LT(drains, 10) << "the drains never came to an end";
    }
    EXPECT_GE(drains, 3);
    EXPECT_EQ(fake::actions(), expected);
    EXPECT_FALSE(drain_control(reader));   // empty: nothing left

    int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    EXPECT_TRUE(drain_control(zero));   // returns, with input left
    EXPECT_TRUE(drain_control(zero));
    close(zero);
    EXPECT_EQ(fake::actions(), expected);
}

// A batch whose lines take long (slow forks) is cut into drains of about a
// second each, so every pass in between publishes how far it has come; the
// lines read but not yet executed wait for the next drain, in order.
TEST_F(SupervisorDrain, ALongBatchStopsBetweenLinesOnceItsTimeIsUp)
{
    fake::spawn_ms = 300;
    std::string bytes;
    Actions expected;
    for (int i = 0; i < 10; ++i) {
        bytes += "start s" + std::to_string(i) + "\n";
        expected.push_back("start s" + std::to_string(i));
    }
    ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(drain_control(reader));
    EXPECT_EQ(fake::actions(), Actions(expected.begin(), expected.begin() + 4));
    EXPECT_TRUE(drain_control(reader));
    EXPECT_EQ(fake::actions(), Actions(expected.begin(), expected.begin() + 8));
    EXPECT_FALSE(drain_control(reader));
    EXPECT_EQ(fake::actions(), expected);
}

TEST_F(SupervisorDrain, EmptyFifoReturnsAtOnceKeepingThePiece)
{
    EXPECT_EQ(feed("start web"), Actions{});
    drain_control(reader);  // nothing waiting: returns, the piece stays
    drain_control(reader);
    EXPECT_EQ(feed("\n"), Actions{"start web"});
}

}  // namespace
