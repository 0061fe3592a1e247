#include "follow.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "channel.h"
#include "command_rules.h"
#include "exit_codes.h"
#include "master_command.h"
#include "protocol/control_words.h"
#include "protocol/paths.h"
#include "protocol/state_line.h"
#include "status_reader.h"
#include "text.h"

namespace {

struct Targets {
    Target* list;
    size_t count;
    Target* begin() const { return list; }
    Target* end() const { return list + count; }
};

// A supervisor that publishes nothing for this long while lines of ours
// wait unread is stalled. One busy with a long batch publishes at least
// once a second (control_pass_budget_ms), however long the batch.
constexpr int64_t stall_ms = 3000;

// One write of command lines into the FIFO: when it went out, and when a
// picture first showed that the supervisor had read it (-1: not yet).
struct Write {
    int64_t sent_at;
    int64_t read_at;
};

// Everything one run of a command works with besides its targets.
struct Follower {
    StatusWatch watch;
    StatusPicture picture;
    Text outgoing;
    int fd = -1;
    // The run lock's holder when we began: the supervisor we speak to.
    pid_t supervisor = 0;
    // Each write ends with a mark line whose token is this prefix and the
    // write's number, so a picture listing it shows the write was read.
    bool marks = false;
    char token_prefix[40] = "";
    Write* writes = nullptr;
    uint64_t writes_sent = 0;
    uint64_t writes_read = 0;
    // When the last new picture came, and the renames counted then.
    int64_t picture_at = 0;
    uint64_t renames_seen = 0;
};

Moment moment_of(Follower& f, int64_t now)
{
    return Moment{f.picture, f.writes_read, now, f.outgoing, f.writes_sent};
}

void token_of(const Follower& f, uint64_t write, char* out, size_t size)
{
    snprintf(out, size, "%s%llu", f.token_prefix, static_cast<unsigned long long>(write));
}

// Unique among the clients of one supervisor: the pid and the moment.
void choose_token_prefix(Follower& f)
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    snprintf(f.token_prefix, sizeof f.token_prefix, "kx-%ld-%llx%lx-", static_cast<long>(getpid()),
             static_cast<unsigned long long>(ts.tv_sec), static_cast<long>(ts.tv_nsec));
}

bool all_done(const Targets& targets)
{
    for (const Target& t : targets)
        if (t.phase != Phase::done)
            return false;
    return true;
}

// Prints every report in the order of the names, on standard output when
// the outcome was reached; the worst status.
int report(const Targets& targets)
{
    int result = exit_done;
    for (Target& t : targets) {
        fputs(c_str(t.report), t.result == exit_done ? stdout : stderr);
        if (t.result > result)
            result = t.result;
        free_text(t.report);
        free_text(t.collectable.names);
    }
    free(targets.list);
    return result;
}

// Refuses names that the supervisor could not act on, before anything is
// sent: every problem is reported, the worst status returned.
int check_names(const Targets& targets, const StatusPicture& picture)
{
    int result = exit_done;
    Text refusals;
    for (const Target& t : targets)
        if (int code = t.rules->accept(t, picture, refusals); code > result)
            result = code;
    fputs(c_str(refusals), stderr);
    free_text(refusals);
    return result;
}

int not_running(const char* why)
{
    fprintf(stderr, "kx: kx.master is not running (%s: %s)\n", control_path, why);
    return exit_not_running;
}

int unreadable(const StatusPicture& picture)
{
    report_unreadable(picture);
    return exit_not_reached;
}

const char* fifo_problem(FifoOpen opened)
{
    switch (opened) {
    case FifoOpen::missing: return "no FIFO";
    case FifoOpen::not_fifo: return "not a FIFO";
    default: return "nobody reads the FIFO";
    }
}

// Sends what the rules queued, in one write (or a few, each of whole
// lines), the mark behind the last line; a mark alone when asked to.
bool flush(Follower& f, int64_t deadline, bool mark_alone = false)
{
    if (f.outgoing.size == 0 && !(mark_alone && f.marks))
        return true;
    uint64_t number = f.writes_sent + 1;
    if (f.marks) {
        char token[64], line[96];
        token_of(f, number, token, sizeof token);
        size_t n = format_control_line({ControlWord::mark, 0, token, nullptr}, line, sizeof line);
        append(f.outgoing, std::string_view(line, n));
    }
    bool ok = write_lines(f.fd, view(f.outgoing), deadline < 0 ? now_ms() + 5000 : deadline);
    f.outgoing.size = 0;
    if (!ok)
        return false;
    f.writes = static_cast<Write*>(reallocate_or_exit(f.writes, number * sizeof(Write)));
    f.writes[number - 1] = Write{now_ms(), -1};
    f.writes_sent = number;
    return true;
}

