#include "follow.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "channel.h"
#include "command_rules.h"
#include "exit_codes.h"
#include "protocol/paths.h"
#include "status_reader.h"
#include "text.h"

namespace {

struct Targets {
    Target* list;
    size_t count;
    Target* begin() const { return list; }
    Target* end() const { return list + count; }
};

// Everything one run of a command works with besides its targets.
struct Follower {
    StatusWatch watch;
    StatusPicture picture;
    Text outgoing;
    int fd = -1;
};

Moment moment_of(Follower& f, int64_t now)
{
    return Moment{f.picture, f.watch.renames, now, f.outgoing};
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

const char* fifo_problem(FifoOpen opened)
{
    switch (opened) {
    case FifoOpen::missing: return "no FIFO";
    case FifoOpen::not_fifo: return "not a FIFO";
    default: return "nobody reads the FIFO";
    }
}

bool flush(Follower& f, int64_t deadline)
{
    if (f.outgoing.size == 0)
        return true;
    bool ok = write_lines(f.fd, view(f.outgoing), deadline < 0 ? now_ms() + 5000 : deadline);
    f.outgoing.size = 0;
    return ok;
}

// The earliest time a target asked to be looked at again, or the deadline.
int64_t next_wake(const Targets& targets, int64_t deadline)
{
    int64_t wake = deadline;
    for (const Target& t : targets)
        if (t.phase != Phase::done && t.look_again_at >= 0 && (wake < 0 || t.look_again_at < wake))
            wake = t.look_again_at;
    return wake;
}

// Sends and follows the lines of the targets; their reports are printed by
// the caller.
int send_and_follow(const Targets& targets, const CommandRules& rules, Follower& f,
                    const WaitOptions& options)
{
    if (!start_watch(f.watch, status_path, lock_path)) {
        fprintf(stderr, "kx: cannot watch %s: %s\n", status_path, strerror(errno));
        return exit_not_reached;
    }
    collect_events(f.watch);
    FifoOpen opened = open_fifo(control_path, f.fd);
    int open_errno = errno;
    read_picture(f.picture);
    if (int refused = check_names(targets, f.picture); refused != exit_done)
        return refused;
    if (opened == FifoOpen::failed && rules.sends) {
        fprintf(stderr, "kx: %s: %s\n", control_path, strerror(open_errno));
        return exit_not_reached;
    }
    if (opened != FifoOpen::ok && rules.sends)
        return not_running(fifo_problem(opened));

    int64_t deadline = options.timeout_ms > 0 ? now_ms() + options.timeout_ms : -1;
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
        wait_event(f.watch, next_wake(targets, deadline));
        // The run lock is closed when the supervisor ends (or when a second
        // one that was refused gives it up).
        bool gone = f.watch.lock_closes != lock_closes && !lock_held(lock_path);
        read_picture(f.picture);
        int64_t now = now_ms();
        for (Target& t : targets)
            if (t.phase != Phase::done)
                rules.follow(t, moment_of(f, now));
        if (gone && !all_done(targets))
            return not_running("it went away");
        if (!flush(f, deadline))
            return errno == EPIPE ? not_running("it went away") : exit_not_reached;
        if (deadline >= 0 && now >= deadline && !all_done(targets)) {
            if (!supervisor_running(control_path, lock_path))
                return not_running("it went away");
            for (Target& t : targets)
                if (t.phase != Phase::done)
                    rules.time_out(t, moment_of(f, now),
                                   static_cast<double>(options.timeout_ms) / 1000);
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
    int reported = report(targets);
    return result != exit_done ? result : reported;
}
