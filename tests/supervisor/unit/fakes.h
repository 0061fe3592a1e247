// Link-time seam for the supervisor's unit tests: this test binary links
// fake versions of the launcher (launch_run, launch_finish, send_signal) and
// of the log sink instead of the real ones, so commands, need links and exit
// handling run without forking. Everything they do lands in one journal, in
// order.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_table.h"

namespace fake {

// "start NAME" (a run process was started), "finish NAME" (a finish process
// was started), "signal NAME N" (a signal was delivered), and every log
// line exactly as formatted.
extern std::vector<std::string> journal;
// launch_run fails (returns null) for these names, as for a missing directory.
extern std::set<std::string> cannot_start;
// These services have an executable finish program.
extern std::set<std::string> has_finish;
extern pid_t next_pid;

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
