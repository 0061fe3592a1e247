// The system-call seam for the supervisor's unit tests: this test binary
// links fakes of the calls in system.h (spawn a program, send a signal, the
// clock, the file checks, the heap) and of the log sink, and the real
// launcher, commands, need links and exit handling above them. What they do
// lands in one journal, in order.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_table.h"

namespace fake {

// "start NAME" (a run program was spawned), "finish NAME" (a finish program
// was spawned), "signal NAME N" (kill delivered a signal), and every log
// line exactly as formatted.
extern std::vector<std::string> journal;
// These names are no directory (stat fails with ENOENT): launch_run fails.
extern std::set<std::string> cannot_start;
// These services have an executable finish program.
extern std::set<std::string> has_finish;
// The next process id spawn_program hands out; what the clock says.
extern pid_t next_pid;
extern time_t now;
// spawn_program fails (a failed fork, EAGAIN) for this program, "run" or
// "finish"; kill fails with kill_error when that is not zero.
extern std::string failing_spawn;
extern int kill_error;
// How many allocations succeed from now on; -1: all of them.
extern long allocations_left;

// The journal without log lines, or only the log lines.
std::vector<std::string> actions();
std::vector<std::string> log_lines();

// Frees every link and record and empties the journal and the settings.
void reset_world();

// A new record at the head of service_list, as the launcher makes one.
Service* new_record(const char* name);

}  // namespace fake

// Every supervisor unit test starts from no records, no links and an empty
// journal.
class SupervisorWorld : public ::testing::Test {
protected:
    void SetUp() override { fake::reset_world(); }
    void TearDown() override { fake::reset_world(); }

    // Runs one command line the way drain_control hands it over.
    static void command(const std::string& line);
    // Makes the service's run process end as waitpid would report it.
    static void end(const std::string& name, int status = 0);
    static Service& record(const std::string& name);
};
