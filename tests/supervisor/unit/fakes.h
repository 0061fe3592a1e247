// The GoogleTest fixture of the supervisor's unit tests, over the fake
// system calls of fake_system.h: every case starts from no records, no
// links and an empty journal.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "fake_system.h"

// States print as kx names them.
inline void PrintTo(Life life, std::ostream* os) { *os << life_word(life); }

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
