// "A needs B": while a link exists B is wanted (want.h), and when the last
// service that needs B ends, B gets SIGTERM unless something else wants it.
//
// Every link sits on the chains of its two records: Service::needs of the
// needing service and Service::needed_by of the dependency. Both insert at
// the head and unlink in place, so each chain runs from the newest link to
// the oldest (the order of the status file), and the status file and
// un_need only ever walk the links of the records involved.
#pragma once

#include "intrusive_list.h"

struct Service;

struct NeedLink {
    Service* service;        // the one that needs
    Service* dependency;     // the one that is needed
    NeedLink* next_need;     // next link of service->needs
    NeedLink** back_need;
    NeedLink* next_user;     // next link of dependency->needed_by
    NeedLink** back_user;
};

using NeedChain = IntrusiveList<NeedLink, &NeedLink::next_need, &NeedLink::back_need>;
using UserChain = IntrusiveList<NeedLink, &NeedLink::next_user, &NeedLink::back_user>;

// The need command: nothing unless name has a record; starts the
// dependency (launch_run) and records the pair once.
void add_need(const char* name, const char* dependency);

// s's run process has ended: drop the links in which s needs another
// service, releasing each dependency.
void un_need(Service* s);
