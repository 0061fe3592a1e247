// The service table: an intrusive list, newest first, whose back links must
// stay right through every insertion and removal.
#include <string.h>

#include "fakes.h"

namespace {

using Names = std::vector<std::string>;

class SupervisorServiceTable : public SupervisorWorld {
protected:
    // The names in list order; fails the test when a back link is wrong.
    static Names walk()
    {
        Names names;
        Service** expected_back = &service_list;
        for (Service* s = service_list; s; s = s->next_record) {
            EXPECT_EQ(s->back_link, expected_back) << s->dir_name;
            expected_back = &s->next_record;
            names.emplace_back(s->dir_name);
        }
        return names;
    }
};

TEST_F(SupervisorServiceTable, NewestRecordComesFirst)
{
    Service* a = fake::new_record("a");
    Service* b = fake::new_record("b");
    Service* c = fake::new_record("c");
    EXPECT_EQ(walk(), (Names{"c", "b", "a"}));
    EXPECT_EQ(lookup_service("a"), a);
    EXPECT_EQ(lookup_service("b"), b);
    EXPECT_EQ(lookup_service("c"), c);
}

TEST_F(SupervisorServiceTable, NewRecordIsZeroedAndOwnsACopyOfItsName)
{
    char name[] = "group/web";
    Service* s = fake::new_record(name);
    name[0] = 'X';
    EXPECT_STREQ(s->dir_name, "group/web");
    EXPECT_EQ(lookup_service("group/web"), s);
    EXPECT_EQ(s->pid, 0);
    EXPECT_EQ(s->start_time, 0);
    EXPECT_EQ(s->needed_by_count, 0);
    EXPECT_FALSE(s->manual || s->restart_requested || s->sigterm_sent);
    EXPECT_EQ(s->life, Life::ended);   // no run process yet: a start applies
    EXPECT_EQ(s->sigterm_time, 0);
    EXPECT_EQ(s->exit_status, 0);
    EXPECT_EQ(s->exit_time, 0);
    EXPECT_EQ(s->finish_pid, 0);
    EXPECT_EQ(s->needs, nullptr);
    EXPECT_EQ(s->needed_by, nullptr);
}

TEST_F(SupervisorServiceTable, NamesAreComparedByteForByte)
{
    Service* web = fake::new_record("web");
    EXPECT_EQ(lookup_service("web/"), nullptr);
    EXPECT_EQ(lookup_service("./web"), nullptr);
    EXPECT_EQ(lookup_service("we"), nullptr);
    EXPECT_EQ(lookup_service("Web"), nullptr);
    Service* slash = fake::new_record("web/");
    Service* dot = fake::new_record("./web");
    EXPECT_EQ(lookup_service("web"), web);
    EXPECT_EQ(lookup_service("web/"), slash);
    EXPECT_EQ(lookup_service("./web"), dot);
}

TEST_F(SupervisorServiceTable, DestroyKeepsTheRestInOrder)
{
    struct Case {
        const char* victim;
        Names left;
    };
    const Case cases[] = {
        {"c", {"b", "a"}},  // head
        {"b", {"c", "a"}},  // middle
        {"a", {"c", "b"}},  // tail
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.victim);
        fake::reset_world();
        for (const char* n : {"a", "b", "c"})
            fake::new_record(n);
        destroy_service(lookup_service(k.victim));
        EXPECT_EQ(walk(), k.left);
        EXPECT_EQ(lookup_service(k.victim), nullptr);
        // The list takes new records and loses the rest cleanly afterwards.
        fake::new_record("d");
        Names with_d{"d"};
        with_d.insert(with_d.end(), k.left.begin(), k.left.end());
        EXPECT_EQ(walk(), with_d);
        while (service_list)
            destroy_service(service_list->next_record ? service_list->next_record : service_list);
        EXPECT_EQ(walk(), Names{});
    }
}

TEST_F(SupervisorServiceTable, AllocatedRecordJoinsTheListOnlyWhenLinked)
{
    fake::new_record("old");
    Service* s = allocate_service("new");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(lookup_service("new"), nullptr);
    EXPECT_EQ(walk(), Names{"old"});
    link_service(s);
    EXPECT_EQ(walk(), (Names{"new", "old"}));
}

TEST_F(SupervisorServiceTable, PidLookupsSkipReapedRunProcesses)
{
    // The older record still holds a reaped pid that the system has since
    // given to the run process of a newer one.
    Service* older = fake::new_record("older");
    older->life = Life::running;
    older->pid = 100;
    Service* newer = fake::new_record("newer");
    newer->pid = 100;
    newer->life = Life::ended;
    EXPECT_EQ(service_by_pid(100), older);
    older->life = Life::ended;
    EXPECT_EQ(service_by_pid(100), nullptr);

    // An ended record is still found by name and by its finish process.
    newer->finish_pid = 200;
    EXPECT_EQ(service_by_finish_pid(200), newer);
    EXPECT_EQ(lookup_service("newer"), newer);
    EXPECT_EQ(service_by_finish_pid(300), nullptr);
}

TEST_F(SupervisorServiceTable, FirstMatchIsTheNewest)
{
    Service* a = fake::new_record("a");
    Service* b = fake::new_record("b");
    a->life = b->life = Life::running;
    a->finish_pid = 7;
    b->finish_pid = 7;
    a->pid = 8;
    b->pid = 8;
    EXPECT_EQ(service_by_finish_pid(7), b);
    EXPECT_EQ(service_by_pid(8), b);
}

}  // namespace
