#include "fakes.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include <errno.h>

#include "control.h"
#include "exit_handling.h"
#include "log_sink.h"
#include "need_links.h"
#include "system.h"

namespace fake {

std::vector<std::string> journal;
std::set<std::string> cannot_start;
std::set<std::string> has_finish;
pid_t next_pid = 1000;
time_t now = 5000;
std::string failing_spawn;
int kill_error = 0;
long allocations_left = -1;

std::vector<std::string> actions()
{
    std::vector<std::string> out;
    for (const auto& e : journal)
        if (!e.ends_with('\n'))
            out.push_back(e);
    return out;
}

std::vector<std::string> log_lines()
{
    std::vector<std::string> out;
    for (const auto& e : journal)
        if (e.ends_with('\n'))
            out.push_back(e);
    return out;
}

void reset_world()
{
    for (Service* s = service_list; s; s = s->next_record) {
        while (NeedLink* l = s->needs) {
            s->needs = l->next_need;
            free(l);
        }
    }
    for (Service* s = service_list; s; s = s->next_record)
        s->needed_by = nullptr;
    while (service_list)
        destroy_service(service_list);
    journal.clear();
    cannot_start.clear();
    has_finish.clear();
    next_pid = 1000;
    now = 5000;
    failing_spawn.clear();
    kill_error = 0;
    allocations_left = -1;
    discard_partial_line();
}

Service* new_record(const char* name)
{
    Service* s = allocate_service(name);
    if (s)
        link_service(s);
    return s;
}

}  // namespace fake

void SupervisorWorld::command(const std::string& line)
{
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    run_command(buffer.data());
}

void SupervisorWorld::end(const std::string& name, int status)
{
    Service* s = lookup_service(name.c_str());
    ASSERT_NE(s, nullptr) << name;
    ASSERT_FALSE(s->exited) << name;
    reap_child(s->pid, status);
}

Service& SupervisorWorld::record(const std::string& name)
{
    Service* s = lookup_service(name.c_str());
    if (!s)
        ADD_FAILURE() << "no record for " << name;
    static Service none{};
    return s ? *s : none;
}

// ---- the seam: system calls ----

pid_t spawn_program(const char* name, const char* program)
{
    if (fake::failing_spawn == program) {
        errno = EAGAIN;
        return -1;
    }
    fake::journal.push_back((std::string(program) == "run" ? "start " : "finish ") +
                            std::string(name));
    return fake::next_pid++;
}

int send_kill(pid_t pid, int number)
{
    if (fake::kill_error) {
        errno = fake::kill_error;
        return -1;
    }
    Service* s = service_by_pid(pid);
    fake::journal.push_back("signal " + std::string(s ? s->dir_name : "?") + " " +
                            std::to_string(number));
    return 0;
}

time_t current_time() { return fake::now; }

// Every name is a service directory with an executable run, except the
// names in cannot_start; finish is executable for the names in has_finish.
int file_status(const char* path, struct stat* st)
{
    if (fake::cannot_start.contains(path)) {
        errno = ENOENT;
        return -1;
    }
    *st = {};
    st->st_mode = S_IFDIR | 0755;
    return 0;
}

int check_access(const char* path, int)
{
    std::string_view p(path);
    if (p.ends_with("/run"))
        return 0;
    p.remove_suffix(std::min(p.size(), sizeof "/finish" - 1));
    if (std::string_view(path).ends_with("/finish") && fake::has_finish.contains(std::string(p)))
        return 0;
    errno = ENOENT;
    return -1;
}

void* allocate(size_t size)
{
    if (fake::allocations_left == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    if (fake::allocations_left > 0)
        --fake::allocations_left;
    return malloc(size);
}

void release(void* block) { free(block); }

// ---- the seam: log sink ----

void log_line(int, const char* format, ...)
{
    char text[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fake::journal.emplace_back(text);
}

void log_failure(int priority, const char* subject)
{
    log_line(priority, "%s: %s\n", subject, strerror(errno));
}
