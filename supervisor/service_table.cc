/*
 * Keeps the records on one intrusive list and finds them by name or by process id. A record from
 * allocate_service is seen by no lookup until link_service puts it on the list.
 */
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
        if (run_alive(s->life) && !s->adopted && s->pid == pid)
            return s;
    return nullptr;
}

// A pid of 0 would match a record with no finish process, so callers pass a real one.
Service* service_by_finish_pid(pid_t pid)
{
    for (Service* s = service_list; s; s = s->next_record)
        if (s->finish_pid == pid)
            return s;
    return nullptr;
}

Service* service_by_logger_pid(pid_t pid)
{
    for (Service* s = service_list; s; s = s->next_record)
        if (s->logger_pid == pid)
            return s;
    return nullptr;
}

Service* allocate_service(const char* name)
{
    size_t length = strlen(name);
    auto* s = static_cast<Service*>(allocate_block(sizeof(Service) + length + 1));
    if (!s)
        return nullptr;
    memset(s, 0, sizeof(Service));
    s->life = Life::ended;
    // Zero is a valid descriptor, so the cleared fields need -1 to mean none; logged() tests for
    // exactly that.
    s->ready_pipe = -1;
    s->log_read_fd = -1;
    s->log_write_fd = -1;
    memcpy(s->dir_name, name, length + 1);
    return s;
}

void link_service(Service* s)
{
    ServiceList::push_front(service_list, s);
}

void destroy_service(Service* s)
{
    ServiceList::unlink(s);
    free_block(s);
}