size_t marks_in(const StatusPicture& picture)
{
    size_t listed = 0;
    for (std::string_view token : picture.marks) {
        (void)token;
        ++listed;
    }
    return listed;
}

// Which writes the picture shows read: its marks list the token of the
// newest one read (marks of ours are read in the order written).
void note_writes_read(Follower& f, int64_t now)
{
    uint64_t read = f.writes_read;
    if (f.picture.from_state) {
        for (uint64_t n = f.writes_sent; n > read; --n) {
            char token[64];
            token_of(f, n, token, sizeof token);
            if (f.picture.marks.contains(token)) {
                read = n;
                break;
            }
        }
    }
    for (uint64_t n = f.writes_read + 1; n <= read; ++n)
        f.writes[n - 1].read_at = now;
    f.writes_read = read;
}

// True when the picture shows for certain that the supervisor has not read
// our write yet: its marks would be listed otherwise. A full list of marks
// may have pushed ours out, and none lasts for ever.
bool certainly_unread(const Follower& f, const Write& w, int64_t now)
{
    if (now - w.sent_at >= (mark_listed_seconds - 10) * 1000)
        return false;
    if (!f.picture.from_state)
        return true;   // no mark at all in the last two minutes
    return marks_in(f.picture) < marks_listed;
}

// A full list of marks without ours, in a picture that came after our last
// write: more than marks_listed marks of other clients may have pushed ours
// out. A mark of its own, written now, is read after everything we wrote,
// so seeing that one settles it.
bool mark_again(const Follower& f)
{
    return f.marks && f.writes_read < f.writes_sent && f.picture.from_state &&
           marks_in(f.picture) >= marks_listed &&
           f.picture_at > f.writes[f.writes_sent - 1].sent_at;
}

// When the target has run out of time; -1: never. The time given counts
// what the supervisor takes once it has read a line, not the time it
// spends on a long batch before it (while it publishes its progress): a
// line still unread is not timed out as long as new pictures keep coming.
int64_t deadline_of(const Target& t, const Follower& f, int64_t deadline, int64_t now)
{
    if (deadline < 0 || t.sent_in_write == 0 || t.sent_in_write > f.writes_sent)
        return deadline;
    const Write& w = f.writes[t.sent_in_write - 1];
    if (w.read_at >= 0)
        return deadline + (w.read_at - w.sent_at);
    if (certainly_unread(f, w, now) && f.picture_at > w.sent_at &&
        f.picture_at + stall_ms > deadline)
        return f.picture_at + stall_ms;
    return deadline;
}

// The earliest time a target asked to be looked at again or runs out of
// time; -1: none.
int64_t next_wake(const Targets& targets, const Follower& f, int64_t deadline, int64_t now)
{
    int64_t wake = -1;
    for (const Target& t : targets) {
        if (t.phase == Phase::done)
            continue;
        for (int64_t at : {t.look_again_at, deadline_of(t, f, deadline, now)})
            if (at >= 0 && (wake < 0 || at < wake))
                wake = at;
    }
    return wake;
}

enum class Supervisor { same, ended, replaced, unknown };

// The run lock's holder: its pid, 0 when nobody holds it, -1 when that
// cannot be told (the lock cannot be asked, or its holder lives in a pid
// namespace we cannot see).
pid_t run_lock_holder()
{
    bool held;
    pid_t pid = lock_holder(lock_path, held);
    return held && pid == 0 ? -1 : pid;
}

// The supervisor we sent to: still the one holding the run lock, gone, or
// replaced by a new one (which knows nothing of what we sent, and whose
// empty status file would make every service look down).
Supervisor check_supervisor(const Follower& f, bool lock_closed)
{
    pid_t holder = f.supervisor > 0 ? run_lock_holder() : -1;
    if (holder < 0) {
        // The lock cannot be asked: its close and the FIFO tell.
        if (lock_closed && !supervisor_running(control_path, lock_path))
            return Supervisor::ended;
        return Supervisor::unknown;
    }
    if (holder == 0)
        return Supervisor::ended;
    return holder == f.supervisor ? Supervisor::same : Supervisor::replaced;
}

int replaced(const Follower& f)
{
    fprintf(stderr,
            "kx: kx.master (pid %ld) ended while kx waited and another one (pid %ld) took its "
            "place; what became of the lines sent is unknown\n",
            static_cast<long>(f.supervisor), static_cast<long>(run_lock_holder()));
    return exit_not_running;
}

void time_out_due(const Targets& targets, const CommandRules& rules, Follower& f,
                  const WaitOptions& options, int64_t deadline, int64_t now)
{
    for (Target& t : targets) {
        if (t.phase == Phase::done)
            continue;
        int64_t due = deadline_of(t, f, deadline, now);
        if (due >= 0 && now >= due)
            rules.time_out(t, moment_of(f, now), static_cast<double>(options.timeout_ms) / 1000);
    }
}

