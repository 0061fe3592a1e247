// The rules of kx's commands (command_rules.h), fed a sequence of status
// pictures as the supervisor's passes would write them: what each command
// sends, when it concludes and what it says. No supervisor runs; the root
// compiled into this test is a scratch directory of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "command_rules.h"
#include "exit_codes.h"
#include "protocol/paths.h"

namespace {

// One command on one name, driven the way the follow loop drives it.
class CommandRun {
public:
    CommandRun(const char* word, const char* name, const char* state = nullptr)
    {
        t_.rules = find_command(word, state);
        t_.name = name;
    }
    ~CommandRun()
    {
        free_picture(picture_);
        free_text(outgoing_);
        free_text(t_.report);
        free_text(t_.collectable.names);
    }
    CommandRun(const CommandRun&) = delete;
    CommandRun& operator=(const CommandRun&) = delete;

    Target& target() { return t_; }

    // The picture before anything is sent, at time 0.
    void begin(const std::string& status)
    {
        read_status_text(status, picture_);
        t_.rules->begin(t_, moment());
    }
    // A later pass of the supervisor, at a time in milliseconds.
    void pass(const std::string& status, int64_t at_ms)
    {
        read_status_text(status, picture_);
        ++passes_;
        now_ = at_ms;
        if (t_.phase != Phase::done)
            t_.rules->follow(t_, moment());
    }
    // A pass written before the supervisor read what was sent.
    void pass_before_the_line_was_read(const std::string& status, int64_t at_ms)
    {
        read_status_text(status, picture_);
        now_ = at_ms;
        if (t_.phase != Phase::done)
            t_.rules->follow(t_, moment());
    }
    // Woken by its own timer or an event that was no new pass.
    void wake(int64_t at_ms)
    {
        now_ = at_ms;
        if (t_.phase != Phase::done)
            t_.rules->follow(t_, moment());
    }
    void time_out(double seconds)
    {
        if (t_.phase != Phase::done)
            t_.rules->time_out(t_, moment(), seconds);
    }
    // The lines sent since the last call.
    std::string sent()
    {
        std::string lines(view(outgoing_));
        outgoing_.size = 0;
        return lines;
    }
    bool done() const { return t_.phase == Phase::done; }
    int result() const { return t_.result; }
    std::string report() const { return std::string(view(t_.report)); }

private:
    Moment moment() { return Moment{picture_, passes_, now_, outgoing_}; }

