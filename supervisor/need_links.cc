/*
 * Makes and drops the links between a service and its dependencies, pairing every link added or
 * removed with a call to the want rule.
 */
#include "need_links.h"

#include "launcher.h"
#include "log_sink.h"
#include "service_table.h"
#include "system.h"
#include "want.h"

namespace {

bool linked(const Service* service, const Service* dependency)
{
    for (const NeedLink* l = service->needs; l; l = l->next_need)
        if (l->dependency == dependency)
            return true;
    return false;
}

}  // namespace

void add_need(const char* name, const char* dependency)
{
    Service* s = lookup_service(name);
    if (!s)
        return;
    Service* d = launch_run(dependency);
    // Repeating a need still calls launch_run but makes no second link, so want_by_link runs once
    // per pair.
    if (!d || linked(s, d))
        return;
    auto* l = static_cast<NeedLink*>(allocate_block(sizeof(NeedLink)));
    if (!l) {
        log_failure(LOG_NOTICE, name);
        return;
    }
    l->service = s;
    l->dependency = d;
    NeedChain::push_front(s->needs, l);
    UserChain::push_front(d->needed_by, l);
    want_by_link(d);
}

void un_need(Service* s)
{
    NeedLink* next;
    for (NeedLink* l = s->needs; l; l = next) {
        // Everything needed from the link is read before free_block, and d is released only once
        // both chains have let the link go.
        next = l->next_need;
        Service* d = l->dependency;
        NeedChain::unlink(l);
        UserChain::unlink(l);
        free_block(l);
        unwant_by_link(d, s->restart_requested);
    }
}
