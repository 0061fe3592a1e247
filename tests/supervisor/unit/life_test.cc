// The life table: from every state, each event either does not apply
// (changes nothing) or leads, through its action, to the state it should.
// The records are put into each state by the real events, with the fake
// system calls underneath.
#include <signal.h>

#include "exit_handling.h"
#include "fakes.h"
#include "launcher.h"
#include "life.h"
#include "settings.h"
#include "want.h"

namespace {

class SupervisorLife : public SupervisorWorld {};

constexpr Event all_events[] = {Event::start,    Event::signal,       Event::sigterm,
                                Event::restart,  Event::run_exit,     Event::finish_start,
                                Event::finish_exit, Event::collect,   Event::unwanted,
                                Event::restart_due, Event::ready};
static_assert(sizeof all_events / sizeof all_events[0] == life_events);

// Where each event leads from a state; applied false: it does not apply.
// gone: the record was freed.
struct Outcome {
    bool applied;
    Life after;
    bool gone = false;
};

constexpr Outcome no = {false, Life::running};
constexpr Outcome to(Life life) { return {true, life}; }
constexpr Outcome gone = {true, Life::ended, true};

TEST_F(SupervisorLife, EachEventLeadsWhereItShouldFromEachState)
{
    using L = Life;
    struct Row {
        Life state;
        Outcome outcomes[life_events];   // in the order of all_events
    };
    const Row rows[] = {
        // start      signal          sigterm         restart         run_exit      finish_start    finish_exit    collect
        //   unwanted        restart_due      ready
        {L::running, {no, to(L::running), to(L::stopping), to(L::stopping), to(L::ended), no, to(L::running), no,
                      to(L::stopping), no, to(L::running)}},
        {L::stopping, {no, to(L::stopping), to(L::stopping), to(L::stopping), to(L::ended), no, to(L::stopping), no,
                       to(L::stopping), no, to(L::stopping)}},
        {L::ended, {to(L::running), no, no, no, no, to(L::finishing), no, gone,
                    no, no, no}},
        {L::finishing, {to(L::running), no, no, no, no, to(L::finishing), to(L::ended), gone,
                        no, no, no}},
        {L::waiting, {to(L::running), no, no, no, no, no, no, gone,
                      to(L::ended), to(L::running), no}},
        {L::failed, {to(L::running), no, no, no, no, no, no, gone,
                     no, no, no}},
    };
    static_assert(sizeof rows / sizeof rows[0] == life_states);
    for (const Row& row : rows) {
        for (int e = 0; e < life_events; ++e) {
            const Event event = all_events[e];
            const Outcome& expected = row.outcomes[e];
            SCOPED_TRACE(std::string(life_word(row.state)) + ", event " + std::to_string(e));
            fake::reset_world();
            // Kept running: its quick death makes it wait, or with a limit
            // of one, fail.
            if (row.state == Life::waiting)
                fake::service_files["web/respawn"] = "";
            if (row.state == Life::failed)
                fake::service_files["web/respawn"] = "give-up=1";
            Service* s = fake::new_record("web");
            StartSettings settings;
            ASSERT_TRUE(check_start("web", settings));
            take_settings(s, settings);
            want_by_hand(s);
            ASSERT_TRUE(apply_event(s, Event::start));
            if (row.state == Life::stopping) {
                ASSERT_TRUE(apply_event(s, Event::sigterm));
            }
            if (row.state == Life::finishing)
                fake::has_finish.insert("web");   // the run's end starts it
            if (row.state != Life::running && row.state != Life::stopping) {
                ASSERT_TRUE(apply_event(s, Event::run_exit, 0));
            }
            ASSERT_EQ(s->life, row.state);
            fake::has_finish.clear();
            fake::journal.clear();

            EXPECT_EQ(applies(s, event), expected.applied);
            EXPECT_EQ(apply_event(s, event, event == Event::signal ? SIGUSR1 : 0), expected.applied);
            if (expected.gone) {
                EXPECT_EQ(lookup_service("web"), nullptr);
                continue;
            }
            EXPECT_EQ(s->life, expected.applied ? expected.after : row.state);
            if (!expected.applied) {
                EXPECT_EQ(fake::journal, std::vector<std::string>{});
            }
        }
    }
}

// A run process that ends while the finish process of an earlier run still
// runs: the record is finishing at once, and a new finish process takes the
// old one's place (the old one is then reaped as an unknown child).
TEST_F(SupervisorLife, RunEndingWhileAnOlderFinishRunsIsFinishing)
{
    fake::has_finish.insert("web");
    command("start web");
    end("web");                       // finish process 1001
    command("start web");             // run process 1002, finish 1001 still runs
    ASSERT_EQ(record("web").life, Life::running);
    ASSERT_EQ(record("web").finish_pid, 1001);
    fake::has_finish.clear();         // no finish program any more
    end("web");
    EXPECT_EQ(record("web").life, Life::finishing);
    EXPECT_EQ(record("web").finish_pid, 1001);
    reap_child(1001, 0);
    EXPECT_EQ(record("web").life, Life::ended);
    EXPECT_EQ(record("web").finish_pid, 0);
}

}  // namespace
