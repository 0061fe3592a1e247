// The handover of an upgrade in place: everything written by the old
// program comes back whole in the new one (every field of every record,
// both chains of every link in their order, the marks, the pass count, the
// input read and not executed), and a handover that cannot be read changes
// nothing at all.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "control.h"
#include "exit_handling.h"
#include "fakes.h"
#include "handover.h"
#include "marks.h"
#include "need_links.h"
#include "protocol/state_line.h"
#include "status_file.h"

namespace {

// Every field of Service as this test knows them. A field added to Service
// changes its size: carry it in the handover (handover_fields) and set it
// in fill_every_field below.
struct KnownFields {
    Service* next_record;
    Service** back_link;
    Life life;
    pid_t pid;
    time_t start_time;
    bool sigterm_sent;
    time_t sigterm_time;
    int exit_status;
    time_t exit_time;
    pid_t finish_pid;
    bool restart_requested;
    bool adopted;
    uint64_t start_ticks;
    bool manual;
    int needed_by_count;
    bool respawn;
    RespawnLimits limits;
    int quick_deaths;
    int restarts;
    int64_t run_started_ms;
    int64_t restart_at_ms;
    time_t restart_at;
    bool links_kept;
    int notify_fd;
    int ready_pipe;
    bool ready;
    NeedLink* needs;
    NeedLink* needed_by;
    int log_read_fd;
    int log_write_fd;
    pid_t logger_pid;
    int64_t logger_started_ms;
};
static_assert(sizeof(Service) == sizeof(KnownFields),
              "Service has a field this test does not know: carry it over in handover.cc and set it here");

// Distinct values, none of them zero or a default, per record.
void fill_every_field(Service& s, int n)
{
    s.life = static_cast<Life>(n % life_states);
    s.pid = 40000 + n;
    s.start_time = static_cast<time_t>(4294967296LL + n);   // beyond 32 bits
    s.sigterm_sent = true;
    s.sigterm_time = static_cast<time_t>(4294967396LL + n);
    s.exit_status = -(n + 7);
    s.exit_time = static_cast<time_t>(4294967496LL + n);
    s.finish_pid = 50000 + n;
    s.restart_requested = true;
    s.adopted = true;
    s.start_ticks = 18446744073709551000ULL + static_cast<uint64_t>(n);
    s.respawn = true;
    s.limits = {3600 - n, 86400 - n, 86399 - n, 1000 - n};
    s.quick_deaths = 9 + n;
    s.restarts = 2147483000 + n;
    s.run_started_ms = 9007199254740000LL + n;   // beyond 32 bits
    s.restart_at_ms = -(9007199254740000LL + n);
    s.restart_at = static_cast<time_t>(4294967596LL + n);
    s.links_kept = true;
    s.notify_fd = 1023 - n;
    s.ready_pipe = 100 + n;   // descriptors: passed on
    s.ready = true;
    s.log_read_fd = 200 + n;
    s.log_write_fd = 300 + n;
    s.logger_pid = 60000 + n;
    s.logger_started_ms = 9007199254741000LL + n;
}

// A record's fields, printed, for comparison (the links apart).
std::string fields_of(const Service& s)
{
    char text[1024];
    snprintf(text, sizeof text,
             "%s life=%d pid=%d start=%lld sigterm=%d/%lld exit=%d/%lld finish=%d restart=%d "
             "adopted=%d ticks=%llu manual=%d needed_by_count=%d respawn=%d limits=%d/%d/%d/%d "
             "deaths=%d restarts=%d run_started=%lld restart_at=%lld/%lld links_kept=%d "
             "notify=%d ready_pipe=%d ready=%d log=%d/%d logger=%d/%lld",
             s.dir_name, static_cast<int>(s.life), s.pid, static_cast<long long>(s.start_time),
             s.sigterm_sent, static_cast<long long>(s.sigterm_time), s.exit_status,
             static_cast<long long>(s.exit_time), s.finish_pid, s.restart_requested, s.adopted,
             static_cast<unsigned long long>(s.start_ticks), s.manual, s.needed_by_count,
             s.respawn, s.limits.delay, s.limits.max_delay, s.limits.quick, s.limits.give_up,
             s.quick_deaths, s.restarts, static_cast<long long>(s.run_started_ms),
             static_cast<long long>(s.restart_at_ms), static_cast<long long>(s.restart_at),
             s.links_kept, s.notify_fd, s.ready_pipe, s.ready, s.log_read_fd, s.log_write_fd,
             s.logger_pid, static_cast<long long>(s.logger_started_ms));
    return text;
}

// The whole table: each record's fields and both of its chains, in order.
std::string world()
{
    std::string out;
    for (const Service* s = service_list; s; s = s->next_record) {
        out += fields_of(*s) + "\n  needs:";
        for (const NeedLink* l = s->needs; l; l = l->next_need)
            out += std::string(" ") + l->dependency->dir_name;
        out += "\n  needed by:";
        for (const NeedLink* l = s->needed_by; l; l = l->next_user)
            out += std::string(" ") + l->service->dir_name;
        out += "\n";
    }
    return out;
}

std::string marks()
{
    std::string out;
    KeptMark kept[marks_kept];
    size_t n = kept_marks(kept);
    for (size_t i = 0; i < n; ++i)
        out += std::string(kept[i].token) + "@" + std::to_string(kept[i].when) + " ";
    return out;
}

std::string input()
{
    static char room[unexecuted_input_size];
    return std::string(unexecuted_input(room));
}

std::string handover_text(int lock_fd = 7)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    EXPECT_TRUE(write_handover(out, lock_fd));
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

class SupervisorHandover : public SupervisorWorld {
protected:
    // The pass count is the status file's, which other cases count on.
    void SetUp() override
    {
        SupervisorWorld::SetUp();
        count_before = published_count();
    }
    void TearDown() override
    {
        resume_published_count(count_before);
        SupervisorWorld::TearDown();
    }
    PublishedCount count_before {};