bool any_due(const Targets& targets, const Follower& f, int64_t deadline, int64_t now)
{
    for (const Target& t : targets) {
        int64_t due = deadline_of(t, f, deadline, now);
        if (t.phase != Phase::done && due >= 0 && now >= due)
            return true;
    }
    return false;
}

// Sends and follows the lines of the targets; their reports are printed by
// the caller.
int send_and_follow(const Targets& targets, const CommandRules& rules, Follower& f,
                    const WaitOptions& options)
{
    start_watch(f.watch, status_path, lock_path);
    collect_events(f.watch);
    f.renames_seen = f.watch.renames;
    f.supervisor = run_lock_holder();
    FifoOpen opened = open_fifo(control_path, f.fd);
    int open_errno = errno;
    if (!read_picture(f.picture))
        return unreadable(f.picture);
    if (int refused = check_names(targets, f.picture); refused != exit_done)
        return refused;
    if (opened == FifoOpen::failed && rules.sends) {
        fprintf(stderr, "kx: %s: %s\n", control_path, strerror(open_errno));
        return exit_not_reached;
    }
    if (opened != FifoOpen::ok && rules.sends)
        return not_running(fifo_problem(opened));

    f.marks = rules.sends && options.wait;
    choose_token_prefix(f);
    f.picture_at = now_ms();
    int64_t deadline = options.timeout_ms > 0 ? f.picture_at + options.timeout_ms : -1;
    for (Target& t : targets)
        rules.begin(t, moment_of(f, now_ms()));
    if (!flush(f, deadline))
        return errno == EPIPE ? not_running("it went away") : exit_not_reached;
    if (!options.wait)
        return exit_done;
    // wait sends nothing: a user who may not write the FIFO can wait too.
    // A FIFO that had a reader when it was opened has lost it since.
    if (!all_done(targets) && !supervisor_running(control_path, lock_path))
        return not_running(opened == FifoOpen::ok ? "it went away" : fifo_problem(opened));

    while (!all_done(targets)) {
        uint64_t lock_closes = f.watch.lock_closes;
        wait_event(f.watch, next_wake(targets, f, deadline, now_ms()));
        int64_t now = now_ms();
        if (f.watch.renames != f.renames_seen) {
            f.renames_seen = f.watch.renames;
            f.picture_at = now;
        }
        if (!read_picture(f.picture))
            return unreadable(f.picture);
        // Read the picture first: one written by a successor is caught here.
        Supervisor who = check_supervisor(f, f.watch.lock_closes != lock_closes);
        if (who == Supervisor::replaced)
            return replaced(f);
        note_writes_read(f, now);
        for (Target& t : targets)
            if (t.phase != Phase::done)
                rules.follow(t, moment_of(f, now));
        if (who == Supervisor::ended && !all_done(targets))
            return not_running("it went away");
        if (!flush(f, deadline, mark_again(f)))
            return errno == EPIPE ? not_running("it went away") : exit_not_reached;
        if (any_due(targets, f, deadline, now)) {
            if (!supervisor_running(control_path, lock_path))
                return not_running("it went away");
            time_out_due(targets, rules, f, options, deadline, now);
        }
    }
    return exit_done;
}

// One target per name; one for need (the pair) and for gc (no name).
Targets make_targets(const CommandRules& rules, int signal, char* const* names, int count)
{
    bool single = rules.shape == ArgumentShape::nothing ||
                  rules.shape == ArgumentShape::name_and_dependency;
    size_t n = single ? 1 : static_cast<size_t>(count);
    Targets targets {static_cast<Target*>(reallocate_or_exit(nullptr, n * sizeof(Target))), n};
    for (size_t i = 0; i < n; ++i) {
        Target& t = targets.list[i];
        t = Target{};
        t.rules = &rules;
        t.signal = signal;
        if (rules.shape == ArgumentShape::nothing)
            t.name = rules.word;
        else
            t.name = names[i];
        if (rules.shape == ArgumentShape::name_and_dependency)
            t.dependency = names[1];
    }
    return targets;
}

}  // namespace

int carry_out(const CommandRules& rules, int signal, char* const* names, int count,
              const WaitOptions& options)
{
    Targets targets = make_targets(rules, signal, names, count);
    Follower f;
    int result = send_and_follow(targets, rules, f, options);
    if (f.fd >= 0)
        close(f.fd);
    if (f.watch.fd >= 0)
        close(f.watch.fd);
    free_picture(f.picture);
    free_text(f.outgoing);
    free(f.writes);
    int reported = report(targets);
    return result != exit_done ? result : reported;
}
