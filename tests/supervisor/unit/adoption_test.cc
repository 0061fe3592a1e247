// Leftovers of an earlier supervisor: which processes of its last picture
// are still the services' own (a fake /proc in a scratch directory), how
// they are adopted, and how their end is noticed (the fake system's
// foreign processes).
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "adoption.h"
#include "child.h"
#include "fakes.h"
#include "need_links.h"
#include "process_identity.h"
#include "protocol/status_line.h"

namespace {

namespace fs = std::filesystem;
using testsupport::write_file;

constexpr int64_t boot = 1797400000;   // btime of the fake /proc
constexpr long hz = 100;
constexpr pid_t self = 77;             // the supervisor's own pid

// A /proc of our own: the boot time, and processes with the fields the
// check reads (a command name with blanks and parentheses, as the kernel
// allows) and an environment.
class FakeProc {
public:
    FakeProc()
    {
        write_file(dir_ / "stat", "cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 5\nbtime " +
                                      std::to_string(boot) + "\nprocesses 9\n");
    }
    const std::string& root() const { return dir_.path(); }
    ProcView view() const { return {root().c_str(), boot, hz}; }

    // A process started seconds after boot (and hundredths).
    void add(pid_t pid, double after_boot, char state = 'S', pid_t parent = 1,
             std::string environ = std::string("PATH=/bin\0HOME=/\0", 17))
    {
        std::string dir = dir_ / std::to_string(pid);
        fs::create_directories(dir);
        long long ticks = static_cast<long long>(after_boot * hz);
        write_file(dir + "/stat", std::to_string(pid) + " (a (b) c) " + state + " " +
                                      std::to_string(parent) +
                                      " 5 5 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 " +
                                      std::to_string(ticks) + " 1000 200 184467 0 0\n");
        write_file(dir + "/environ", environ);
    }
    void unreadable_environ(pid_t pid) { fs::remove(dir_ / (std::to_string(pid) + "/environ")); }

private:
    testsupport::TempDir dir_;
};

std::string env(const std::string& this_entry)
{
    return std::string("PATH=/bin\0", 10) + this_entry + std::string("\0HOME=/\0", 8);
}

TEST(ProcessIdentity, ReadsTheFactsAfterTheCommandName)
{
    FakeProc proc;
    proc.add(321, 12.34, 'R', 45);
    ProcessFacts facts;
    ASSERT_TRUE(read_process_facts(proc.root().c_str(), 321, facts));
    EXPECT_EQ(facts.state, 'R');
    EXPECT_EQ(facts.parent, 45);
    EXPECT_EQ(facts.start_ticks, 1234u);
    EXPECT_FALSE(read_process_facts(proc.root().c_str(), 322, facts));
    int64_t btime = 0;
    ASSERT_TRUE(read_boot_time(proc.root().c_str(), btime));
    EXPECT_EQ(btime, boot);
}

// A leftover is the service's process when its start time agrees within
// the slack and its environment names no other service.
TEST(ProcessIdentity, TellsTheServicesProcessFromALaterOneWithItsPid)
{
    struct Case {
        const char* what;
        double after_boot;       // the process's start in /proc
        int64_t recorded;        // the start time the picture gives
        char state;
        std::string environ;     // "" : no environ file
        Leftover expected;
    };
    const int64_t t = boot + 500;
    const Case cases[] = {
        {"same second", 500.2, t, 'S', env("THIS=web"), Leftover::same},
        {"recorded a second later", 500.9, t + 1, 'S', env("THIS=web"), Leftover::same},
        {"two seconds apart", 500.0, t + 2, 'S', env("THIS=web"), Leftover::same},
        {"three seconds later", 500.0, t + 3, 'S', env("THIS=web"), Leftover::other},
        {"started before the record", 497.0, t, 'S', env("THIS=web"), Leftover::other},
        {"an earlier boot's time", 500.0, t - 86400, 'S', env("THIS=web"), Leftover::other},
        {"another service's environment", 500.0, t, 'S', env("THIS=db"), Leftover::other},
        {"a longer name", 500.0, t, 'S', env("THIS=web2"), Leftover::other},
        {"a shorter name", 500.0, t, 'S', env("THIS=we"), Leftover::other},
        {"THIS without a value", 500.0, t, 'S', env("THIS="), Leftover::other},
        {"no THIS (a daemon that cleared it)", 500.0, t, 'S', env("THISX=web"), Leftover::same},
        {"environment unreadable", 500.0, t, 'S', "", Leftover::same},
        {"a zombie", 500.0, t, 'Z', env("THIS=web"), Leftover::gone},
        {"the first THIS counts", 500.0, t, 'S', env("THIS=web") + std::string("\0THIS=db", 8),
         Leftover::same},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProc proc;
        proc.add(900, c.after_boot, c.state, 1, c.environ);
        if (c.environ.empty())
            proc.unreadable_environ(900);
        ProcessFacts facts;
        EXPECT_EQ(identify_leftover(proc.view(), 900, c.recorded, "web", facts), c.expected);
    }
    FakeProc proc;
    ProcessFacts facts;
    EXPECT_EQ(identify_leftover(proc.view(), 901, boot + 5, "web", facts), Leftover::gone);
    EXPECT_EQ(identify_leftover(proc.view(), 0, boot + 5, "web", facts), Leftover::gone);
}

// An environment larger than one read, with THIS near its end.
TEST(ProcessIdentity, FindsThisInALargeEnvironment)
{
    FakeProc proc;
    std::string big;
    for (int i = 0; i < 2000; ++i)
        big += "VARIABLE" + std::to_string(i) + "=" + std::string(20, 'x') + std::string(1, '\0');
    proc.add(900, 10, 'S', 1, big + std::string("THIS=db\0", 8));
    ProcessFacts facts;
    EXPECT_EQ(identify_leftover(proc.view(), 900, boot + 10, "web", facts), Leftover::other);
    EXPECT_EQ(identify_leftover(proc.view(), 900, boot + 10, "db", facts), Leftover::same);
}

class SupervisorAdoption : public SupervisorWorld {
protected:
    FakeProc proc;
};

std::string status_lines()
{
    std::string out;
    for (const Service* s = service_list; s; s = s->next_record) {
        out += std::string(s->dir_name) + " pid=" + std::to_string(s->pid) +
               " life=" + life_word(s->life) + " adopted=" + std::to_string(s->adopted) +
               " manual=" + std::to_string(s->manual) + " needs:";
        for (const NeedLink* l = s->needs; l; l = l->next_need)
            out += std::string(" ") + l->dependency->dir_name;
        out += " needed-by:";
        for (const NeedLink* l = s->needed_by; l; l = l->next_user)
            out += std::string(" ") + l->service->dir_name;
        out += " count=" + std::to_string(s->needed_by_count) + "\n";
    }
    return out;
}

// From a status file: the live processes that are still the services'
// are adopted with their links (in the picture's order); an ended run, a
// process gone since, a pid that belongs to another process now and a
// finish process are not; links to services not adopted go.
TEST_F(SupervisorAdoption, AdoptsWhatStillRunsAsThePictureHadIt)
{
    const int64_t t = boot + 100;
    proc.add(201, 100, 'S', 1, env("THIS=web"));      // web, still running
    proc.add(202, 100, 'S', 1, env("THIS=db"));       // db, still running, SIGTERM sent
    proc.add(203, 100, 'S', 1, env("THIS=cache"));    // cache: a link to it and from it
    proc.add(204, 300, 'S', 1, env("THIS=other"));    // cron's pid, a later process
    proc.add(206, 100, 'S', 1, env("THIS=batch"));    // batch ended: its pid is someone else's
    proc.add(207, 100, 'S', 1, env("THIS=job"));      // job's finish process
    const std::string t_ = std::to_string(t);
    const std::string picture =
        "cron:204:" + t_ + ":::manual:::web:\n"
        "cache:203:" + t_ + ":::::::web,gone\n"
        "gone:205:" + t_ + ":::manual:::cache:\n"
        "batch:206:" + t_ + ":256:" + t_ + ":::::\n"
        "job:208:" + t_ + ":0:" + t_ + ":::207::\n"
        "db:202:" + t_ + "::::" + std::to_string(t + 5) + ":::web\n"
        "web:201:" + t_ + ":::manual:::db,cache,cron:\n";
    adopt_from_picture(picture, proc.view(), self);
    EXPECT_EQ(status_lines(),
              "cache pid=203 life=up adopted=1 manual=0 needs: needed-by: web count=1\n"
              "db pid=202 life=stopping adopted=1 manual=0 needs: needed-by: web count=1\n"
              "web pid=201 life=up adopted=1 manual=1 needs: db cache needed-by: count=0\n");
    EXPECT_EQ(fake::log_lines(),
              (std::vector<std::string>{"cron: pid 204 is not its process any more; not adopted\n",
                                        "cache: adopted pid 203\n", "db: adopted pid 202\n",
                                        "web: adopted pid 201\n"}));
    const Service& db = record("db");
    EXPECT_EQ(db.start_time, t);
    EXPECT_TRUE(db.sigterm_sent);
    EXPECT_EQ(db.sigterm_time, t + 5);
    EXPECT_EQ(db.start_ticks, 100u * hz);
    EXPECT_EQ(fake::actions(), std::vector<std::string>{});
}

// A state file is read the same way (its header and items skipped); a
// process that is our own child (the same process after a handover that
// could not be read) is taken back as a plain record, not watched.
TEST_F(SupervisorAdoption, ReadsAStateFileAndTakesBackItsOwnChildren)
{
    proc.add(201, 100, 'S', 1, env("THIS=web"));
    proc.add(202, 100, 'S', self, env("THIS=db"));
    const std::string t = std::to_string(boot + 100);
    adopt_from_picture("kx.state:1:40:m1,m2\n"
                       "db:202:" + t + ":::manual::::web:adopted,later=1\n"
                       "web:201:" + t + "::::::db::adopted\n",
                       proc.view(), self);
    EXPECT_EQ(status_lines(),
              "db pid=202 life=up adopted=0 manual=1 needs: needed-by: web count=1\n"
              "web pid=201 life=up adopted=1 manual=0 needs: db needed-by: count=0\n");
    EXPECT_EQ(adopted_watch_limit(), adopted_check_interval);
}

// An adopted process is watched while it lives: its end is the run's end
// with the wait status unknown, and what only it needed is stopped. With
// nothing adopted, nothing is watched.
TEST_F(SupervisorAdoption, TheEndOfAnAdoptedProcessIsNoticedAndActedOn)
{
    EXPECT_EQ(adopted_watch_limit(), 0);
    proc.add(201, 100, 'S', 1, env("THIS=web"));
    proc.add(202, 100, 'S', 1, env("THIS=db"));
    const std::string t = std::to_string(boot + 100);
    adopt_from_picture("db:202:" + t + ":::::::web\n"
                       "web:201:" + t + ":::manual:::db:\n",
                       proc.view(), self);
    fake::foreign_processes = {{201, 100 * hz}, {202, 100 * hz}};
    fake::journal.clear();
    EXPECT_FALSE(adopted_ended());
    reap_adopted();
    EXPECT_EQ(fake::journal, std::vector<std::string>{});

    // web ended; a later process got its pid.
    fake::foreign_processes[201] = 123;
    EXPECT_TRUE(adopted_ended());
    EXPECT_EQ(fake::journal, std::vector<std::string>{});
    reap_adopted();
    EXPECT_EQ(fake::journal, (std::vector<std::string>{
                                 "web: adopted process 201 ended (status unknown)\n",
                                 "db: sending signal 15 to pid 202\n", "signal db 15"}));
    EXPECT_EQ(record("web").life, Life::ended);
    EXPECT_EQ(record("web").exit_status, unknown_wait_status);
    EXPECT_EQ(record("web").exit_time, fake::now);
    EXPECT_EQ(adopted_watch_limit(), adopted_check_interval);   // db still lives

    fake::foreign_processes.erase(202);
    reap_adopted();
    EXPECT_EQ(record("db").life, Life::ended);
    EXPECT_EQ(adopted_watch_limit(), 0);
    EXPECT_FALSE(adopted_ended());

    // Started again, it is our child like any other.
    command("start web");
    EXPECT_FALSE(record("web").adopted);
    EXPECT_EQ(record("web").start_ticks, 0u);
}

// A signal to an adopted process goes only to the process itself: once its
// pid belongs to another process, nothing is sent.
TEST_F(SupervisorAdoption, NoSignalReachesALaterProcessWithTheAdoptedPid)
{
    proc.add(201, 100, 'S', 1, env("THIS=web"));
    adopt_from_picture("web:201:" + std::to_string(boot + 100) + ":::manual::::\n", proc.view(),
                       self);
    fake::foreign_processes = {{201, 100 * hz}};
    fake::journal.clear();
    command("signal 1 web");
    EXPECT_EQ(fake::actions(), std::vector<std::string>{"signal web 1"});
    fake::foreign_processes[201] = 555;
    fake::journal.clear();
    command("stop web");
    EXPECT_EQ(fake::actions(), std::vector<std::string>{});
    EXPECT_FALSE(record("web").sigterm_sent);
}

}  // namespace
