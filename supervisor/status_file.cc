#include "status_file.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "need_links.h"
#include "protocol/paths.h"
#include "marks.h"
#include "protocol/items.h"
#include "protocol/state_line.h"
#include "protocol/status_line.h"
#include "published_file.h"
#include "service_logger.h"
#include "service_table.h"
#include "system.h"

namespace {

// The names a need chain lists, in chain order (newest link first), for
// the writer of the status line.
template <NeedLink* NeedLink::*next, Service* NeedLink::*named>
struct ChainNames {
    const NeedLink* first;

    struct iterator {
        const NeedLink* link;
        std::string_view operator*() const { return (link->*named)->dir_name; }
        iterator& operator++()
        {
            link = link->*next;
            return *this;
        }
        bool operator!=(const iterator& other) const { return link != other.link; }
    };
    iterator begin() const { return {first}; }
    iterator end() const { return {nullptr}; }
};

using NeedsNames = ChainNames<&NeedLink::next_need, &NeedLink::dependency>;
using NeededByNames = ChainNames<&NeedLink::next_user, &NeedLink::service>;

StatusLine line_of(const Service* s)
{
    StatusLine line;
    line.name = s->dir_name;
    line.pid = s->pid;
    line.started = s->start_time;
    line.ended = !run_alive(s->life);
    line.wait_status = s->exit_status;
    line.reaped = s->exit_time;
    line.manual = s->manual;
    line.sigterm_sent = s->sigterm_sent;
    line.sigterm_time = s->sigterm_time;
    line.finish_pid = s->finish_pid;
    return line;
}

// The record's items in the state file, for the features its service
// directory uses; the sink is an ItemWriter, or a count of the items.
// Every feature that publishes something of a record adds it here.
template <class Sink>
void put_items(const Service* s, Sink& out)
{
    if (s->respawn) {
        out.put(item_respawn);
        if (s->life == Life::waiting)
            out.put(item_restart_at, static_cast<long long>(s->restart_at));
        if (s->life == Life::failed)
            out.put(item_failed);
        if (s->quick_deaths > 0)
            out.put(item_deaths, s->quick_deaths);
        if (s->restarts > 0)
            out.put(item_restarts, s->restarts);
    }
    if (s->notify_fd > 0) {
        out.put(item_notify);
        if (s->ready)
            out.put(item_ready);
    }
    if (logged(s)) {
        if (s->logger_pid > 0)
            out.put(item_logger, s->logger_pid);
        else
            out.put(item_logger_down);
    }
    if (s->adopted && run_alive(s->life))
        out.put(item_adopted);
}

struct ItemCount {
    int items = 0;
    void put(std::string_view) { ++items; }
    void put(std::string_view, long long) { ++items; }
};

bool publishes_items(const Service* s)
{
    ItemCount count;
    put_items(s, count);
    return count.items > 0;
}

uint64_t passes = 0;
// Whether a state file of ours may be in place: at start-up one may be left
// from an earlier supervisor, and it must not outlive its truth.
bool state_published = true;

void save_state(time_t now)
{
    if (!state_in_use(now)) {
        if (state_published && unlink(state_path) < 0 && errno != ENOENT)
            perror(state_path);
        state_published = false;
        return;
    }
    static char buffer[BUFSIZ];
    FILE* out = open_picture(state_temp_path, buffer, sizeof buffer);
    if (!out) {
        perror(state_temp_path);
        return;
    }
    write_state(out, passes);
    publish_picture(out, state_temp_path, state_path);
    state_published = true;
}

}  // namespace

bool state_in_use(time_t now)
{
    bool in_use = prune_marks(now);
    for (const Service* s = service_list; s && !in_use; s = s->next_record)
        in_use = publishes_items(s);
    return in_use;
}

void write_state(FILE* out, uint64_t pass)
{
    put_state_header(out, pass, MarkTokens{});
    for (const Service* s = service_list; s; s = s->next_record) {
        put_status_fields(out, line_of(s), NeedsNames{s->needs}, NeededByNames{s->needed_by});
        fputc(':', out);
        ItemWriter items{out};
        put_items(s, items);
        fputc('\n', out);
    }
}

PublishedCount published_count() { return {passes, state_published}; }

void resume_published_count(PublishedCount count)
{
    passes = count.passes;
    state_published = count.state_published;
}

void write_status(FILE* out)
{
    for (const Service* s = service_list; s; s = s->next_record)
        put_status_line(out, line_of(s), NeedsNames{s->needs}, NeededByNames{s->needed_by});
}

void save_status()
{
    ++passes;
    // The state first: a reader woken by the status file's rename then
    // finds the state of the same pass already in place.
    save_state(current_time());
    static char buffer[BUFSIZ];
    FILE* out = open_picture(status_temp_path, buffer, sizeof buffer);
    if (!out) {
        perror(status_temp_path);
        return;
    }
    write_status(out);
    publish_picture(out, status_temp_path, status_path);
}
