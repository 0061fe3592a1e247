// A service logged through its own logger (log/run): its pipe, made once
// and held until gc; the logger started before the run and again whenever
// it ends, never sooner than a second after its last start; the logger of
// a collected record ending under the service's name; the state file's
// items. Over the fake system calls: "pipe", "logger", "close" in the
// journal are the pipe's making, a logger's spawn and a descriptor closed.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "exit_handling.h"
#include "fakes.h"
#include "service_logger.h"
#include "status_file.h"

namespace {

using Actions = std::vector<std::string>;
using Lines = std::vector<std::string>;

class SupervisorLogger : public SupervisorWorld {
protected:
    void SetUp() override
    {
        SupervisorWorld::SetUp();
        fake::has_logger.insert("web");
    }
};

std::string state_text()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    write_state(out, 1);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

TEST_F(SupervisorLogger, PipeAndLoggerComeBeforeTheFirstRunAndStayForTheNext)
{
    fake::has_finish.insert("web");
    command("start web");
    command("start db");   // no log/run: its log files, as ever
    EXPECT_EQ(fake::actions(), (Actions{"pipe 10 11", "logger web <pipe 10", "start web >pipe 11",
                                        "start db"}));
    EXPECT_EQ(fake::log_lines(), (Lines{"web: started logger pid 1000\n", "web: started pid 1001\n",
                                        "db: started pid 1002\n"}));
    fake::journal.clear();

    // Its finish and its next run write into the same pipe; standard error
    // joins it once log/stderr is there.
    end("web", 0);
    fake::logs_stderr.insert("web");
    command("start web");
    EXPECT_EQ(fake::actions(), (Actions{"finish web >pipe 11", "start web >pipe 11 2>&1"}));
    EXPECT_EQ(record("web").logger_pid, 1000);
}

TEST_F(SupervisorLogger, LoggerIsStartedAgainASecondAfterItsLastStart)
{
    command("start web");   // logger 1000, run 1001
    const int64_t started = fake::now_ms;
    struct Case {
        int64_t lived_ms;   // since the logger's start, when it ends
        bool at_once;
    };
    const Case cases[] = {{logger_restart_ms, true}, {5000, true}, {logger_restart_ms - 1, false},
                          {0, false}};
    pid_t logger = 1000;
    int64_t last_start = started;
    for (const Case& c : cases) {
        SCOPED_TRACE("lived " + std::to_string(c.lived_ms) + " ms");
        fake::now_ms = last_start + c.lived_ms;
        fake::journal.clear();
        const std::string next_logger = std::to_string(fake::next_pid);
        reap_child(logger, 1 << 8);
        Lines expected = {"web: logger process " + std::to_string(logger) + " exited with status 1\n"};
        if (c.at_once) {
            expected.push_back("web: started logger pid " + next_logger + "\n");
            EXPECT_EQ(start_due_loggers(), -1);
        } else {
            EXPECT_EQ(record("web").logger_pid, 0);
            EXPECT_EQ(start_due_loggers(), last_start + logger_restart_ms);
            fake::now_ms = last_start + logger_restart_ms - 1;
            EXPECT_EQ(start_due_loggers(), last_start + logger_restart_ms);
            EXPECT_EQ(fake::log_lines(), expected);
            fake::now_ms = last_start + logger_restart_ms;
            expected.push_back("web: started logger pid " + next_logger + "\n");
            EXPECT_EQ(start_due_loggers(), -1);
        }
        EXPECT_EQ(fake::log_lines(), expected);
        EXPECT_EQ(fake::actions(), Actions{"logger web <pipe 10"});
        logger = record("web").logger_pid;
        ASSERT_GT(logger, 0);
        last_start = fake::now_ms;
    }
}

TEST_F(SupervisorLogger, LoggerThatCannotBeMadeIsTriedAgainEverySecond)
{
    fake::failing_spawn = "logger";
    command("start web");
    // The service runs all the same: its lines wait in the pipe.
    EXPECT_EQ(fake::actions(), (Actions{"pipe 10 11", "start web >pipe 11"}));
    EXPECT_EQ(fake::log_lines(), (Lines{"web: Resource temporarily unavailable\n", "web: started pid 1000\n"}));
    const int64_t first_try = fake::now_ms;
    EXPECT_EQ(start_due_loggers(), first_try + logger_restart_ms);

    fake::now_ms = first_try + logger_restart_ms;
    fake::journal.clear();
    EXPECT_EQ(start_due_loggers(), fake::now_ms + logger_restart_ms);
    EXPECT_EQ(fake::log_lines(), Lines{"web: Resource temporarily unavailable\n"});

    fake::failing_spawn.clear();
    fake::now_ms += logger_restart_ms;
    fake::journal.clear();
    EXPECT_EQ(start_due_loggers(), -1);
    EXPECT_EQ(fake::actions(), Actions{"logger web <pipe 10"});
    EXPECT_EQ(record("web").logger_pid, 1001);
}

TEST_F(SupervisorLogger, StartFailsWhenThePipeCannotBeMade)
{
    fake::pipe_error = EMFILE;
    command("start web");
    EXPECT_EQ(lookup_service("web"), nullptr);
    EXPECT_EQ(fake::actions(), Actions{});
    EXPECT_EQ(fake::log_lines(), Lines{"web: Too many open files\n"});
}

// A first start whose run cannot be forked leaves no record: the pipe goes
// with it, and its logger ends under its name.
TEST_F(SupervisorLogger, FailedFirstRunTakesThePipeWithIt)
{
    fake::failing_spawn = "run";
    command("start web");
    EXPECT_EQ(lookup_service("web"), nullptr);
    EXPECT_EQ(fake::actions(), (Actions{"pipe 10 11", "logger web <pipe 10", "close 10", "close 11"}));
    fake::journal.clear();
    reap_child(1000, 0);
    EXPECT_EQ(fake::log_lines(), Lines{"web: logger process 1000 exited with status 0\n"});
    EXPECT_EQ(fake::actions(), Actions{});
}

TEST_F(SupervisorLogger, GcClosesThePipeAndTheLoggerEndsUnderTheName)
{
    struct Case {
        const char* what;
        bool logger_waiting;   // ended within its second, not yet started again
        Actions at_gc;
        pid_t logger;
    };
    const Case cases[] = {
        {"logger running", false, {"close 10", "close 11"}, 1000},
        {"logger waiting for its second", true, {"logger web <pipe 10", "close 10", "close 11"}, 1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset_world();
        fake::has_logger.insert("web");
        command("start web");   // logger 1000, run 1001
        if (c.logger_waiting)
            reap_child(1000, 1 << 8);
        command("stop web");
        end("web", SIGTERM);
        fake::journal.clear();
        command("gc");
        EXPECT_EQ(lookup_service("web"), nullptr);
        EXPECT_EQ(fake::actions(), c.at_gc);
        EXPECT_EQ(start_due_loggers(), -1);

        // It reads the rest of the pipe, sees its end and exits: logged by
        // name, not started again; its pid is nobody's afterwards.
        fake::journal.clear();
        reap_child(c.logger, 0);
        reap_child(c.logger, 0);
        EXPECT_EQ(fake::log_lines(),
                  (Lines{"web: logger process " + std::to_string(c.logger) + " exited with status 0\n",
                         "unknown child exited (pid " + std::to_string(c.logger) + " status 0)\n"}));
        EXPECT_EQ(fake::actions(), Actions{});
    }
}

// A new record of the same name after gc gets a pipe and a logger of its
// own while the old logger still reads its rest.
TEST_F(SupervisorLogger, NewRecordAfterGcGetsAPipeOfItsOwn)
{
    command("start web");
    command("stop web");
    end("web", SIGTERM);
    command("gc");
    fake::journal.clear();
    command("start web");
    EXPECT_EQ(fake::actions(), (Actions{"pipe 12 13", "logger web <pipe 12", "start web >pipe 13"}));
    fake::journal.clear();
    reap_child(1000, 0);   // the old logger
    EXPECT_EQ(record("web").logger_pid, 1002);
    EXPECT_EQ(fake::actions(), Actions{});
}

TEST_F(SupervisorLogger, StateFileSaysWhetherTheLoggerRuns)
{
    command("start db");
    EXPECT_FALSE(state_in_use(fake::now));   // nothing logged: no state file
    command("start web");
    ASSERT_TRUE(state_in_use(fake::now));
    EXPECT_EQ(state_text(), "kx.state:1:1:\n"
                            "web:1002:5000:::manual:::::logger=1001\n"
                            "db:1000:5000:::manual:::::\n");
    reap_child(1001, SIGKILL);   // within its second: down until then
    EXPECT_EQ(state_text(), "kx.state:1:1:\n"
                            "web:1002:5000:::manual:::::logger-down\n"
                            "db:1000:5000:::manual:::::\n");
}

}  // namespace
