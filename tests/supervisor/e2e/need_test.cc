// need links end to end: the dependency is started, listed on both sides of
// the status file, and stopped when the last service that needs it ends.
#include "kx_fixture.h"

namespace kxe2e {
namespace {

using Need = KxMaster;

TEST_F(Need, NeedWithoutARecordForTheNeedingServiceDoesNothing)
{
    add_service("b", kSleep);
    launch();
    send("need a b\n");
    sync();
    EXPECT_EQ(log_without_syncs(), "Ready.\n");
    EXPECT_EQ(status(), "");
}

TEST_F(Need, NeedStartsTheDependencyAndListsTheLinkNewestFirst)
{
    for (const char* name : {"a", "b", "c"})
        add_service(name, kSleep);
    launch();
    send("start a\n");
    ASSERT_TRUE(wait_log("a: started pid ")) << log();
    send("need a b\nneed a c\nneed a b\n");
    ASSERT_TRUE(wait_masked_status("c:P:T:::::::a\n"
                                   "b:P:T:::::::a\n"
                                   "a:P:T:::manual:::c,b:\n"))
        << status();
    sync();
    EXPECT_EQ(mask_log(log_without_syncs()),
              "Ready.\na: started pid P\nb: started pid P\nc: started pid P\n");
}

// b is needed twice; it goes on when the first user ends and gets SIGTERM
// only when the last one does.
TEST_F(Need, LastUserEndingStopsTheDependency)
{
    for (const char* name : {"a", "b", "d"})
        add_service(name, kSleep);
    launch();
    send("start a\nstart d\nneed a b\nneed d b\n");
    ASSERT_TRUE(wait_masked_status("b:P:T:::::::d,a\n"
                                   "d:P:T:::manual:::b:\n"
                                   "a:P:T:::manual:::b:\n"))
        << status();
    send("stop a\n");
    ASSERT_TRUE(wait_masked_status("b:P:T:::::::d\n"
                                   "d:P:T:::manual:::b:\n"
                                   "a:P:T:15:T::T:::\n"))
        << status();
    sync();
    EXPECT_EQ(count_in_log("b: sending signal"), 0u) << log();

    send("stop d\n");
    ASSERT_TRUE(wait_log("b: process ")) << log();
    EXPECT_NE(mask_log(log()).find("d: process P was terminated by signal 15\n"
                                   "b: sending signal 15 to pid P\n"),
              std::string::npos)
        << log();
    EXPECT_TRUE(wait_masked_status("b:P:T:15:T::T:::\n"
                                   "d:P:T:15:T::T:::\n"
                                   "a:P:T:15:T::T:::\n"))
        << status();
}

TEST_F(Need, HandStartedDependencyOutlivesItsUsers)
{
    add_service("a", kSleep);
    add_service("b", kSleep);
    launch();
    send("start b\nstart a\nneed a b\n");
    ASSERT_TRUE(wait_masked_status("a:P:T:::manual:::b:\nb:P:T:::manual::::a\n")) << status();
    send("stop a\n");
    ASSERT_TRUE(wait_masked_status("a:P:T:15:T::T:::\nb:P:T:::manual::::\n")) << status();
    sync();
    EXPECT_EQ(count_in_log("b: sending signal"), 0u) << log();
}

// A hand-started service that another one needs: stop clears manual and
// sends nothing; the end of its user then stops it.
TEST_F(Need, StopOfANeededServiceWaitsForItsLastUser)
{
    add_service("a", kSleep);
    add_service("b", kSleep);
    launch();
    send("start b\nstart a\nneed a b\nstop b\n");
    ASSERT_TRUE(wait_masked_status("a:P:T:::manual:::b:\nb:P:T:::::::a\n")) << status();
    sync();
    EXPECT_EQ(count_in_log("sending signal"), 0u) << log();
    // The dependency alone is not stopped by stop: manual is clear.
    send("stop b\n");
    sync();
    EXPECT_EQ(count_in_log("sending signal"), 0u) << log();
    send("stop a\n");
    ASSERT_TRUE(wait_masked_status("a:P:T:15:T::T:::\nb:P:T:15:T::T:::\n")) << status();
}

// A pending restart keeps the dependency running even at a count of 0.
TEST_F(Need, RestartPendingDoesNotStopTheDependency)
{
    add_service("a", kSleep);
    add_service("b", kSleep);
    launch();
    send("start a\nneed a b\n");
    ASSERT_TRUE(wait_masked_status("b:P:T:::::::a\na:P:T:::manual:::b:\n")) << status();
    send("restart a\n");
    ASSERT_TRUE(wait_log_count("a: started pid ", 2)) << log();
    // The link went with the old run process and is not made again.
    ASSERT_TRUE(wait_masked_status("b:P:T:::::::\na:P:T:::manual::::\n")) << status();
    sync();
    EXPECT_EQ(count_in_log("b: sending signal"), 0u) << log();
}

TEST_F(Need, ServiceThatNeedsItselfGetsOneSignal)
{
    add_service("a", kSleep);
    launch();
    send("start a\nneed a a\n");
    ASSERT_TRUE(wait_masked_status("a:P:T:::manual:::a:a\n")) << status();
    // needed is 1, so stop only clears manual.
    send("stop a\n");
    sync();
    EXPECT_EQ(count_in_log("sending signal"), 0u) << log();
    send("signal 15 a\n");
    ASSERT_TRUE(wait_masked_status("a:P:T:15:T::T:::\n")) << status();
    sync();
    EXPECT_EQ(count_in_log("a: sending signal"), 1u) << log();
}

// A need for a dependency that has ended starts it again; the pair still
// counts once.
TEST_F(Need, NeedRestartsAnEndedDependency)
{
    add_service("a", kSleep);
    add_service("b", kSleep);
    launch();
    send("start a\nneed a b\n");
    ASSERT_TRUE(wait_log("b: started pid ")) << log();
    send("signal 9 b\n");
    ASSERT_TRUE(wait_masked_status("b:P:T:9:T:::::a\na:P:T:::manual:::b:\n")) << status();
    // gc spares b: a still needs it.
    send("gc\nneed a b\n");
    ASSERT_TRUE(wait_log_count("b: started pid ", 2)) << log();
    ASSERT_TRUE(wait_masked_status("b:P:T:::::::a\na:P:T:::manual:::b:\n")) << status();
    send("stop a\n");
    ASSERT_TRUE(wait_log("b: sending signal 15")) << log();
    EXPECT_TRUE(wait_masked_status("b:P:T:15:T::T:::\na:P:T:15:T::T:::\n")) << status();
}

// A service whose run process has ended can still be made to need another:
// gc must spare it while the link names it, and the link goes the usual way
// when that service runs and ends again.
TEST_F(Need, GcSparesARecordThatALinkNames)
{
    add_service("a", "exit 0\n");
    add_service("b", kSleep);
    launch();
    send("start a\n");
    ASSERT_TRUE(wait_exited("a")) << status();
    send("need a b\n");
    ASSERT_TRUE(wait_masked_status("b:P:T:::::::a\na:P:T:0:T:manual:::b:\n")) << status();
    send("gc\n");
    sync();
    EXPECT_EQ(masked_status(), "b:P:T:::::::a\na:P:T:0:T:manual:::b:\n");

    // a runs and ends again: its link goes and b, needed by nothing, stops.
    send("start a\n");
    ASSERT_TRUE(wait_log("b: process ")) << log();
    ASSERT_TRUE(wait_masked_status("b:P:T:15:T::T:::\na:P:T:0:T:manual::::\n")) << status();
    send("gc\n");
    EXPECT_TRUE(wait_status([](const std::string& s) { return s.empty(); })) << status();
}


TEST_F(Need, DependencyThatCannotStartMakesNoLink)
{
    add_service("a", kSleep);
    launch();
    send("start a\nneed a nosuch\n");
    ASSERT_TRUE(wait_log("nosuch: No such file or directory\n")) << log();
    sync();
    EXPECT_EQ(masked_status(), "a:P:T:::manual::::\n");
}

// Dependencies that reach 0 together are stopped newest link first.
TEST_F(Need, DependenciesAreStoppedNewestLinkFirst)
{
    for (const char* name : {"a", "b", "c"})
        add_service(name, kSleep);
    launch();
    send("start a\nneed a b\nneed a c\n");
    ASSERT_TRUE(wait_masked_status("c:P:T:::::::a\nb:P:T:::::::a\na:P:T:::manual:::c,b:\n"))
        << status();
    send("stop a\n");
    ASSERT_TRUE(wait_masked_status("c:P:T:15:T::T:::\nb:P:T:15:T::T:::\na:P:T:15:T::T:::\n"))
        << status();
    EXPECT_NE(mask_log(log()).find("a: process P was terminated by signal 15\n"
                                   "c: sending signal 15 to pid P\n"
                                   "b: sending signal 15 to pid P\n"),
              std::string::npos)
        << log();
}

}  // namespace
}  // namespace kxe2e
