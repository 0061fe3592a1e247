/*
 * Drives the real command and exit code by service name.
 */
#include "fakes.h"

#include <vector>

#include "control.h"
#include "exit_handling.h"

void SupervisorWorld::command(const std::string& line)
{
    // The parser gets a writable, terminated copy, so the caller's string stays intact.
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    execute_command_line(buffer.data());
}

void SupervisorWorld::end(const std::string& name, int status)
{
    Service* s = lookup_service(name.c_str());
    ASSERT_NE(s, nullptr) << name;
    ASSERT_TRUE(run_alive(s->life)) << name;
    reap_child(s->pid, status);
}

Service& SupervisorWorld::record(const std::string& name)
{
    Service* s = lookup_service(name.c_str());
    if (!s)
        ADD_FAILURE() << "no record for " << name;
    // Keeps the returned reference valid after a failed lookup, letting the test carry on.
    static Service none{};
    return s ? *s : none;
}
