// Services kept running, on the fake clock: the delays and their doubling,
// the reset after a long run, the giving up, what clears it, what is not
// started again (stop, the last need gone, a restart, gc, a finish that
// refuses), the need links through a wait, and readiness.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "exit_handling.h"
#include "fakes.h"
#include "readiness.h"
#include "respawn.h"
#include "status_file.h"

namespace {

using Journal = std::vector<std::string>;

class SupervisorRespawn : public SupervisorWorld {
protected:
    // The journal since the last call.
    static Journal taken()
    {
        Journal j = fake::journal;
        fake::journal.clear();
        return j;
    }
    // The loop's step after time has passed.
    static int64_t pass_after(int64_t ms)
    {
        fake::advance(ms);
        return start_due_restarts();
    }
    static std::string items_of(const std::string& name)
    {
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        write_state(out, 1);
        fclose(out);
        std::string state(text, size);
        free(text);
        size_t at = state.find("\n" + name + ":");
        if (at == std::string::npos)
            return "(no line)";
        std::string line = state.substr(at + 1, state.find('\n', at + 1) - at - 1);
        return line.substr(line.rfind(':') + 1);
    }
    // Started by hand; its run process crashes at once, and the restart
    // comes after delay_s seconds, not a millisecond sooner.
    static void crash_and_restart(const std::string& name, int delay_s, int deaths)
    {
        pid_t pid = record(name).pid;
        end(name, 1 << 8);
        ASSERT_FALSE(fake::log_lines().empty());
        EXPECT_EQ(fake::log_lines().back(),
                  name + ": restarting in " + std::to_string(delay_s) + " s (" +
                      std::to_string(deaths) + " quick death" + (deaths == 1 ? "" : "s") + ")\n");
        EXPECT_EQ(record(name).life, Life::waiting);
        EXPECT_EQ(start_due_restarts(), fake::now_ms + delay_s * 1000);
        fake::journal.clear();
        pass_after(delay_s * 1000 - 1);
        EXPECT_EQ(taken(), Journal{});
        pass_after(1);
        EXPECT_EQ(record(name).life, Life::running);
        EXPECT_NE(record(name).pid, pid);
        EXPECT_EQ(fake::actions(), Journal{"start " + name});
        fake::journal.clear();
    }
};

TEST_F(SupervisorRespawn, QuickDeathsDoubleTheDelayUpToTheMaximum)
{
    fake::service_files["web/respawn"] = "delay=1 max-delay=8 give-up=0\n";
    command("start web");
    for (int delay : {1, 2, 4, 8, 8, 8}) {
        SCOPED_TRACE(delay);
        crash_and_restart("web", delay, record("web").quick_deaths + 1);
    }
    EXPECT_EQ(items_of("web"), "respawn,deaths=6,restarts=6");
}

TEST_F(SupervisorRespawn, ALongRunResetsTheCountAndRestartsAtOnce)
{
    fake::service_files["web/respawn"] = "";   // the defaults: 1 s to 60 s, quick under 10 s
    command("start web");
    crash_and_restart("web", 1, 1);
    crash_and_restart("web", 2, 2);
    fake::advance(10000);   // this run lasts 10 s: no quick death
    end("web", SIGKILL);
    EXPECT_EQ(fake::log_lines(),
              (Journal{"web: process 1002 was terminated by signal 9\n", "web: restarting\n",
                       "web: started pid 1003\n"}));
    EXPECT_EQ(record("web").life, Life::running);
    EXPECT_EQ(record("web").quick_deaths, 0);
    EXPECT_EQ(start_due_restarts(), -1);   // nothing waits: no timer
    fake::journal.clear();
    crash_and_restart("web", 1, 1);
}

// Two starts are never closer than the delay, even when no run was quick.
TEST_F(SupervisorRespawn, StartsAreAtLeastTheDelayApart)
{
    fake::service_files["web/respawn"] = "delay=5 quick=0";
    command("start web");
    fake::advance(2000);
    end("web", 0);
    EXPECT_EQ(fake::log_lines().back(), "web: restarting in 3 s\n");
    pass_after(2999);
    EXPECT_EQ(record("web").life, Life::waiting);
    pass_after(1);
    EXPECT_EQ(record("web").life, Life::running);
}

TEST_F(SupervisorRespawn, GivesUpAfterQuickDeathsInARowUntilAStartByName)
{
    fake::service_files["web/respawn"] = "give-up=3";
    command("start web");
    crash_and_restart("web", 1, 1);
    crash_and_restart("web", 2, 2);
    end("web", 1 << 8);
    EXPECT_EQ(fake::log_lines().back(),
              "web: failed after 3 quick deaths; not restarted until started by hand\n");
    EXPECT_EQ(record("web").life, Life::failed);
    EXPECT_EQ(items_of("web"), "respawn,failed,deaths=3,restarts=2");
    EXPECT_EQ(start_due_restarts(), -1);
    fake::journal.clear();
    pass_after(3600 * 1000);
    EXPECT_EQ(taken(), Journal{});

    // A start by a person or a script clears the failure and the count.
    for (const char* line : {"start web", "need other web", "restart web"}) {
        SCOPED_TRACE(line);
        command("start other");
        command(line);
        if (std::string(line) == "restart web") {
            // The restart command acts on a running service only: kx
            // sends start for one that is down. Start it, then restart.
            command("start web");
            EXPECT_EQ(record("web").life, Life::running);
            command("restart web");
            end("web", SIGTERM);
        }
        EXPECT_EQ(record("web").life, Life::running);
        EXPECT_EQ(record("web").quick_deaths, 0);
        EXPECT_EQ(items_of("web"), "respawn");
        // And it is kept running again.
        fake::journal.clear();
        crash_and_restart("web", 1, 1);
        crash_and_restart("web", 2, 2);
        end("web", 1 << 8);
        ASSERT_EQ(record("web").life, Life::failed);
        command("stop other");
        end("other", SIGTERM);
        fake::journal.clear();
    }
}

TEST_F(SupervisorRespawn, StopDuringTheWaitCancelsTheStart)
{
    fake::service_files["web/respawn"] = "";
    command("start web");
    end("web", 1 << 8);
    ASSERT_EQ(record("web").life, Life::waiting);
    fake::journal.clear();
    command("stop web");
    EXPECT_EQ(taken(), Journal{"web: restart cancelled\n"});
    EXPECT_EQ(record("web").life, Life::ended);
    EXPECT_EQ(start_due_restarts(), -1);
    pass_after(120000);
    EXPECT_EQ(taken(), Journal{});
    EXPECT_EQ(items_of("web"), "respawn,deaths=1");
}

// What the supervisor was told to stop is not started again; what a user
// signalled is. Each case: web kept running, started as the case says,
// then the case's lines and the end of its run process.
TEST_F(SupervisorRespawn, OnlyWhatIsStillWantedIsStartedAgain)
{
    struct Case {
        const char* label;
        std::vector<std::string> lines;   // after "start web" (or need app web)
        bool by_need;                     // web started as app's dependency
        int status;                       // web's end
        bool started_again;
    };
    const Case cases[] = {
        {"stop", {"stop web"}, false, SIGTERM, false},
        {"signal 15 from a user", {"signal 15 web"}, false, SIGTERM, true},
        {"signal 9 from a user", {"signal 9 web"}, false, SIGKILL, true},
        {"stop while a link needs it", {"stop web"}, true, SIGKILL, true},
        {"the last need gone", {"stop app"}, true, SIGTERM, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake::reset_world();
        fake::service_files["web/respawn"] = "quick=0";
        if (c.by_need) {
            command("start app");
            command("need app web");
        } else {
            command("start web");
        }
        for (const std::string& line : c.lines)
            command(line);
        if (c.label == std::string("the last need gone"))
            end("app", SIGTERM);   // its links go, web gets SIGTERM
        if (c.label == std::string("stop while a link needs it"))
            command("start web");   // started by hand too, then stopped
        fake::journal.clear();
        fake::advance(1000);   // no sooner than the delay after its start
        end("web", c.status);
        EXPECT_EQ(record("web").life, c.started_again ? Life::running : Life::ended);
        EXPECT_EQ(fake::actions(), c.started_again ? Journal{"start web"} : Journal{});
    }
}

TEST_F(SupervisorRespawn, ARestartCommandHandlesItselfOnce)
{
    fake::service_files["web/respawn"] = "";
    command("start web");
    command("restart web");
    fake::journal.clear();
    end("web", SIGTERM);
    EXPECT_EQ(fake::log_lines(),
              (Journal{"web: process 1000 was terminated by signal 15\n", "web: restart requested\n",
                       "web: started pid 1001\n"}));
    EXPECT_EQ(start_due_restarts(), -1);
}

// gc calls a waiting restart off, with the links kept for it; a record
// that another still needs is spared, as any other.
TEST_F(SupervisorRespawn, GcDuringTheWaitForgetsTheRecord)
{
    fake::service_files["web/respawn"] = "";
    command("start web");
    command("need web db");
    end("web", 1 << 8);
    fake::journal.clear();
    command("gc");
    EXPECT_EQ(lookup_service("web"), nullptr);
    EXPECT_EQ(taken(), (Journal{"db: sending signal 15 to pid 1001\n", "signal db 15"}));
    EXPECT_EQ(record("db").needed_by_count, 0);
    EXPECT_EQ(pass_after(60000), -1);
    EXPECT_EQ(taken(), Journal{});

    end("db", SIGTERM);
    fake::service_files["db/respawn"] = "";
    command("start app");
    command("need app db");   // db started again, needed by app
    end("db", SIGKILL);
    ASSERT_EQ(record("db").life, Life::waiting);
    command("gc");
    EXPECT_EQ(record("db").life, Life::waiting);
}

TEST_F(SupervisorRespawn, TheStartFollowsTheFinishAndAFinishMayRefuse)
{
    fake::service_files["web/respawn"] = "";
    fake::has_finish.insert("web");
    command("start web");
    end("web", 1 << 8);
    EXPECT_EQ(record("web").life, Life::finishing);
    EXPECT_EQ(start_due_restarts(), -1);   // no wait begins before the finish ends
    fake::journal.clear();
    pass_after(5000);
    reap_child(1001, 0);
    EXPECT_EQ(taken(), (Journal{"web: finish process 1001 exited with status 0\n",
                                "web: restarting in 1 s (1 quick death)\n"}));
    pass_after(1000);
    EXPECT_EQ(record("web").life, Life::running);

    end("web", 1 << 8);
    fake::journal.clear();
    reap_child(record("web").finish_pid, 125 << 8);
    EXPECT_EQ(taken(), (Journal{"web: finish process 1003 exited with status 125\n",
                                "web: not restarted: finish exited with status 125\n"}));
    EXPECT_EQ(record("web").life, Life::ended);
    EXPECT_EQ(start_due_restarts(), -1);
}

// A start that cannot be made when the wait is over counts as a quick
// death: the back-off goes on, and so does the giving up.
TEST_F(SupervisorRespawn, AnAutomaticStartThatFailsIsAQuickDeath)
{
    fake::service_files["web/respawn"] = "give-up=3";
    command("start web");
    end("web", 1 << 8);
    fake::failing_spawn = "run";
    fake::journal.clear();
    pass_after(1000);
    EXPECT_EQ(taken(), (Journal{"web: Resource temporarily unavailable\n",
                                "web: restarting in 2 s (2 quick deaths)\n"}));
    pass_after(2000);
    EXPECT_EQ(taken(), (Journal{"web: Resource temporarily unavailable\n",
                                "web: failed after 3 quick deaths; not restarted until started by hand\n"}));
    EXPECT_EQ(record("web").life, Life::failed);

    // Also where no run is quick: after a long run the start comes at once,
    // and when it cannot be made the next try waits instead of following at
    // once, again and again (the supervisor recursed until its stack ran out).
    fake::reset_world();
    fake::service_files["web/respawn"] = "quick=0 give-up=2";
    command("start web");
    fake::advance(5000);
    fake::failing_spawn = "run";
    fake::journal.clear();
    end("web", 1 << 8);
    EXPECT_EQ(taken(), (Journal{"web: process 1000 exited with status 1\n", "web: restarting\n",
                                "web: Resource temporarily unavailable\n",
                                "web: restarting in 1 s (1 quick death)\n"}));
    EXPECT_EQ(record("web").life, Life::waiting);
    pass_after(1000);
    EXPECT_EQ(taken(), (Journal{"web: Resource temporarily unavailable\n",
                                "web: failed after 2 quick deaths; not restarted until started by hand\n"}));
}

// While a restart waits, the services it needs go on running: its links
// stay for the next run, whose run script asks for them again. They go when
// the wait is cancelled or the service gives up.
TEST_F(SupervisorRespawn, NeedLinksStayThroughTheWait)
{
    fake::service_files["web/respawn"] = "give-up=2";
    command("start web");
    command("need web db");
    fake::journal.clear();
    end("web", 1 << 8);
    EXPECT_EQ(fake::actions(), Journal{});   // db is not stopped
    EXPECT_EQ(record("db").needed_by_count, 1);
    pass_after(1000);
    command("need web db");   // the new run's script
    EXPECT_EQ(record("db").needed_by_count, 1);
    EXPECT_EQ(record("db").life, Life::running);
    EXPECT_EQ(record("db").pid, 1001);

    // Given up: its links go, and db, wanted by nothing, is stopped.
    fake::journal.clear();
    end("web", 1 << 8);
    EXPECT_EQ(record("web").life, Life::failed);
    EXPECT_EQ(fake::actions(), Journal{"signal db 15"});
    EXPECT_EQ(record("db").needed_by_count, 0);

    // Cancelled during the wait: the same.
    end("db", SIGTERM);
    command("start web");
    command("need web db");
    end("web", 1 << 8);
    fake::journal.clear();
    command("stop web");
    EXPECT_EQ(taken(), (Journal{"web: restart cancelled\n", "db: sending signal 15 to pid 1004\n",
                                "signal db 15"}));
}

TEST_F(SupervisorRespawn, ABadRespawnFileRefusesTheStart)
{
    struct Case {
        const char* content;
        const char* message;
    };
    const Case cases[] = {
        {"delay=0", "web/respawn: delay=0: not a whole number from 1 to 3600\n"},
        {"give-up=ten", "web/respawn: give-up=ten: not a whole number from 0 to 1000\n"},
        {"tries=3", "web/respawn: tries=3: not a setting (delay=, max-delay=, quick=, give-up=)\n"},
        {"delay", "web/respawn: delay: not a setting (delay=, max-delay=, quick=, give-up=)\n"},
        {"delay=10 max-delay=5", "web/respawn: max-delay=5 is below delay=10\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        fake::reset_world();
        fake::service_files["web/respawn"] = c.content;
        testing::internal::CaptureStderr();
        command("start web");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(lookup_service("web"), nullptr);
        EXPECT_EQ(fake::actions(), Journal{});
    }
}

// ---- readiness ----

TEST_F(SupervisorRespawn, ANewlineOnTheDeclaredDescriptorMakesItReady)
{
    fake::service_files["web/notification-fd"] = "5\n";
    command("start web");
    EXPECT_EQ(fake::actions(), Journal{"start web fd=5"});
    ASSERT_EQ(fake::ready_pipes.size(), 1u);
    int pipe = fake::ready_pipes.begin()->first;
    EXPECT_EQ(record("web").ready_pipe, pipe);
    EXPECT_EQ(items_of("web"), "notify");

    fake::ready_pipes[pipe].data = "starting";
    read_readiness();
    EXPECT_FALSE(record("web").ready);
    fake::journal.clear();
    fake::ready_pipes[pipe].data = " up\n";
    read_readiness();
    EXPECT_TRUE(record("web").ready);
    EXPECT_EQ(taken(), Journal{"web: ready\n"});
    EXPECT_TRUE(fake::ready_pipes.empty());   // our end is closed once ready
    EXPECT_EQ(items_of("web"), "notify,ready");

    end("web", 0);   // ready only while its run process lives
    EXPECT_FALSE(record("web").ready);
    EXPECT_EQ(items_of("web"), "notify");
}

TEST_F(SupervisorRespawn, APipeThatCanTellNothingMoreIsClosed)
{
    fake::service_files["web/notification-fd"] = "3";
    command("start web");
    int pipe = fake::ready_pipes.begin()->first;
    fake::ready_pipes[pipe].data = "no newline";
    fake::ready_pipes[pipe].writer_closed = true;
    read_readiness();
    EXPECT_FALSE(record("web").ready);
    EXPECT_TRUE(fake::ready_pipes.empty());

    // Ended before it was ready: closed with the run's end.
    command("start other");
    end("web", 0);
    command("start web");
    ASSERT_EQ(fake::ready_pipes.size(), 1u);
    end("web", 1 << 8);
    EXPECT_TRUE(fake::ready_pipes.empty());
    EXPECT_EQ(record("web").ready_pipe, -1);
}

TEST_F(SupervisorRespawn, NoPipeNoStart)
{
    fake::service_files["web/notification-fd"] = "3";
    fake::pipes_fail = true;
    command("start web");
    EXPECT_EQ(taken(), Journal{"web: Too many open files\n"});
    EXPECT_EQ(lookup_service("web"), nullptr);

    // A failed fork leaves no pipe open either.
    fake::pipes_fail = false;
    fake::failing_spawn = "run";
    command("start web");
    EXPECT_EQ(lookup_service("web"), nullptr);
    EXPECT_TRUE(fake::ready_pipes.empty());
}

TEST_F(SupervisorRespawn, ADescriptorAServiceMayNotGetRefusesTheStart)
{
    struct Case {
        const char* content;
        const char* message;
    };
    const Case cases[] = {
        {"0", "web/notification-fd: 0: not a descriptor a service may get (3 to 1023)\n"},
        {"2\n", "web/notification-fd: 2: not a descriptor a service may get (3 to 1023)\n"},
        {"1024", "web/notification-fd: 1024: not a descriptor a service may get (3 to 1023)\n"},
        {"99999999999", "web/notification-fd: 99999999999: not a descriptor a service may get (3 to 1023)\n"},
        {"-4", "web/notification-fd: \"-4\" is not a descriptor number\n"},
        {"three", "web/notification-fd: \"three\" is not a descriptor number\n"},
        {"", "web/notification-fd: \"\" is not a descriptor number\n"},
        {"3 4", "web/notification-fd: \"3 4\" is not a descriptor number\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        fake::reset_world();
        fake::service_files["web/notification-fd"] = c.content;
        testing::internal::CaptureStderr();
        command("start web");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(lookup_service("web"), nullptr);
        EXPECT_TRUE(fake::ready_pipes.empty());
    }
}

// A directory that asks for nothing publishes nothing, so it alone never
// makes the state file be written.
TEST_F(SupervisorRespawn, OnlyServicesThatAskPublishItems)
{
    command("start plain");
    EXPECT_FALSE(state_in_use(fake::now));
    fake::service_files["kept/respawn"] = "";
    command("start kept");
    EXPECT_TRUE(state_in_use(fake::now));
    EXPECT_EQ(items_of("plain"), "");
    end("kept", 1 << 8);
    EXPECT_EQ(items_of("kept"), "respawn,restart-at=5001,deaths=1");
}

}  // namespace
