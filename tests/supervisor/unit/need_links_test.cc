// Need links, driven through the need command and the end of run processes
// (reap_child), with the fake launcher recording starts and signals.
#include <signal.h>

#include "fakes.h"
#include "need_links.h"

namespace {

using Actions = std::vector<std::string>;
using Names = std::vector<std::string>;

// Adds list checks to the shared fake world. A link sits on two chains at once, the needs of its
// service and the needed_by of its dependency, so a test that calls links() verifies both while it
// reads the names.
class SupervisorNeedLinks : public SupervisorWorld {
protected:
    // Every link as "service>dependency": the needs chain of each record in
    // service_list order, newest link first. Also checks that each link sits
    // on its dependency's chain and that both chains' back links are right.
    static Names links()
    {
        Names out;
        for (Service* s = service_list; s; s = s->next_record) {
            // A back link is the address of the pointer that leads to the link: the record's own
            // head for the first one, then the next field of the link before it.
            NeedLink** back = &s->needs;
            for (NeedLink* l = s->needs; l; l = l->next_need) {
                EXPECT_EQ(l->back_need, back);
                back = &l->next_need;
                EXPECT_EQ(l->service, s);
                EXPECT_TRUE(on_chain(l->dependency->needed_by, l, &NeedLink::next_user));
                out.push_back(std::string(l->service->dir_name) + ">" + l->dependency->dir_name);
            }
            // The second walk adds no names. It finds a link left on the wrong dependency's chain
            // or with a stale back_user, which the walk over needs would miss.
            back = &s->needed_by;
            for (NeedLink* l = s->needed_by; l; l = l->next_user) {
                EXPECT_EQ(l->back_user, back);
                back = &l->next_user;
                EXPECT_EQ(l->dependency, s);
            }
        }
        return out;
    }
    // Takes the next field as a member pointer, so the same walk could follow either chain.
    static bool on_chain(NeedLink* head, NeedLink* wanted, NeedLink* NeedLink::*next)
    {
        for (NeedLink* l = head; l; l = l->*next)
            if (l == wanted)
                return true;
        return false;
    }
    // Signals in the journal since the last clear.
    static Actions signals()
    {
        Actions out;
        for (const auto& a : fake::actions())
            if (a.starts_with("signal "))
                out.push_back(a);
        return out;
    }
};

TEST_F(SupervisorNeedLinks, NeedingServiceWithoutRecordChangesNothing)
{
    // No record a exists to hold the link, so b must not be started either.
    command("need a b");
    EXPECT_EQ(fake::journal, Actions{});
    EXPECT_EQ(lookup_service("b"), nullptr);
    EXPECT_EQ(links(), Names{});
}

TEST_F(SupervisorNeedLinks, DependencyThatCannotStartGetsNoLink)
{
    command("start a");
    fake::cannot_start.insert("b");
    command("need a b");
    EXPECT_EQ(links(), Names{});
    EXPECT_EQ(lookup_service("b"), nullptr);
}

TEST_F(SupervisorNeedLinks, RepeatedNeedCountsOnce)
{
    command("start a");
    command("need a b");
    command("need a c");
    command("need a b");
    // The third need finds the a>b link already there: it neither adds one nor moves it ahead of
    // the newer a>c.
    EXPECT_EQ(links(), (Names{"a>c", "a>b"}));
    EXPECT_EQ(record("b").needed_by_count, 1);
    EXPECT_EQ(record("c").needed_by_count, 1);
    EXPECT_EQ(fake::actions(), (Actions{"start a", "start b", "start c"}));
    // Started only through a link, b has no claim of its own and may be stopped when its count
    // reaches zero.
    EXPECT_FALSE(record("b").manual);
}

TEST_F(SupervisorNeedLinks, LastUserEndingStopsTheDependency)
{
    command("start a");
    command("start d");
    command("need a b");
    command("need d b");
    EXPECT_EQ(record("b").needed_by_count, 2);

    // The count goes from 2 to 1, so d's link still holds b and no signal is due.
    end("a");
    EXPECT_EQ(record("b").needed_by_count, 1);
    EXPECT_EQ(signals(), Actions{});
    EXPECT_EQ(links(), Names{"d>b"});

    end("d");
    EXPECT_EQ(record("b").needed_by_count, 0);
    EXPECT_EQ(signals(), Actions{"signal b 15"});
    EXPECT_EQ(links(), Names{});
}

TEST_F(SupervisorNeedLinks, NoSignalAtZeroForManualEndedOrRestartingCases)
{
    struct Case {
        const char* name;
        std::vector<std::string> before_end;  // commands after "start a", "need a b"
        Actions signals;
    };
    // In the last case the link goes and the count falls to 0 as in the others, but b keeps
    // running because a is about to be started again.
    const Case cases[] = {
        {"plain dependency", {}, {"signal b 15"}},
        {"b started by hand", {"start b"}, {}},
        {"b started by hand, then stopped", {"start b", "stop b"}, {"signal b 15"}},
        {"restart of a pending", {"restart a"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset_world();
        command("start a");
        command("need a b");
        for (const auto& line : c.before_end)
            command(line);
        // Drops what the setup commands did themselves, so only signals caused by the end of a are
        // compared.
        fake::journal.clear();
        end("a", SIGTERM);
        EXPECT_EQ(signals(), c.signals);
        EXPECT_EQ(record("b").needed_by_count, 0);
        EXPECT_EQ(links(), Names{});
    }
}

TEST_F(SupervisorNeedLinks, EndedDependencyGetsNoSignal)
{
    command("start a");
    command("need a b");
    // The end of b leaves a's link in place with the count at 1. It is the end of a that takes it
    // to 0, when b has no run process left to signal.
    end("b", 9);
    fake::journal.clear();
    end("a");
    EXPECT_EQ(signals(), Actions{});
    EXPECT_EQ(record("b").needed_by_count, 0);
}

TEST_F(SupervisorNeedLinks, NeedOfAnEndedDependencyStartsItAgainAndCountsOnce)
{
    command("start a");
    command("need a b");
    end("b");
    fake::journal.clear();
    command("need a b");
    // The link outlived b's run, so the second need only starts b; counting it again would leave 1
    // after a's end and b would never be stopped.
    EXPECT_EQ(fake::actions(), Actions{"start b"});
    EXPECT_EQ(record("b").needed_by_count, 1);
    EXPECT_EQ(links(), Names{"a>b"});
}

TEST_F(SupervisorNeedLinks, ServiceNeedingItself)
{
    command("start a");
    command("need a a");
    // This one link is on both chains of the same record, so removing it must empty both, or gc
    // would still see a as needed.
    EXPECT_EQ(links(), Names{"a>a"});
    EXPECT_EQ(record("a").needed_by_count, 1);
    fake::journal.clear();
    end("a");
    EXPECT_EQ(signals(), Actions{});
    EXPECT_EQ(record("a").needed_by_count, 0);
    EXPECT_EQ(links(), Names{});
    command("gc");
    EXPECT_EQ(lookup_service("a"), nullptr);
}

TEST_F(SupervisorNeedLinks, DependenciesReachingZeroAreSignalledNewestLinkFirst)
{
    command("start a");
    command("need a b");
    command("need a c");
    command("need a d");
    command("start x");
    command("need x c");
    fake::journal.clear();
    end("a");
    // The needs chain of a is d, c, b. The count of c only drops from 2 to 1 because x holds it,
    // so it is passed over.
    EXPECT_EQ(signals(), (Actions{"signal d 15", "signal b 15"}));
    EXPECT_EQ(links(), Names{"x>c"});
}

TEST_F(SupervisorNeedLinks, EndingServiceKeepsTheLinksThatNameItAsDependency)
{
    command("start d");
    command("need d a");
    command("start x");
    command("need a x");  // a also needs x
    end("a");
    // Only the links a owns go with its run. The link d>a belongs to d and keeps the ended record
    // of a from gc.
    EXPECT_EQ(links(), Names{"d>a"});
    EXPECT_EQ(record("a").needed_by_count, 1);
    EXPECT_EQ(record("x").needed_by_count, 0);
    command("gc");
    EXPECT_NE(lookup_service("a"), nullptr);
}

TEST_F(SupervisorNeedLinks, GcSparesAnEndedRecordThatStillNeedsAnother)
{
    command("start a");
    end("a");
    command("need a b");  // a's run process has ended; the link stays until a ends again
    ASSERT_EQ(links(), Names{"a>b"});
    // Nothing needs a, so it can only be a's own needs chain that makes gc spare it.
    ASSERT_EQ(record("a").needed_by_count, 0);
    command("gc");
    ASSERT_NE(lookup_service("a"), nullptr);
    EXPECT_EQ(links(), Names{"a>b"});

    // Once a runs and ends again the link goes, and gc may take a.
    command("start a");
    end("a");
    EXPECT_EQ(links(), Names{});
    command("gc");
    EXPECT_EQ(lookup_service("a"), nullptr);
}

TEST_F(SupervisorNeedLinks, BrokenCountStopsTheSupervisorEvenInReleaseBuilds)
{
    // In this style the death test's child process runs the test again from its start instead of
    // going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    command("start a");
    command("need a b");
    // Breaks the invariant by hand: the link a>b is still on its chain while the count says there
    // is none, so removing it would take the count to -1.
    record("b").needed_by_count = 0;
    EXPECT_DEATH(un_need(&record("a")), "unwant_by_link: Assertion `s->needed_by_count > 0' failed");
}

}  // namespace