    // Reads text into the world, expecting success.
    HandoverDescriptors read_back(const std::string& text)
    {
        HandoverDescriptors d;
        char why[256] = "";
        EXPECT_TRUE(read_handover(text, d, why, sizeof why)) << why << "\n" << text;
        return d;
    }
    // Empties the world as a new program finds it; the marks and the pass
    // count are globals a new program starts without.
    void new_program()
    {
        fake::reset_world();
        forget_marks();
        resume_published_count({0, false});
    }
};

// Records in each state with every field set, links that make both chains
// of a record run in different orders (a needs c, then d needs c, then a
// needs b; d needs itself), marks, an unfinished line: all of it comes back
// exactly, and written again gives the same text.
TEST_F(SupervisorHandover, EverythingComesBackWhole)
{
    command("start a");
    command("start b");
    command("start c");
    command("start d");
    command("need a c");
    command("need d c");
    command("need a b");
    command("need d d");
    int n = 0;
    for (Service* s = service_list; s; s = s->next_record)
        fill_every_field(*s, n++);
    record("b").manual = false;
    note_mark("first", 1000);
    note_mark("second", 4294967300LL);
    resume_published_count({12345678901ULL, true});
    restore_unexecuted_input("start e\nsta");

    const std::string before = world();
    const std::string written = handover_text();
    const std::string kept_marks_before = marks();
    ASSERT_NE(before.find("d needs:"), 0u);

    new_program();
    ASSERT_EQ(world(), "");
    HandoverDescriptors d = read_back(written);
    EXPECT_EQ(world(), before);
    EXPECT_EQ(marks(), kept_marks_before);
    EXPECT_EQ(published_count().passes, 12345678901ULL);
    EXPECT_TRUE(published_count().state_published);
    EXPECT_EQ(input(), "start e\nsta");
    EXPECT_EQ(d.lock_fd, 7);
    // The FIFO, the lock and each record's pipes, in table order.
    EXPECT_EQ(std::vector<int>(d.kept, d.kept + d.kept_count),
              (std::vector<int>{0, 7, 100, 200, 300, 101, 201, 301, 102, 202, 302, 103, 203, 303}));
    free(d.kept);
    EXPECT_EQ(handover_text(), written);
}

// The restored links and counts are the live ones: the want rule and gc
// work on them as on links made by commands.
TEST_F(SupervisorHandover, RestoredLinksDriveTheWantRule)
{
    command("start a");
    command("need a b");
    command("need a c");
    command("start c");
    const std::string written = handover_text();
    new_program();
    free(read_back(written).kept);
    fake::journal.clear();
    end("a");
    // b is no longer needed and was not started by hand; c was.
    EXPECT_EQ(fake::actions(), std::vector<std::string>{"signal b 15"});
    EXPECT_EQ(record("c").needed_by_count, 0);
}

// What a drain read after an upgrade line is carried over and executed by
// the new program's first drain, before anything newer in the FIFO.
TEST_F(SupervisorHandover, LinesAfterTheUpgradeLineRunInTheNewProgram)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    const std::string lines = "start a\nupgrade\nstart b\nmark m\nsta";
    ASSERT_EQ(write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    EXPECT_TRUE(drain_control(fds[0]));   // stopped after the upgrade line
    EXPECT_TRUE(take_upgrade_request());
    EXPECT_FALSE(take_upgrade_request());
    EXPECT_EQ(fake::actions(), std::vector<std::string>{"start a"});
    EXPECT_EQ(input(), "start b\nmark m\nsta");

    const std::string written = handover_text();
    new_program();
    free(read_back(written).kept);
    ASSERT_EQ(write(fds[1], "rt c\n", 5), 5);
    EXPECT_FALSE(drain_control(fds[0]));
    EXPECT_EQ(fake::actions(), (std::vector<std::string>{"start b", "start c"}));
    EXPECT_EQ(marks().substr(0, 2), "m@");
    close(fds[0]);
    close(fds[1]);
}

// A logger whose record gc has collected still reads the rest of its pipe;
// ending after the upgrade, it is logged under its service's name.
TEST_F(SupervisorHandover, LoggersOfCollectedRecordsKeepTheirNames)
{
    fake::has_logger.insert("web");
    fake::has_logger.insert("db");
    command("start web");   // logger 1000, run 1001
    command("start db");    // logger 1002, run 1003
    command("stop web");
    command("stop db");
    end("web", SIGTERM);
    end("db", SIGTERM);
    command("gc");
    ASSERT_EQ(service_list, nullptr);
    const std::string written = handover_text();
    EXPECT_NE(written.find("leaving-logger 1000 web\nleaving-logger 1002 db\n"), std::string::npos)
        << written;

    new_program();
    free(read_back(written).kept);
    EXPECT_EQ(handover_text(), written);
    fake::journal.clear();
    reap_child(1000, 0);
    reap_child(1002, 0);
    EXPECT_EQ(fake::log_lines(), (std::vector<std::string>{"web: logger process 1000 exited with status 0\n",
                                                         "db: logger process 1002 exited with status 0\n"}));
}

// A later program may add fields and items: an earlier one skips what it
// does not know and takes the rest.
TEST_F(SupervisorHandover, UnknownFieldsAndItemsAreSkipped)
{
    command("start a");
    command("need a b");
    const std::string before = world();
    std::string added = handover_text();
    added.insert(added.find("record "), "weather sunny\n");
    added.insert(added.find("pid "), "colour 9\n");
    added.insert(added.find("end\n"), "spool-fd 12\n");
    new_program();
    free(read_back(added).kept);
    EXPECT_EQ(world(), before);
}

// Anything but a complete handover of this version is refused with a
// reason, and nothing of it is taken: no record, no mark, no input, the
// pass count as it was.
TEST_F(SupervisorHandover, AnUnreadableHandoverChangesNothing)
{
    command("start a");
    command("start b");
    command("need a b");
    note_mark("m", 1000);
    resume_published_count({99, true});
    const std::string good = handover_text();
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    auto every = [](std::string t, const std::string& from, const std::string& to) {
        for (size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size()))
            t.replace(at, from.size(), to);
        return t;
    };
    struct Case {
        const char* what;
        std::string text;
        const char* why;
    };
    const Case cases[] = {
        {"empty", "", "empty"},
        {"another file", "kx.state:1:5:\n", "not a handover"},
        {"another version", replaced("kx.handover 1\n", "kx.handover 2\n"), "version 2, not 1"},
        {"cut short", good.substr(0, good.size() - 4), "no end"},
        {"cut in the middle", good.substr(0, good.find("record b")), "no end"},
        {"more after the end", good + "record x\n", "more after the end"},
        {"a bad number", replaced("pid 1000", "pid 10x0"), "pid: bad value"},
        {"a pid beyond 32 bits", replaced("pid 1000", "pid 4294967296"), "pid: bad value"},
        {"a bad state", replaced("life running", "life sleeping"), "life: bad value"},
        {"a field before any record", replaced("record b\n", "pid 5\nrecord b\n"), "before any record"},
        {"a name twice", replaced("record a\n", "record b\n"), "named twice"},
        {"a name with a blank", replaced("record a\n", "record a x\n"), "not a service name"},
        {"a link out of range", replaced("needs 0", "needs 2"), "do not agree"},
        {"a link one side does not list", replaced("needed-by 1\n", ""), "do not agree"},
        {"a link listed twice", replaced("needs 0", "needs 0,0"), "do not agree"},
        {"a bad mark", replaced("mark 1000 m", "mark 1000 a,b"), "mark: bad token"},
        {"input cut short", replaced("input 0\n\n", "input 5\nab\n"), "input"},
        {"no lock", replaced("lock 7\n", ""), "no lock"},
        {"the FIFO as the lock", replaced("lock 7\n", "lock 0\n"), "lock: not a descriptor"},
        // A record's descriptor must be one passed on for it, and no other's.
        {"a pipe not passed on", replaced("ready-pipe -1\n", "ready-pipe 12\n"), "ready-pipe 12"},
        {"the FIFO as a pipe", replaced("ready-pipe -1\n", "ready-pipe 0\n"), "ready-pipe 0"},
        {"the lock as a pipe", replaced("ready-pipe -1\n", "ready-pipe 7\n"), "ready-pipe 7"},
        {"one pipe for two records",
         every(replaced("keep 7\n", "keep 7\nkeep 12\n"), "ready-pipe -1\n", "ready-pipe 12\n"),
         "descriptor 12 is held twice"},
        {"one pipe for both ends",
         every(replaced("keep 7\n", "keep 7\nkeep 12\n"), "log-read-fd -1\nlog-write-fd -1\n",
               "log-read-fd 12\nlog-write-fd 12\n"),
         "descriptor 12 is held twice"},
    };
    const std::string world_before = world();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        new_program();
        note_mark("kept", 2000);
        resume_published_count({5, false});
        HandoverDescriptors d;
        char why[256] = "";
        EXPECT_FALSE(read_handover(c.text, d, why, sizeof why));
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
        EXPECT_EQ(world(), "");
        EXPECT_EQ(marks(), "kept@2000 ");
        EXPECT_EQ(published_count().passes, 5u);
        EXPECT_EQ(input(), "");
        EXPECT_EQ(d.kept, nullptr);
    }
    new_program();
    free(read_back(good).kept);
    EXPECT_EQ(world(), world_before);
}

// A heap that runs out while the handover is read: refused, nothing made.
TEST_F(SupervisorHandover, NoRoomWhileReadingChangesNothing)
{
    command("start a");
    command("start b");
    command("need a b");
    command("need b a");
    const std::string good = handover_text();
    for (long room = 0;; ++room) {
        SCOPED_TRACE(room);
        new_program();
        fake::allocations_left = room;
        HandoverDescriptors d;
        char why[256];
        bool read = read_handover(good, d, why, sizeof why);
        fake::allocations_left = -1;
        if (read) {
            free(d.kept);
            EXPECT_EQ(handover_text(), good);
            break;
        }
        EXPECT_EQ(world(), "");
        ASSERT_LT(room, 100);
    }
}

}  // namespace
