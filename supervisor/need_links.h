// "A needs B": while a link exists B keeps running; when the last service
// that needs B ends, B gets SIGTERM unless it was started by hand.
//
// Every link sits on three intrusive lists: need_list (all links, newest
// first) and the chains of its two records (Service::needs of the needing
// service, Service::needed_by of the dependency). All three insert at the
// head and unlink in place, so each chain stays in need_list order; the
// status file and un_need then cost only the links of the records involved.
#pragma once

struct Service;

struct NeedLink {
    NeedLink* next_record;
    NeedLink** back_link;
    Service* service;        // the one that needs
    Service* dependency;     // the one that is needed
    NeedLink* next_need;     // next link of service->needs
    NeedLink** back_need;
    NeedLink* next_user;     // next link of dependency->needed_by
    NeedLink** back_user;
};

extern NeedLink* need_list;

// The need command: nothing unless name has a record; starts the
// dependency (launch_run) and records the pair once.
void add_need(const char* name, const char* dependency);

// s's run process has ended: drop the links in which s needs another
// service and stop dependencies that nothing needs any more.
void un_need(Service* s);
