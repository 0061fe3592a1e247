// The client's rules over the state file's items (protocol/items.h): a
// service that reports readiness is up once ready, kx wait ready, kx need
// of such a dependency, kx stop of a service that waits to be restarted or
// has failed; and the same states in words and as kx status -o fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "command_rules.h"
#include "exit_codes.h"
#include "service_state.h"
#include "status_fields.h"

namespace {

// A state file picture: the header, then the record lines given.
std::string state(const std::string& lines)
{
    // Fields of a record as these tests use them, counted from 1: name, pid, start time, wait
    // status, end time, manual, 7 set while stopping, 8 set while finishing, 9 what it needs, 10
    // what needs it, 11 the items, parted by commas. The last header field lists marks; it is
    // empty here, so a test that wants one writes the whole picture.
    return "kx.state:1:7:\n" + lines;
}

// One command on one name, fed pictures the way the follow loop feeds them.
class Followed {
public:
    // Only the wait tests pass a wait_state. gc has no service, so its test passes a null name and
    // sets target().name before begin.
    Followed(const char* word, const char* name, const char* wait_state = nullptr)
    {
        t_.rules = find_command(word, wait_state);
        t_.name = name;
    }
    ~Followed()
    {
        free_picture(picture_);
        free_text(outgoing_);
        free_text(t_.report);
        free_text(t_.collectable.names);
    }
    Followed(const Followed&) = delete;
    Followed& operator=(const Followed&) = delete;

