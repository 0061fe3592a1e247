#include "need_links.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "launcher.h"
#include "log_sink.h"
#include "service_table.h"
#include "system.h"

namespace {

// Survives NDEBUG on purpose: a broken count would otherwise send SIGTERM
// to the wrong services or none, silently.
#define KX_CHECK(expr)                                                         \
    do {                                                                       \
        if (!(expr))                                                           \
            check_failed(#expr, __FILE_NAME__, __LINE__, __func__);           \
    } while (0)

[[noreturn]] void check_failed(const char* expr, const char* file, int line,
                               const char* function)
{
    fprintf(stderr, "kx.master: %s:%d: %s: Assertion `%s' failed.\n", file, line,
            function, expr);
    abort();
}

bool linked(const Service* service, const Service* dependency)
{
    for (const NeedLink* l = service->needs; l; l = l->next_need)
        if (l->dependency == dependency)
            return true;
    return false;
}

void link_need(NeedLink* l)
{
    Service* s = l->service;
    l->next_need = s->needs;
    l->back_need = &s->needs;
    if (s->needs)
        s->needs->back_need = &l->next_need;
    s->needs = l;

    Service* d = l->dependency;
    l->next_user = d->needed_by;
    l->back_user = &d->needed_by;
    if (d->needed_by)
        d->needed_by->back_user = &l->next_user;
    d->needed_by = l;
}

void unlink_need(NeedLink* l)
{
    if (l->next_need)
        l->next_need->back_need = l->back_need;
    *l->back_need = l->next_need;
    if (l->next_user)
        l->next_user->back_user = l->back_user;
    *l->back_user = l->next_user;
}

}  // namespace

void add_need(const char* name, const char* dependency)
{
    Service* s = lookup_service(name);
    if (!s)
        return;
    Service* d = launch_run(dependency);
    if (!d || linked(s, d))
        return;
    auto* l = static_cast<NeedLink*>(allocate(sizeof(NeedLink)));
    if (!l) {
        log_failure(LOG_NOTICE, name);
        return;
    }
    l->service = s;
    l->dependency = d;
    link_need(l);
    ++d->needed;
}

void un_need(Service* s)
{
    NeedLink* next;
    for (NeedLink* l = s->needs; l; l = next) {
        next = l->next_need;
        Service* d = l->dependency;
        unlink_need(l);
        release(l);
        KX_CHECK(d->needed > 0);
        --d->needed;
        if (d->needed == 0 && !d->manual && !s->restart_requested)
            send_signal(d, SIGTERM);
    }
}
