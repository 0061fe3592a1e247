#include "fakes.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <errno.h>

#include "control.h"
#include "exit_handling.h"
#include "launcher.h"
#include "log_sink.h"
#include "need_links.h"

namespace fake {

std::vector<std::string> journal;
std::set<std::string> cannot_start;
std::set<std::string> has_finish;
pid_t next_pid = 1000;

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

// ---- the seam: launcher ----

Service* launch_run(const char* name)
{
    Service* s = lookup_service(name);
    if (s && !applies(s, Event::start))
        return s;
    if (fake::cannot_start.contains(name))
        return nullptr;
    if (!s)
        s = fake::new_record(name);
    record_start(s, fake::next_pid++, 5000);
    fake::journal.push_back(std::string("start ") + name);
    return s;
}

bool launch_finish(Service* s)
{
    if (!fake::has_finish.contains(s->dir_name))
        return false;
    record_finish_start(s, fake::next_pid++);
    fake::journal.push_back(std::string("finish ") + s->dir_name);
    return true;
}

void send_signal(Service* s, int signal)
{
    if (!applies(s, signal == SIGTERM ? Event::sigterm : Event::signal) || s->pid <= 0)
        return;
    fake::journal.push_back(std::string("signal ") + s->dir_name + " " + std::to_string(signal));
    if (signal == SIGTERM)
        record_sigterm(s, 6000);
}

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