    Target& target() { return t_; }
    // Comes first and once. passes_ and now_ are still 0 here, and the rule may finish at once, as
    // wait does on a ready service; later calls then leave the target alone.
    void begin(const std::string& picture)
    {
        read_status_text(picture, picture_);
        t_.rules->begin(t_, moment());
    }
    // A new picture raises the pass count. It is read even after the target is done, but the rule
    // no longer runs, so result and report stay as they were.
    void pass(const std::string& picture, int64_t at_ms)
    {
        read_status_text(picture, picture_);
        ++passes_;
        now_ = at_ms;
        if (t_.phase != Phase::done)
            t_.rules->follow(t_, moment());
    }
    // Only the clock moves: the rule sees the old picture and an unchanged pass count.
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
    // Reading empties the buffer, so each call returns only what was sent since the last one.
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

TEST(KxStateRules, StartOfAServiceThatReportsReadinessIsUpOnceReady)
{
    Followed run("start", "web");
    run.begin(state(""));
    EXPECT_EQ(run.sent(), "start web\n");
    run.pass(state("web:100:1000:::manual:::::notify\n"), 100);
    run.wake(600);   // past the settle time of a plain service: not enough
    run.pass(state("web:100:1000:::manual:::::notify\n"), 3000);
    EXPECT_FALSE(run.done());
    run.pass(state("web:100:1000:::manual:::::notify,ready\n"), 3100);
    EXPECT_EQ(run.result(), exit_done);
    EXPECT_EQ(run.report(), "web: up and ready (pid 100)\n");

    Followed never("start", "web");
    never.begin(state(""));
    never.pass(state("web:100:1000:::manual:::::notify\n"), 100);
    never.time_out(5);
    EXPECT_EQ(never.result(), exit_not_reached);
    EXPECT_EQ(never.report(), "web: started but not ready after 5 s (pid 100)\n");

    // It ends before it is ready, however late.
    Followed dies("restart", "web");
    // Pid 90 ended at 950 already, so restart has nothing to stop and sends a plain start.
    dies.begin(state("web:90:900:0:950::::::notify\n"));
    EXPECT_EQ(dies.sent(), "start web\n");
    dies.pass(state("web:100:1000:::manual:::::notify\n"), 100);
    // 256 is a raw wait status: 256 >> 8 = 1, hence status 1 in the report.
    dies.pass(state("web:100:1000:256:1003:manual:::::notify\n"), 3000);
    EXPECT_EQ(dies.result(), exit_not_reached);
    EXPECT_EQ(dies.report(), "web: exited with status 1 before it was ready\n");

    // Already running, marked by hand now, not ready yet.
    Followed running("start", "web");
    running.begin(state("web:100:1000::::::::notify\n"));
    running.pass(state("web:100:1000:::manual:::::notify\n"), 100);
    EXPECT_FALSE(running.done());
    running.pass(state("web:100:1000:::manual:::::notify,ready\n"), 200);
    EXPECT_EQ(running.report(), "web: up and ready (pid 100)\n");
}

TEST(KxStateRules, WaitReadyIsUpAndReportedWhereItIsDeclared)
{
    struct Case {
        const char* picture;
        bool done;
    };
    // The fifth row has the ready item but also field 7 set, and a service being stopped does not
    // count as ready.
    const Case cases[] = {
        {"web:1:1:::::::\n", true},                              // the status file: up is ready
        {"kx.state:1:1:\nweb:1:1::::::::\n", true},              // declares nothing
        {"kx.state:1:1:\nweb:1:1::::::::notify\n", false},
        {"kx.state:1:1:\nweb:1:1::::::::notify,ready\n", true},
        {"kx.state:1:1:\nweb:1:1::::2::::notify,ready\n", false},   // stopping
        {"kx.state:1:1:\nweb:1:1:0:2::::::notify\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        Followed run("wait", "web", "ready");
        run.begin(c.picture);
        EXPECT_EQ(run.sent(), "");
        EXPECT_EQ(run.done(), c.done);
        if (c.done) {
            EXPECT_EQ(run.report(), "web: ready\n");
        }
    }
    Followed up("wait", "web", "ready");
    up.begin(state("web:1:1::::::::notify\n"));
    up.time_out(2);
    EXPECT_EQ(up.report(), "web: up but not ready after 2 s\n");
    Followed down("wait", "web", "ready");
    // The service has ended, but restart-at shows that a start is to come, so the report says
    // restarting.
    down.begin(state("web:1:1:0:2::::::respawn,restart-at=9,notify\n"));
    down.time_out(2);
    EXPECT_EQ(down.report(), "web: still restarting after 2 s\n");
}

TEST(KxStateRules, NeedOfADependencyThatReportsReadinessWaitsForIt)
{
    // Both ends of the link: db names web in field 10, web names db in field 9. That shows the
    // need was taken; notify without ready keeps the run open.
    const std::string linked = "db:200:1000:::::::web:notify\nweb:100:1000:::manual:::db::\n";
    Followed run("need", "web");
    // Set before begin, which puts it into the need line it sends.
    run.target().dependency = "db";
    run.begin(state("web:100:1000:::manual:::::\n"));
    EXPECT_EQ(run.sent(), "need web db\n");
    run.pass(state(linked), 10);
    EXPECT_FALSE(run.done());
    // It dies and is restarted meanwhile: still worth waiting for.
    run.pass(state("db:200:1000:256:1001:::::web:respawn,restart-at=1002,notify\n"
                   "web:100:1000:::manual:::db::\n"), 20);
    EXPECT_FALSE(run.done());
    // The new pid 201 is ready; readiness of whichever process runs now is what counts, not that
    // of pid 200.
    run.pass(state("db:201:1002:::::::web:respawn,notify,ready\nweb:100:1000:::manual:::db::\n"), 30);
    EXPECT_EQ(run.result(), exit_done);
    EXPECT_EQ(run.report(), "web: needs db\n");

    Followed late("need", "web");
    late.target().dependency = "db";
    late.begin(state("web:100:1000:::manual:::::\n"));
    late.pass(state(linked), 10);
    late.time_out(5);
    EXPECT_EQ(late.result(), exit_not_reached);
    EXPECT_EQ(late.report(), "web: needs db, but db is not ready after 5 s\n");

    // The needing service not in the picture yet (its start not published
    // when its run script asks): sent with a mark; the picture that lists
    // the mark decides.
    Followed unseen("need", "web");
    unseen.target().dependency = "db";
    unseen.begin(state(""));
    const std::string mark = unseen.target().mark;
    ASSERT_EQ(mark.rfind("kx.need.", 0), 0u) << mark;
    EXPECT_EQ(unseen.sent(), "need web db\nmark " + mark + "\n");
    // web is listed, but the header has no mark, so this picture may be older than the command and
    // decides nothing.
    unseen.pass(state("web:100:1000:::::::::\n"), 10);   // an earlier pass
    EXPECT_FALSE(unseen.done());
    // The mark is listed, so the link in this picture is the answer. db declares no notify, so
    // there is no readiness to wait for.
    unseen.pass("kx.state:1:9:" + mark + "\ndb:200:1000:::::::web:\nweb:100:1000::::::db::\n", 20);
    EXPECT_EQ(unseen.report(), "web: needs db\n");
    Followed unknown("need", "web");
    unknown.target().dependency = "db";
    unknown.begin(state(""));
    // The mark counts as one entry among others in a comma-separated field. web is still absent
    // beside it, so it is unknown, not late.
    unknown.pass("kx.state:1:9:other," + std::string(unknown.target().mark) + "\n", 10);
    EXPECT_EQ(unknown.result(), exit_unknown);
    EXPECT_EQ(unknown.report(), "kx: web: not known to kx.master (start it first)\n");

    // Down for good: no point in waiting.
    Followed gone("need", "web");
    gone.target().dependency = "db";
    gone.begin(state("web:100:1000:::manual:::::\n"));
    // Ended as in the restart case above, but with no restart-at: no start is to come, so the run
    // ends now and not at the time limit.
    gone.pass(state("db:200:1000:256:1001:::::web:notify\nweb:100:1000:::manual:::db::\n"), 10);
    EXPECT_EQ(gone.result(), exit_not_reached);
    EXPECT_EQ(gone.report(), "web: needs db, but db is down\n");
}

TEST(KxStateRules, StopOfAServiceWaitingToRestartOrFailed)
{
    Followed waiting("stop", "web");
    // The process has ended, but manual and restart-at are still set, so there is something for
    // stop to call off.
    waiting.begin(state("web:100:1000:256:1001:manual:::::respawn,restart-at=1005,deaths=1\n"));
    EXPECT_EQ(waiting.sent(), "stop web\n");
    waiting.pass(state("web:100:1000:256:1001:manual:::::respawn,restart-at=1005,deaths=1\n"), 10);
    EXPECT_FALSE(waiting.done());
    // Both manual and restart-at are gone, which finishes the run.
    waiting.pass(state("web:100:1000:256:1001::::::respawn,deaths=1\n"), 20);
    EXPECT_EQ(waiting.result(), exit_done);
    EXPECT_EQ(waiting.report(), "web: down (exit 1)\n");

    Followed late("stop", "web");
    late.begin(state("web:100:1000:256:1001:manual:::::respawn,restart-at=1005\n"));
    late.time_out(5);
    EXPECT_EQ(late.report(), "web: still waiting to be restarted after 5 s\n");

    Followed needed("stop", "db");
    // Without manual there is no start by hand to take back, and app in field 10 still needs db,
    // so the run ends in begin with nothing sent.
    needed.begin(state("db:100:1000:256:1001:::::app:respawn,restart-at=1005\n"));
    EXPECT_EQ(needed.sent(), "");
    EXPECT_EQ(needed.result(), exit_not_reached);
    EXPECT_EQ(needed.report(), "db: not started by hand and needed by app; it is restarted for them\n");

    Followed failed("stop", "web");
    // manual is still set, but failed without restart-at means no start is pending, so stop is
    // done without sending.
    failed.begin(state("web:100:1000:256:1001:manual:::::respawn,failed,deaths=10\n"));
    EXPECT_EQ(failed.sent(), "");
    EXPECT_EQ(failed.result(), exit_done);
    EXPECT_EQ(failed.report(), "web: down\n");
}

// gc takes a record waiting to be restarted with the links it kept.
TEST(KxStateRules, GcCountsAWaitingRecordWithItsKeptLinks)
{
    const std::string before = state("db:2:1:::::::web:\n"
                                     "web:1:1:256:2:manual:::db::respawn,restart-at=9\n");
    Followed run("gc", nullptr);
    run.target().name = "gc";
    run.begin(before);
    // web has ended and counts, though manual and restart-at are set; db still runs and does not.
    EXPECT_EQ(run.target().collectable.count, 1);
    run.pass(state("db:2:1::::3:::\n"), 10);
    EXPECT_EQ(run.report(), "gc: 1 record collected\n");
}

TEST(KxStateRules, StatesInWords)
{
    struct Case {
        const char* line;
        const char* words;
    };
    const Case cases[] = {
        {"web:1:1:::::::", "up"},
        {"web:1:1::::::::", "up"},
        {"web:1:1::::::::notify", "up, not ready"},
        {"web:1:1::::::::notify,ready", "up, ready"},
        {"web:1:1::::9::::notify,ready", "stopping"},
        {"web:1:1:0:2:::3:::respawn", "finishing"},
        {"web:1:1:0:2::::::respawn,deaths=2", "down"},
        {"web:1:1:0:2::::::respawn,restart-at=1008,deaths=3", "down, restarting in 8 s (3 quick deaths)"},
        {"web:1:1:0:2::::::respawn,restart-at=1001,deaths=1", "down, restarting in 1 s (1 quick death)"},
        {"web:1:1:0:2::::::respawn,restart-at=1004", "down, restarting in 4 s"},
        {"web:1:1:0:2::::::respawn,restart-at=999,deaths=1", "down, restarting now (1 quick death)"},
        {"web:1:1:0:2::::::respawn,failed,deaths=10", "failed after 10 quick deaths"},
        {"web:1:1:0:2::::::failed,deaths=1,future-item=x", "failed after 1 quick death"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        StatusPicture picture;
        std::string text(c.line);
        // Nine colons make the ten-field form without items, read with no header; the other lines
        // have ten colons and get one.
        read_status_text((text.size() > 0 && std::count(text.begin(), text.end(), ':') == 9
                              ? ""
                              : "kx.state:1:1:\n") + text + "\n",
                         picture);
        ASSERT_EQ(picture.count, 1u);
        char words[64];
        // Now is 1000: restart-at=1008 gives 8 s, and 999, already past, gives now instead of a
        // negative number.
        describe_state(picture.records[0], 1000, words, sizeof words);
        EXPECT_STREQ(words, c.words);
        free_picture(picture);
    }
}

TEST(KxStateRules, StatusFieldsForScripts)
{
    StatusPicture picture;
    // 139 is 128 + 11: signal 11, SEGV, with the core bit. since is the end time for web, which
    // has ended, and the start time for db, which runs.
    read_status_text(state("web:812:1797433337:139:1797433400:manual:::db:app:"
                           "respawn,restart-at=1797433408,deaths=3,restarts=7,notify\n"
                           "db:815:1797433300:::::::web:notify,ready\n"),
                     picture);
    ASSERT_EQ(picture.count, 2u);
    FieldList all;
    std::string_view bad;
    ASSERT_TRUE(parse_fields("name,state,pid,since,last-end,ready,restarts,by-hand,needs,"
                             "needed-by,deaths,restart-at",
                             all, bad));
    testing::internal::CaptureStdout();
    print_fields(all, &picture.records[0], "web");
    print_fields(all, &picture.records[1], "db");
    // A null record stands for a name the picture does not list.
    print_fields(all, nullptr, "never");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "web restarting 812 1797433400 signal=SEGV,core no 7 yes db app 3 1797433408\n"
              "db up 815 1797433300 - yes 0 no - web 0 -\n"
              "never down - - - no 0 no - - 0 -\n");
    free_picture(picture);

    FieldList some;
    // A repeated field is kept, so the count is 3, not 2.
    ASSERT_TRUE(parse_fields("state,name,state", some, bad));
    EXPECT_EQ(some.count, 3u);
    for (const char* wrong : {"", "name,", "name,,state", "status", "name,STATE"}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(parse_fields(wrong, some, bad));
    }
    // bad holds the one unknown entry, without the valid ones around it.
    ASSERT_FALSE(parse_fields("name,colour,state", some, bad));
    EXPECT_EQ(bad, "colour");
}

}  // namespace
