#include "service_table.h"

#include <stdlib.h>
#include <string.h>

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
    auto* s = static_cast<Service*>(malloc(sizeof(Service) + length + 1));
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

Service* create_service(const char* name)
{
    Service* s = allocate_service(name);
    if (s)
        link_service(s);
    return s;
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

void destroy_service(Service* s)
{
    if (s->next_record)
        s->next_record->back_link = s->back_link;
    *s->back_link = s->next_record;
    free(s);
}