    Target t_;
    StatusPicture picture_;
    Text outgoing_;
    uint64_t passes_ = 0;
    int64_t now_ = 0;
};

TEST(KxRules, EveryCommandWordIsInTheTableOnce)
{
    for (const char* word : {"start", "stop", "restart", "signal", "need", "gc"}) {
        const CommandRules* c = find_command(word, nullptr);
        ASSERT_NE(c, nullptr) << word;
        EXPECT_STREQ(c->word, word);
    }
    EXPECT_STREQ(find_command("wait", "up")->state, "up");
    EXPECT_STREQ(find_command("wait", "down")->state, "down");
    EXPECT_EQ(find_command("wait", nullptr), nullptr);
    EXPECT_EQ(find_command("wait", "sideways"), nullptr);
    EXPECT_EQ(find_command("status", nullptr), nullptr);   // shown, not followed
    EXPECT_EQ(find_command("begin", nullptr), nullptr);
}

// A run process that ends inside the settle time is a failed start, one
// that lasts it is up.
TEST(KxRules, StartIsUpOnlyOnceTheNewRunHasSettled)
{
    struct Case {
        const char* label;
        std::string end;       // the picture at 300 ms ("" : it keeps running)
        int result;
        std::string report;
    };
    const Case cases[] = {
        {"exits inside the settle time", "web:100:1000:256:1001:manual::::\n", exit_not_reached,
         "web: exited with status 1 right after start\n"},
        {"killed inside the settle time", "web:100:1000:139:1001:manual::::\n", exit_not_reached,
         "web: ended by signal SEGV (core dumped) right after start\n"},
        {"lasts", "", exit_done, "web: up (pid 100)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CommandRun run("start", "web");
        run.begin("");
        EXPECT_EQ(run.sent(), "start web\n");
        run.pass("web:100:1000:::manual::::\n", 100);
        EXPECT_FALSE(run.done());
        EXPECT_EQ(run.target().look_again_at, 600);
        if (!c.end.empty())
            run.pass(c.end, 300);
        run.wake(600);
        EXPECT_TRUE(run.done());
        EXPECT_EQ(run.result(), c.result);
        EXPECT_EQ(run.report(), c.report);
        EXPECT_EQ(run.sent(), "");
    }
}

// The line is not carried out yet while the picture still shows the run
// process seen before it went out.
TEST(KxRules, StartOfAnEndedServiceWaitsForItsNewRun)
{
    CommandRun run("start", "web");
    run.begin("web:100:1000:0:1002:::::\n");
    EXPECT_EQ(run.sent(), "start web\n");
    run.pass("web:100:1000:0:1002:::::\n", 50);   // an unrelated pass
    EXPECT_FALSE(run.done());
    run.pass("web:101:1003:::manual::::\n", 100);
    run.wake(600);
    EXPECT_EQ(run.report(), "web: up (pid 101)\n");
}

TEST(KxRules, StartOfARunningServiceIsUpOnceMarkedByHand)
{
    CommandRun run("start", "db");
    run.begin("db:200:1000:::::::app\n");
    EXPECT_EQ(run.sent(), "start db\n");
    run.pass("db:200:1000:::::::app\n", 10);
    EXPECT_FALSE(run.done());
    run.pass("db:200:1000:::manual::::app\n", 20);
    EXPECT_EQ(run.result(), exit_done);
    EXPECT_EQ(run.report(), "db: up (pid 200)\n");
}

// A start while the service stops sends nothing until the old process has
// ended, then starts it.
TEST(KxRules, StartWhileStoppingWaitsForTheEndThenStarts)
{
    CommandRun run("start", "web");
    run.begin("web:100:1000::::1005:::\n");
    EXPECT_EQ(run.sent(), "");
    EXPECT_EQ(run.target().phase, Phase::waiting_for_stop);
    run.pass("web:100:1000::::1005:::\n", 100);
    EXPECT_EQ(run.sent(), "");
    run.pass("web:100:1000:15:1006::1005:::\n", 200);
    EXPECT_EQ(run.sent(), "start web\n");
    run.pass("web:101:1007:::manual::::\n", 300);
    run.wake(800);
    EXPECT_EQ(run.result(), exit_done);
    EXPECT_EQ(run.report(), "web: up (pid 101)\n");

    CommandRun late("start", "web");
    late.begin("web:100:1000::::1005:::\n");
    late.time_out(5);
    EXPECT_EQ(late.result(), exit_not_reached);
    EXPECT_EQ(late.report(), "web: still stopping after 5 s\n");
}

// A stop that reached the supervisor around our start: the old process is
// waited for and the service started again.
TEST(KxRules, StartSeeingAStopArriveStartsAgainAfterIt)
{
    CommandRun run("start", "web");
    run.begin("web:100:1000:0:1002:::::\n");
    EXPECT_EQ(run.sent(), "start web\n");
    run.pass("web:101:1003::::1004:::\n", 100);
    EXPECT_EQ(run.target().phase, Phase::waiting_for_stop);
    run.pass("web:101:1003:15:1005::1004:::\n", 200);
    EXPECT_EQ(run.sent(), "start web\n");
}

// The goal of a start is a run process newer than the one it saw, up for
// the settle time, however it came. Here the stop it waited for ended in a
// restart by another client, and no picture showed the service down.
TEST(KxRules, StartWaitingForAStopIsUpInTheRunThatReplacedIt)
{
    CommandRun run("start", "slow");
    run.begin("slow:100:1000::::1005:::\n");
    EXPECT_EQ(run.sent(), "");
    run.pass("slow:101:1006:::::::\n", 100);
    EXPECT_EQ(run.sent(), "start slow\n");   // only marks it as started by hand
    run.pass("slow:101:1006:::manual::::\n", 200);
    run.wake(600);
    EXPECT_EQ(run.result(), exit_done);
    EXPECT_EQ(run.report(), "slow: up (pid 101)\n");

    // The start reached a run that a stop from elsewhere was ending, and
    // the first picture after it shows that run ended: start it now.
    CommandRun raced("start", "web");
    raced.begin("web:100:1000:::::::\n");
    EXPECT_EQ(raced.sent(), "start web\n");
    raced.pass_before_the_line_was_read("web:100:1000:::::::\n", 50);
    raced.pass("web:100:1000:15:1002:manual:1001:::\n", 100);
    EXPECT_EQ(raced.sent(), "start web\n");
    raced.pass("web:102:1003:::manual::::\n", 200);
    raced.wake(700);
    EXPECT_EQ(raced.report(), "web: up (pid 102)\n");
}

// Running out of time before the new run has lasted the settle time is no
// success: it may still be a run that dies at once.
TEST(KxRules, StartThatRunsOutOfTimeHasNotReachedUp)
{
    struct Case {
        const char* label;
        std::string picture;   // at 100 ms ("": none since the start)
        std::string report;
    };
    const Case cases[] = {
        {"still settling", "web:101:1003:::manual::::\n",
         "web: still starting after 0.2 s (pid 101 has not run 0.5 s yet)\n"},
        {"no run yet", "", "web: not started after 0.2 s (see kx.master's log)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CommandRun run("start", "web");
        run.begin("web:100:1000:0:1002:::::\n");
        if (!c.picture.empty())
            run.pass(c.picture, 100);
        run.time_out(0.2);
        EXPECT_EQ(run.result(), exit_not_reached);
        EXPECT_EQ(run.report(), c.report);
    }
}

TEST(KxRules, RestartOfARunningServiceWaitsForANewRunAndOfAnEndedOneStartsIt)
{
    CommandRun running("restart", "web");
    running.begin("web:100:1000:::manual::::\n");
    EXPECT_EQ(running.sent(), "restart web\n");
    running.pass("web:100:1000:::manual:1001:::\n", 100);
    EXPECT_FALSE(running.done());
    running.pass("web:101:1002:::manual::::\n", 200);
    running.wake(700);
    EXPECT_EQ(running.report(), "web: up (pid 101)\n");

    // The end of the run seen before is not the outcome of the start that
    // a restart of an ended service sends, whichever pass shows it again.
    CommandRun ended("restart", "web");
    ended.begin("web:100:1000:0:1002:::::\n");
    EXPECT_EQ(ended.sent(), "start web\n");
    ended.pass_before_the_line_was_read("web:100:1000:0:1002:::::\n", 50);
    ended.pass("web:100:1000:0:1002:::::\n", 100);
    EXPECT_FALSE(ended.done()) << ended.report();
    ended.pass("web:101:1003:256:1003:manual::::\n", 200);
    EXPECT_EQ(ended.result(), exit_not_reached);
    EXPECT_EQ(ended.report(), "web: exited with status 1 right after start\n");
}

// A restart that reached a run which had already ended by itself did
// nothing: the client starts it, as it starts a service that is down. One
// that reached the run (SIGTERM sent) and waits for its finish program is
// left to the supervisor.
TEST(KxRules, RestartOfARunThatEndedBeforeTheLineStartsIt)
{
    CommandRun ended("restart", "web");
    ended.begin("web:100:1000:::manual::::\n");
    EXPECT_EQ(ended.sent(), "restart web\n");
    ended.pass("web:100:1000:0:1002:manual::::\n", 100);
    EXPECT_EQ(ended.sent(), "start web\n");
    ended.pass("web:101:1003:::manual::::\n", 200);
    ended.wake(700);
    EXPECT_EQ(ended.report(), "web: up (pid 101)\n");

    CommandRun finishing("restart", "web");
    finishing.begin("web:100:1000:::manual::::\n");
    EXPECT_EQ(finishing.sent(), "restart web\n");
    finishing.pass("web:100:1000:15:1002:manual:1001:300::\n", 100);
    EXPECT_EQ(finishing.sent(), "");
    finishing.pass("web:101:1004:::manual::::\n", 200);
    finishing.wake(700);
    EXPECT_EQ(finishing.report(), "web: up (pid 101)\n");
}

// stop of a service started only as a dependency: through the supervisor's
// signal when nothing needs it any more; left running while needed.
TEST(KxRules, StopOfALeftoverDependency)
{
    CommandRun leftover("stop", "db");
    leftover.begin("db:200:1000:::::::\n");
    EXPECT_EQ(leftover.sent(), "signal 15 db\n");
    leftover.pass("db:200:1000::::1001:::\n", 100);
    EXPECT_FALSE(leftover.done());
    leftover.pass("db:200:1000:15:1002::1001:::\n", 200);
    EXPECT_EQ(leftover.result(), exit_done);
    EXPECT_EQ(leftover.report(), "db: down (signal TERM)\n");

    CommandRun needed("stop", "db");
    needed.begin("db:200:1000:::::::app\n");
    EXPECT_EQ(needed.sent(), "");
    EXPECT_EQ(needed.result(), exit_not_reached);
    EXPECT_EQ(needed.report(), "db: not started by hand and needed by app; left running\n");

    // Started by hand and needed: the stop only takes the mark away.
    CommandRun by_hand("stop", "db");
    by_hand.begin("db:200:1000:::manual::::app\n");
    EXPECT_EQ(by_hand.sent(), "stop db\n");
    by_hand.pass("db:200:1000:::::::app\n", 100);
    EXPECT_EQ(by_hand.result(), exit_not_reached);
    EXPECT_EQ(by_hand.report(), "db: still needed by app; it stops when they end\n");
}

// A service whose run has ended but whose finish program still runs is down
// only once the finish has ended; nothing is sent for it.
TEST(KxRules, StopOfAFinishingServiceWaitsForItsFinish)
{
    CommandRun run("stop", "batch");
    run.begin("batch:300:1000:0:1002:::301::\n");
    EXPECT_EQ(run.sent(), "");
    EXPECT_FALSE(run.done());
    run.pass("batch:300:1000:0:1002:::301::\n", 100);
    EXPECT_FALSE(run.done());
    run.pass("batch:300:1000:0:1002:::::\n", 200);
    EXPECT_EQ(run.result(), exit_done);
    EXPECT_EQ(run.report(), "batch: down\n");

    CommandRun slow("stop", "batch");
    slow.begin("batch:300:1000:0:1002:::301::\n");
    slow.time_out(5);
    EXPECT_EQ(slow.result(), exit_not_reached);
    EXPECT_EQ(slow.report(), "batch: still finishing after 5 s (finish pid 301)\n");

    // A stop of a running service with a finish program waits for both.
    CommandRun both("stop", "batch");
    both.begin("batch:300:1000:::manual::::\n");
    EXPECT_EQ(both.sent(), "stop batch\n");
    both.pass("batch:300:1000:15:1002::1001:301::\n", 100);
    EXPECT_FALSE(both.done());
    both.pass("batch:300:1000:15:1002::1001:::\n", 200);
    EXPECT_EQ(both.report(), "batch: down (signal TERM)\n");

    // Ended without a finish: down at once.
    CommandRun down("stop", "batch");
    down.begin("batch:300:1000:0:1002:::::\n");
    EXPECT_EQ(down.report(), "batch: down\n");
}

// gc concludes on a pass after its line, once the records it could take
// are gone; records a link still names are not counted.
TEST(KxRules, GcCountsWhatItCouldCollectAndWaitsForALaterPass)
{
    const std::string before = "a:1:1:0:2:::::\n"
                               "b:2:1:0:2:::::c\n"
                               "c:3:1::::::b:\n"
                               "d:4:1:0:2:manual:::d:d\n";
    CommandRun run("gc", nullptr);
    run.target().name = "gc";
    run.begin(before);
    EXPECT_EQ(run.sent(), "gc\n");
    EXPECT_EQ(run.target().collectable.count, 1);
    run.wake(10);   // the picture from before the line went out
    EXPECT_FALSE(run.done());
    run.pass(before, 50);   // a pass that had not read the line yet
    EXPECT_FALSE(run.done());
    run.pass("b:2:1:0:2:::::c\nc:3:1::::::b:\nd:4:1:0:2:manual:::d:d\n", 100);
    EXPECT_EQ(run.result(), exit_done);
    EXPECT_EQ(run.report(), "gc: 1 record collected\n");

    CommandRun late("gc", nullptr);
    late.target().name = "gc";
    late.begin(before);
    late.time_out(5);
    EXPECT_EQ(late.report(), "gc: not carried out after 5 s\n");
}

TEST(KxRules, SignalIsSentOnceAPassAfterItsLineShowsTheSameProcess)
{
    CommandRun run("signal", "web");
    run.target().signal = SIGUSR1;
    run.begin("web:100:1000:::manual::::\n");
    EXPECT_EQ(run.sent(), "signal 10 web\n");
    run.wake(10);
    EXPECT_FALSE(run.done());
    run.pass("web:100:1000:::manual::::\n", 20);
    EXPECT_EQ(run.result(), exit_done);
    EXPECT_EQ(run.report(), "web: sent SIGUSR1 to pid 100\n");

    CommandRun gone("signal", "web");
    gone.target().signal = SIGHUP;
    gone.begin("web:100:1000:::manual::::\n");
    gone.pass("web:101:1001:::manual::::\n", 20);
    EXPECT_EQ(gone.result(), exit_not_reached);
    EXPECT_EQ(gone.report(), "web: pid 100 ended before SIGHUP reached it\n");

    CommandRun down("signal", "web");
    down.target().signal = SIGHUP;
    down.begin("web:100:1000:0:1001:::::\n");
    EXPECT_EQ(down.sent(), "");
    EXPECT_EQ(down.report(), "web: not running\n");
}

// A picture from before the supervisor read the line shows the same
// process as one from after; only the latter says that it was signalled.
TEST(KxRules, SignalIsSentOnlyOnceAPictureShowsItsLineRead)
{
    CommandRun run("signal", "web");
    run.target().signal = SIGUSR1;
    run.begin("web:100:1000:::manual::::\n");
    run.pass_before_the_line_was_read("web:100:1000:::manual::::\n", 10);
    EXPECT_FALSE(run.done()) << run.report();
    run.pass("web:100:1000:::manual::::\n", 20);
    EXPECT_EQ(run.report(), "web: sent SIGUSR1 to pid 100\n");
}

// stop of a service that only a circle of links through itself keeps (or
// links from services that have ended): the supervisor's stop would leave
// it running for ever, so it is ended with a SIGTERM through the
// supervisor, as a leftover dependency is; its circle follows. A service
// that running services keep is left to them, and "it stops when they end"
// is said only where it will.
TEST(KxRules, StopOfAServiceKeptOnlyThroughItselfEndsIt)
{
    struct Case {
        const char* label;
        const char* name;
        std::string status;
        std::string sent;
        std::string after;    // the picture after the lines ("": none)
        std::string report;
    };
    const Case cases[] = {
        {"needs itself, by hand", "n8", "n8:8:1:::manual:::n8:n8\n", "stop n8\nsignal 15 n8\n", "", ""},
        {"needs itself, not by hand", "n8", "n8:8:1::::::n8:n8\n", "signal 15 n8\n", "", ""},
        {"two need each other", "n9",
         "n10:10:1::::::n9:n9\nn9:9:1:::manual:::n10:n10\n", "stop n9\nsignal 15 n9\n", "", ""},
        {"a circle of three", "a",
         "c:3:1::::::a:b\nb:2:1::::::c:a\na:1:1:::manual:::b:c\n", "stop a\nsignal 15 a\n", "", ""},
        {"needed by one that has ended", "db",
         "app:2:1:0:2::::db:\ndb:1:1:::manual::::app\n", "stop db\nsignal 15 db\n", "", ""},
        {"needed by a running service", "db",
         "app:2:1:::manual:::db:\ndb:1:1:::manual::::app\n", "stop db\n",
         "app:2:1:::manual:::db:\ndb:1:1:::::::app\n",
         "db: still needed by app; it stops when they end\n"},
        {"by a running service and a circle", "db",
         "app:3:1:::manual:::db:\nc:2:1::::::db:db\ndb:1:1:::manual:::c:c,app\n", "stop db\n",
         "app:3:1:::manual:::db:\nc:2:1::::::db:db\ndb:1:1::::::c:c,app\n",
         "db: still needed by c,app; left running\n"},
        {"by a running service in its circle, by hand", "n9",
         "n10:10:1:::manual:::n9:n9\nn9:9:1:::manual:::n10:n10\n", "stop n9\n",
         "n10:10:1:::manual:::n9:n9\nn9:9:1::::::n10:n10\n",
         "n9: still needed by n10; it stops when they end\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CommandRun run("stop", c.name);
        run.begin(c.status);
        EXPECT_EQ(run.sent(), c.sent);
        if (!c.after.empty())
            run.pass(c.after, 100);
        EXPECT_EQ(run.report(), c.report);
    }
}

// need refuses the link that would close a circle, with the circle.
TEST(KxRules, NeedRefusesALinkThatClosesACircle)
{
    struct Case {
        const char* name;
        const char* dependency;
        std::string status;
        std::string refusal;   // "": accepted
    };
    const Case cases[] = {
        {"n8", "n8", "n8:8:1:::manual::::\n",
         "kx: n8: needing n8 would close a circle (n8 needs n8): services in a circle never stop\n"},
        {"n9", "n10", "n10:10:1:::manual:::n9:\nn9:9:1:::manual::::n10\n",
         "kx: n9: needing n10 would close a circle (n10 needs n9): services in a circle never stop\n"},
        {"a", "c", "c:3:1:::manual:::b:\nb:2:1::::::a:c\na:1:1:::manual::::b\n",
         "kx: a: needing c would close a circle (c needs b, b needs a): services in a circle never stop\n"},
        {"a", "b", "b:2:1:::manual:::c:\nc:3:1:::::::b\na:1:1:::manual::::\n", ""},
    };
    for (const char* name : {"n8", "n10", "b", "c"}) {
        std::filesystem::create_directories(std::string(service_root) + "/" + name);
        ASSERT_TRUE(testsupport::write_file(std::string(service_root) + "/" + name + "/run",
                                            "#!/bin/sh\n", 0755));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " needs " + c.dependency);
        CommandRun run("need", c.name);
        run.target().dependency = c.dependency;
        StatusPicture picture;
        read_status_text(c.status, picture);
        Text refusals;
        int result = run.target().rules->accept(run.target(), picture, refusals);
        EXPECT_EQ(std::string(view(refusals)), c.refusal);
        EXPECT_EQ(result, c.refusal.empty() ? exit_done : exit_usage);
        free_text(refusals);
        free_picture(picture);
    }
}

TEST(KxRules, NeedIsDoneWhenTheLinkShows)
{
    CommandRun run("need", "web");
    run.target().dependency = "db";
    run.begin("web:100:1000:::manual::::\n");
    EXPECT_EQ(run.sent(), "need web db\n");
    run.pass("web:100:1000:::manual:::cache:\n", 10);
    EXPECT_FALSE(run.done());
    run.pass("db:101:1000:::::::web\nweb:100:1000:::manual:::db,cache:\n", 20);
    EXPECT_EQ(run.report(), "web: needs db\n");
}

// wait down counts a finishing service as down (its run has ended); wait
// up needs a run process that is not stopping.
TEST(KxRules, WaitStatesAreTheLifeSeenFromOutside)
{
    struct Case {
        const char* state;
        const char* status;
        bool done;
    };
    const Case cases[] = {
        {"up", "web:1:1:::::::\n", true},
        {"up", "web:1:1::::2:::\n", false},
        {"up", "web:1:1:0:2:::::\n", false},
        {"up", "", false},
        {"down", "web:1:1:0:2:::::\n", true},
        {"down", "web:1:1:0:2:::3::\n", true},
        {"down", "", true},
        {"down", "web:1:1::::2:::\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " in " + c.status);
        CommandRun run("wait", "web", c.state);
        run.begin(c.status);
        EXPECT_EQ(run.sent(), "");
        EXPECT_EQ(run.done(), c.done);
    }
    CommandRun run("wait", "web", "up");
    run.begin("web:1:1::::2:::\n");
    run.time_out(2.5);
    EXPECT_EQ(run.report(), "web: still stopping after 2.5 s\n");
}

}  // namespace
