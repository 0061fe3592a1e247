#include "service_table.h"

#include <string.h>

#include "system.h"

Service* service_list = nullptr;

Service* lookup_service(const char* name)
{
    for (Service* s = service_list; s; s = s->next_record)
        if (strcmp(s->dir_name, name) == 0)
            return s;
    return nullptr;
}

Service* service_by_pid(pid_t pid)
{
    for (Service* s = service_list; s; s = s->next_record)
        if (!s->exited && s->pid == pid)
            return s;
    return nullptr;
}

Service* service_by_finish_pid(pid_t pid)
{
    for (Service* s = service_list; s; s = s->next_record)
        if (s->finish_pid == pid)
            return s;
    return nullptr;
}

Service* allocate_service(const char* name)
{
    size_t length = strlen(name);
    auto* s = static_cast<Service*>(allocate(sizeof(Service) + length + 1));
    if (!s)
        return nullptr;
    memset(s, 0, sizeof(Service));
    memcpy(s->dir_name, name, length + 1);
    return s;
}

void link_service(Service* s)
{
    s->next_record = service_list;
    s->back_link = &service_list;
    if (service_list)
        service_list->back_link = &s->next_record;
    service_list = s;
}

Life life_of(const Service* s)
{
    if (!s->exited)
        return s->stopping ? Life::stopping : Life::running;
    return s->finish_pid > 0 ? Life::finishing : Life::ended;
}

bool applies(const Service* s, Event event)
{
    return life_table[static_cast<int>(life_of(s))][static_cast<int>(event)] != Step::ignored;
}

void record_start(Service* s, pid_t pid, time_t when)
{
    s->exited = false;
    s->exit_status = 0;
    s->exit_time = 0;
    s->stopping = false;
    s->stop_time = 0;
    s->pid = pid;
    s->start_time = when;
}

void record_sigterm(Service* s, time_t when)
{
    s->stopping = true;
    s->stop_time = when;
}

void record_run_exit(Service* s, int status, time_t when)
{
    s->exited = true;
    s->exit_time = when;
    s->exit_status = status;
}

void record_finish_start(Service* s, pid_t pid) { s->finish_pid = pid; }

void record_finish_exit(Service* s) { s->finish_pid = 0; }

void request_restart(Service* s) { s->restart_requested = true; }

bool take_restart_request(Service* s)
{
    bool requested = s->restart_requested;
    s->restart_requested = false;
    return requested;
}

void destroy_service(Service* s)
{
    if (s->next_record)
        s->next_record->back_link = s->back_link;
    *s->back_link = s->next_record;
    release(s);
}
