#include "adoption.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "life.h"
#include "log_sink.h"
#include "protocol/items.h"
#include "protocol/paths.h"
#include "protocol/state_line.h"
#include "protocol/status_line.h"
#include "record_restore.h"
#include "service_table.h"
#include "settings.h"
#include "system.h"

namespace {

// The picture's records, one line at a time: the state file's after its
// header, or the status file's.
struct PictureLines {
    std::string_view rest;
    bool state = false;

    explicit PictureLines(std::string_view text) : rest(text)
    {
        size_t nl = rest.find('\n');
        StateHeader header;
        if (nl != std::string_view::npos && parse_state_header(rest.substr(0, nl), header)) {
            state = true;
            rest.remove_prefix(nl + 1);
        }
    }

    // The next well-formed record line; others are skipped.
    bool next(StatusLine& line)
    {
        for (;;) {
            size_t nl = rest.find('\n');
            if (nl == std::string_view::npos)
                return false;
            std::string_view text = rest.substr(0, nl);
            rest.remove_prefix(nl + 1);
            if (state ? parse_state_line(text, line) : parse_status_line(text, line))
                return true;
        }
    }
};

struct Adoption {
    RestoredRecord* records = nullptr;
    StatusLine* lines = nullptr;   // the picture's line of each, for its links
    size_t count = 0;
};

long find_adopted(const Adoption& a, std::string_view name)
{
    for (size_t i = 0; i < a.count; ++i)
        if (name == a.records[i].record->dir_name)
            return static_cast<long>(i);
    return -1;
}

// Names without their terminating NUL in the picture: copied out.
Service* record_for(std::string_view name)
{
    char copy[4096];
    if (name.size() >= sizeof copy)
        return nullptr;
    for (unsigned char c : name)
        if (c < 0x21 || c > 0x7e)
            return nullptr;
    memcpy(copy, name.data(), name.size());
    copy[name.size()] = '\0';
    return allocate_service(copy);
}

// A count the picture lists for the record (deaths=N), 0 without one.
int item_count(const StatusLine& line, std::string_view key)
{
    StateItem item;
    if (!line.items.find(key, item) || item.value.empty() || item.value.size() > 9)
        return 0;
    int n = 0;
    for (char c : item.value) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

// What its directory asks for now, as a start would read it: kept running,
// it is started again once the adopted process has ended, its back-off
// going on from the counts the picture lists; reporting readiness, it is
// taken as ready, since the pipe it would report through died with the
// earlier supervisor. Files that cannot be read leave a plain record.
void take_directory_settings(Service* s, const StatusLine& line)
{
    StartSettings settings;
    if (!read_settings(s->dir_name, settings))
        return;
    s->respawn = settings.respawn;
    s->limits = settings.limits;
    s->notify_fd = settings.notify_fd;
    if (s->respawn) {
        s->quick_deaths = item_count(line, item_deaths);
        s->restarts = item_count(line, item_restarts);
    }
    // Its run counts from its own start, for the quick deaths.
    time_t ran = current_time() - static_cast<time_t>(line.started);
    s->run_started_ms = monotonic_ms() - (ran > 0 ? static_cast<int64_t>(ran) * 1000 : 0);
    if (s->notify_fd > 0) {
        if (!line.items.has(item_ready))
            log_line(LOG_NOTICE, "%s: adopted before it reported readiness; taken as ready\n",
                     s->dir_name);
        s->ready = true;
    }
}

bool add_adopted(Adoption& a, const StatusLine& line, const ProcessFacts& facts, pid_t self)
{
    Service* s = record_for(line.name);
    auto* records = static_cast<RestoredRecord*>(allocate_block((a.count + 1) * sizeof(RestoredRecord)));
    auto* lines = static_cast<StatusLine*>(allocate_block((a.count + 1) * sizeof(StatusLine)));
    if (!s || !records || !lines) {
        log_line(LOG_NOTICE, "%.*s: cannot adopt pid %d: %s\n", static_cast<int>(line.name.size()),
                 line.name.data(), static_cast<int>(line.pid), strerror(ENOMEM));
        free_block(s);
        free_block(records);
        free_block(lines);
        return false;
    }
    s->life = line.sigterm_sent ? Life::stopping : Life::running;
    s->pid = line.pid;
    s->start_time = static_cast<time_t>(line.started);
    s->sigterm_sent = line.sigterm_sent;
    s->sigterm_time = static_cast<time_t>(line.sigterm_time);
    s->adopted = facts.parent != self;
    s->start_ticks = facts.start_ticks;
    for (size_t i = 0; i < a.count; ++i) {
        records[i] = a.records[i];
        lines[i] = a.lines[i];
    }
    records[a.count] = RestoredRecord{};
    records[a.count].record = s;
    records[a.count].manual = line.manual;
    lines[a.count] = line;
    free_block(a.records);
    free_block(a.lines);
    a.records = records;
    a.lines = lines;
    ++a.count;
    log_line(LOG_INFO, "%s: adopted pid %d\n", s->dir_name, static_cast<int>(s->pid));
    take_directory_settings(s, line);
    return true;
}

// The links between adopted records, in the picture's order; a link to a
// service that was not adopted goes.
bool index_names(const Adoption& a, const NameList& names, IndexList& list)
{
    for (std::string_view name : names) {
        long at = find_adopted(a, name);
        if (at >= 0 && !append_index(list, static_cast<uint32_t>(at)))
            return false;
    }
    return true;
}

bool index_links(Adoption& a)
{
    for (size_t i = 0; i < a.count; ++i)
        if (!index_names(a, a.lines[i].needs, a.records[i].needs) ||
            !index_names(a, a.lines[i].needed_by, a.records[i].needed_by))
            return false;
    return true;
}

void consider(Adoption& a, const StatusLine& line, const ProcView& proc, pid_t self)
{
    if (line.ended || line.pid <= 0 || find_adopted(a, line.name) >= 0)
        return;
    char name[4096];
    snprintf(name, sizeof name, "%.*s", static_cast<int>(line.name.size()), line.name.data());
    ProcessFacts facts;
    switch (identify_leftover(proc, line.pid, line.started, name, facts)) {
    case Leftover::gone: return;
    case Leftover::other:
        log_line(LOG_NOTICE, "%s: pid %d is not its process any more; not adopted\n", name,
                 static_cast<int>(line.pid));
        return;
    case Leftover::same: add_adopted(a, line, facts, self); return;
    }
}

bool ended_while_watched(const Service* s)
{
    return s->adopted && run_alive(s->life) && !still_running(s->pid, s->start_ticks);
}

}  // namespace

void adopt_from_picture(std::string_view picture, const ProcView& proc, pid_t self)
{
    Adoption a;
    PictureLines lines(picture);
    StatusLine line;
    while (lines.next(line))
        consider(a, line, proc, self);
    // Links that cannot be made (no room, a picture whose two sides of a
    // link disagree) go; the records stay.
    if (!index_links(a) || !restore_records(a.records, a.count)) {
        free_restored(a.records, a.count, false);
        restore_records(a.records, a.count);
    }
    free_restored(a.records, a.count, false);
    free_block(a.records);
    free_block(a.lines);
}

void adopt_leftovers(const ProcView& proc, pid_t self)
{
    const char* path = state_path;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        path = status_path;
        fd = open(path, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return;
    char* text = nullptr;
    size_t size = 0, room = 0;
    for (;;) {
        if (size == room) {
            room = room ? 2 * room : 16384;
            char* grown = static_cast<char*>(realloc(text, room));
            if (!grown)
                break;
            text = grown;
        }
        ssize_t got = read(fd, text + size, room - size);
        if (got <= 0)
            break;
        size += static_cast<size_t>(got);
    }
    close(fd);
    if (text)
        adopt_from_picture({text, size}, proc, self);
    free(text);
}

int adopted_watch_limit()
{
    for (const Service* s = service_list; s; s = s->next_record)
        if (s->adopted && run_alive(s->life))
            return adopted_check_interval;
    return 0;
}

bool adopted_ended()
{
    for (const Service* s = service_list; s; s = s->next_record)
        if (ended_while_watched(s))
            return true;
    return false;
}

void reap_adopted()
{
    for (Service* s = service_list; s; s = s->next_record)
        if (ended_while_watched(s)) {
            log_line(LOG_NOTICE, "%s: adopted process %d ended (status unknown)\n", s->dir_name,
                     static_cast<int>(s->pid));
            apply_event(s, Event::run_exit, unknown_wait_status);
        }
}
