#include "command_rules.h"

#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "err_tail.h"
#include "exit_codes.h"
#include "need_graph.h"
#include "protocol/control_words.h"
#include "service_check.h"
#include "service_state.h"
#include "signal_names.h"

namespace {

// A run process that ends within this time of being seen up counts as a
// failed start: a program that dies at once is the common mistake.
constexpr int64_t settle_ms = 500;
// Room for a message built from one name.
constexpr size_t max_line = PATH_MAX + 256;

// ---- what every command does with its target ----

void conclude(Target& t, int result, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The outcomes are printed together at the end, in the order of the names,
// whatever order they came in.
void conclude(Target& t, int result, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vappendf(t.report, format, args);
    va_end(args);
    append(t.report, "\n");
    t.result = result;
    t.phase = Phase::done;
}

// Queues one command line for the next write and notes which write that is.
void send(Target& t, const Moment& m, const ControlLine& line)
{
    char text[2 * max_line];
    size_t n = format_control_line(line, text, sizeof text);
    append(m.outgoing, std::string_view(text, n));
    t.sent_in_write = m.writes_sent + 1;
    t.phase = Phase::sent;
}

// True when the picture was written after the supervisor had read the
// target's last line (or when it sent nothing).
bool line_read(const Target& t, const Moment& m)
{
    return t.sent_in_write <= m.writes_read;
}

const StatusLine* record_of(const Target& t, const Moment& m)
{
    return find_record(m.picture, t.name);
}

void remember(Target& t, const StatusLine* r)
{
    t.before.pid = r ? r->pid : 0;
    t.before.started = r ? r->started : 0;
    t.before.ended = r && r->ended;
}

bool is_new_run(const Target& t, const StatusLine& r)
{
    return r.pid != t.before.pid || r.started != t.before.started;
}

void refuse(Text& refusals, int& result, int code, const char* name, const char* why)
{
    appendf(refusals, "kx: %s: %s\n", name, why);
    if (code > result)
        result = code;
}

// start, restart and need's dependency: what the supervisor would fail on.
void refuse_unstartable(Text& refusals, int& result, const char* name)
{
    char why[2 * max_line];
    if (ServiceCheck c = check_startable(name, why, sizeof why); c != ServiceCheck::ok)
        refuse(refusals, result, c == ServiceCheck::unknown ? exit_unknown : exit_usage, name, why);
}

int accept_startable(const Target& t, const StatusPicture&, Text& refusals)
{
    int result = exit_done;
    refuse_unstartable(refusals, result, t.name);
    return result;
}

// stop, signal and wait: a record, or at least a service directory.
int accept_known(const Target& t, const StatusPicture& picture, Text& refusals)
{
    int result = exit_done;
    if (!find_record(picture, t.name) && !service_exists(t.name))
        refuse(refusals, result, exit_unknown, t.name, "no such service");
    return result;
}

// ---- start and restart: a new run process that lasts the settle time ----

void send_start(Target& t, const Moment& m, ControlWord word, const StatusLine* r)
{
    remember(t, r);
    t.settling.err_size = err_file_size(t.name);
    send(t, m, {word, 0, t.name, nullptr});
}

void conclude_run_ended(Target& t, const StatusLine& r)
{
    char how[48];
    describe_end(r.wait_status, how, sizeof how);
    const char* when = t.settling.awaits_ready ? "before it was ready" : "right after start";
    if ((r.wait_status & 0x7f) == 0)
        conclude(t, exit_not_reached, "%s: exited with status %d %s", t.name,
                 (r.wait_status >> 8) & 0xff, when);
    else
        conclude(t, exit_not_reached, "%s: ended by %s %s", t.name, how, when);
    append_err_tail(t.report, t.name, t.settling.err_size);
}

// A run process of a service that declares readiness is up once it is
// ready, however long that takes (within the time given); until then its
// end is a failed start.
void await_ready(Target& t, const StatusLine& r)
{
    t.settling.pid = r.pid;
    t.settling.awaits_ready = true;
    if (is_ready(r))
        conclude(t, exit_done, "%s: up and ready (pid %d)", t.name, r.pid);
}

// A new run process is up: done once it has lasted the settle time.
void settle(Target& t, const StatusLine& r, const Moment& m)
{
    if (declares_ready(r)) {
        await_ready(t, r);
        return;
    }
    if (t.settling.pid != r.pid) {
        t.settling.pid = r.pid;
        t.settling.until = m.now_ms + settle_ms;
        t.look_again_at = t.settling.until;
    }
    if (m.now_ms >= t.settling.until)
        conclude(t, exit_done, "%s: up (pid %d)", t.name, r.pid);
}

// A run process that has not lasted the settle time yet is not up: it may
// still be one that dies at once.
void time_out_start(Target& t, const Moment&, double seconds)
{
    if (t.phase == Phase::waiting_for_stop)
        conclude(t, exit_not_reached, "%s: still stopping after %g s", t.name, seconds);
    else if (t.settling.awaits_ready)
        conclude(t, exit_not_reached, "%s: started but not ready after %g s (pid %d)", t.name,
                 seconds, t.settling.pid);
    else if (t.settling.pid)
        conclude(t, exit_not_reached, "%s: still starting after %g s (pid %d has not run %g s yet)",
                 t.name, seconds, t.settling.pid, static_cast<double>(settle_ms) / 1000);
    else
        conclude(t, exit_not_reached, "%s: not started after %g s (see kx.master's log)", t.name,
                 seconds);
}

// start: up in a run process newer than the one seen before, once it has
// lasted the settle time, however it came (this start, or a restart by
// someone else while this one waited), or in the one that was already
// running (now marked as started by hand). A start while the service stops
// would find the old process and do nothing: the stop has to complete
// first.
void begin_start(Target& t, const Moment& m)
{
    const StatusLine* r = record_of(t, m);
    if (r && life_seen(*r) == Life::stopping) {
        remember(t, r);
        t.settling.err_size = err_file_size(t.name);
        t.phase = Phase::waiting_for_stop;
        return;
    }
    send_start(t, m, ControlWord::start, r);
}

// Waiting for the stop seen before: once the old run has ended, start it;
// a newer run that is up already is the goal, and the line only marks it
// as started by hand.
void follow_start_after_stop(Target& t, const Moment& m, const StatusLine* r)
{
    if (!r || r->ended) {
        send_start(t, m, ControlWord::start, r);
    } else if (!r->sigterm_sent && is_new_run(t, *r)) {
        send(t, m, {ControlWord::start, 0, t.name, nullptr});
        settle(t, *r, m);
    }
}

void follow_start(Target& t, const Moment& m)
{
    const StatusLine* r = record_of(t, m);
    if (t.phase == Phase::waiting_for_stop) {
        follow_start_after_stop(t, m, r);
        return;
    }
    if (!r)
        return;
    if (r->ended) {
        if (is_new_run(t, *r))
            conclude_run_ended(t, *r);
        else if (line_read(t, m) && !t.before.ended)
            // The run seen before was on its way down when the line came
            // (a stop from elsewhere), so the line started nothing.
            send_start(t, m, ControlWord::start, r);
        return;   // otherwise the line has not been carried out yet
    }
    if (r->sigterm_sent) {
        // A stop reached the supervisor around our start: start again once
        // the old process is gone.
        remember(t, r);
        t.phase = Phase::waiting_for_stop;
        return;
    }
    if (!is_new_run(t, *r)) {
        if (r->manual && declares_ready(*r))
            await_ready(t, *r);
        else if (r->manual)
            conclude(t, exit_done, "%s: up (pid %d)", t.name, r->pid);
        return;
    }
    settle(t, *r, m);
}

// restart: a running service is restarted, one that is down started; done
// when a new run process has lasted the settle time.
void begin_restart(Target& t, const Moment& m)
{
    const StatusLine* r = record_of(t, m);
    bool running = r && !r->ended;
    send_start(t, m, running ? ControlWord::restart : ControlWord::start, r);
}

// The end of the run seen before is no outcome: only a newer run is.
void follow_restart(Target& t, const Moment& m)
{
    const StatusLine* r = record_of(t, m);
    if (!r)
        return;
    bool fresh = is_new_run(t, *r);
    if (r->ended) {
        if (fresh)
            conclude_run_ended(t, *r);
        else if (line_read(t, m) && !t.before.ended && !r->sigterm_sent)
            // It ended by itself before the restart reached it, which then
            // did nothing: a restart of a service that is down starts it.
            // (A restart that reached it sent SIGTERM and waits for its
            // finish program, if one runs, before it starts it again.)
            send_start(t, m, ControlWord::start, r);
        return;
    }
    if (r->sigterm_sent || !fresh)
        return;
    settle(t, *r, m);
}

// ---- stop: the run process has ended, and its finish process too ----

// A service kept running that waits to be started again, wanted by
// links only: nothing a stop can take away.
void conclude_restarted_for_them(Target& t, const StatusLine& r)
{
    conclude(t, exit_not_reached, "%s: not started by hand and needed by %.*s; it is restarted for them",
             t.name, static_cast<int>(r.needed_by.text.size()), r.needed_by.text.data());
}

void begin_stop(Target& t, const Moment& m)
{
    const StatusLine* r = record_of(t, m);
    Life life = r ? life_seen(*r) : Life::ended;
    if (life == Life::ended || life == Life::failed) {
        conclude(t, exit_done, "%s: down", t.name);
        return;
    }
    remember(t, r);
    if (life == Life::waiting && !r->manual) {
        conclude_restarted_for_them(t, *r);
    } else if (life == Life::finishing) {
        // Its run has ended; nothing to send, only its finish to wait for.
        t.only_finishing = true;
        t.phase = Phase::sent;
    } else if (r->manual) {
        send(t, m, {ControlWord::stop, 0, t.name, nullptr});
        // Kept only by a circle of links through itself: the stop alone
        // would leave it running for ever.
        if (kept_only_through_itself(m.picture, *r))
            send(t, m, {ControlWord::signal, SIGTERM, t.name, nullptr});
    } else if (r->sigterm_sent) {
        t.phase = Phase::sent;   // on its way down already
    } else if (r->needed_by.empty() || kept_only_through_itself(m.picture, *r)) {
        // Not started by hand (a dependency left over, or one that only a
        // circle through itself keeps): the supervisor's stop would ignore
        // it, a SIGTERM through it ends it the same way, and the services
        // of its circle follow as their links go.
        send(t, m, {ControlWord::signal, SIGTERM, t.name, nullptr});
    } else {
        conclude(t, exit_not_reached, "%s: not started by hand and needed by %.*s; left running",
                 t.name, static_cast<int>(r->needed_by.text.size()), r->needed_by.text.data());
    }
}

void follow_stop(Target& t, const Moment& m)
{
    const StatusLine* r = record_of(t, m);
    if (!r) {
        conclude(t, exit_done, "%s: down", t.name);
        return;
    }
    Life life = life_seen(*r);
    if (life == Life::finishing)
        return;   // down only once its finish program has ended too
    if (life == Life::waiting) {
        // Down for good once the stop has reached it.
        if (!r->manual && !r->needed_by.empty())
            conclude_restarted_for_them(t, *r);
        return;
    }
    bool down = life == Life::ended || life == Life::failed;
    if (down || is_new_run(t, *r)) {
        char how[48] = "stopped";
        if (down)
            describe_end(r->wait_status, how, sizeof how);
        if (t.only_finishing)
            conclude(t, exit_done, "%s: down", t.name);
        else
            conclude(t, exit_done, "%s: down (%s)", t.name, how);
        return;
    }
    if (!r->manual && !r->sigterm_sent && !r->needed_by.empty())
        conclude(t, exit_not_reached, "%s: still needed by %.*s; %s", t.name,
                 static_cast<int>(r->needed_by.text.size()), r->needed_by.text.data(),
                 stops_when_needers_end(m.picture, *r) ? "it stops when they end" : "left running");
}

void time_out_stop(Target& t, const Moment& m, double seconds)
{
    const StatusLine* r = record_of(t, m);
    if (r && life_seen(*r) == Life::finishing)
        conclude(t, exit_not_reached, "%s: still finishing after %g s (finish pid %d)", t.name,
                 seconds, r->finish_pid);
    else if (r && life_seen(*r) == Life::waiting)
        conclude(t, exit_not_reached, "%s: still waiting to be restarted after %g s", t.name,
                 seconds);
    else
        conclude(t, exit_not_reached, "%s: still running after %g s (pid %d)", t.name, seconds,
                 r ? r->pid : t.before.pid);
}

// ---- signal: the supervisor took the line, and the process is still the
// one it was sent to ----

void begin_signal(Target& t, const Moment& m)
{
    const StatusLine* r = record_of(t, m);
    if (!r || r->ended) {
        conclude(t, exit_not_reached, "%s: not running", t.name);
        return;
    }
    remember(t, r);
    send(t, m, {ControlWord::signal, t.signal, t.name, nullptr});
}

// Sent: a picture written after the supervisor read the line shows the
// process it was meant for, not yet ended and replaced, so the supervisor
// signalled that process.
void follow_signal(Target& t, const Moment& m)
{
    if (!line_read(t, m))
        return;
    const StatusLine* r = record_of(t, m);
    const char* name = signal_name(t.signal);
    char sig[24];
    if (name)
        snprintf(sig, sizeof sig, "SIG%s", name);
    else
        snprintf(sig, sizeof sig, "signal %d", t.signal);
    if (r && r->pid == t.before.pid && (t.signal != SIGTERM || r->sigterm_sent || r->ended))
        conclude(t, exit_done, "%s: sent %s to pid %d", t.name, sig, t.before.pid);
    else if (!r || r->pid != t.before.pid)
        conclude(t, exit_not_reached, "%s: pid %d ended before %s reached it", t.name,
                 t.before.pid, sig);
}

// signal and gc: the supervisor's pass after the line never came.
void time_out_not_carried_out(Target& t, const Moment&, double seconds)
{
    conclude(t, exit_not_reached, "%s: not carried out after %g s", t.name, seconds);
}

// ---- need: the link shows in the status file ----

constexpr char not_known[] = "not known to kx.master (start it first)";

// A service directory without a record yet may be one whose start the
// supervisor has not published: the run script of a service that was just
// started asks for its needs at once. Its line goes, and the picture that
// lists the mark behind it says whether the supervisor knew it.
//
// A link that closes a circle is refused: the services of a circle keep
// each other, and none of them would ever stop by itself.
int accept_need(const Target& t, const StatusPicture& picture, Text& refusals)
{
    int result = exit_done;
    if (!find_record(picture, t.name) && !service_exists(t.name))
        refuse(refusals, result, exit_unknown, t.name, not_known);
    refuse_unstartable(refusals, result, t.dependency);
    Text chain;
    if (closes_circle(picture, t.name, t.dependency, chain)) {
        char why[2 * max_line];
        snprintf(why, sizeof why,
                 "needing %s would close a circle (%s): services in a circle never stop",
                 t.dependency, c_str(chain));
        refuse(refusals, result, exit_usage, t.name, why);
    }
    free_text(chain);
    return result;
}

void begin_need(Target& t, const Moment& m)
{
    send(t, m, {ControlWord::need, 0, t.name, t.dependency});
    if (!record_of(t, m)) {
        snprintf(t.mark, sizeof t.mark, "kx.need.%d.%lld", static_cast<int>(getpid()),
                 static_cast<long long>(m.now_ms));
        send(t, m, {ControlWord::mark, 0, t.mark, nullptr});
    }
}

// Done when the link shows and the dependency is ready: a dependency that
// declares readiness may take a while (or come back after a restart of its
// own); one that is down for good will not be.
void follow_need(Target& t, const Moment& m)
{
    const StatusLine* r = record_of(t, m);
    if (!r && t.mark[0] && m.picture.marks.contains(t.mark)) {
        conclude(t, exit_unknown, "kx: %s: %s", t.name, not_known);
        return;
    }
    if (!r || !r->needs.contains(t.dependency))
        return;
    const StatusLine* d = find_record(m.picture, t.dependency);
    if (d && declares_ready(*d) && !is_ready(*d)) {
        Life life = life_seen(*d);
        if (life == Life::ended || life == Life::failed)
            conclude(t, exit_not_reached, "%s: needs %s, but %s is %s", t.name, t.dependency,
                     t.dependency, life_word(life));
        return;
    }
    conclude(t, exit_done, "%s: needs %s", t.name, t.dependency);
}

void time_out_need(Target& t, const Moment& m, double seconds)
{
    const StatusLine* r = record_of(t, m);
    if (r && r->needs.contains(t.dependency))
        conclude(t, exit_not_reached, "%s: needs %s, but %s is not ready after %g s", t.name,
                 t.dependency, t.dependency, seconds);
    else
        conclude(t, exit_not_reached, "%s: no link to %s after %g s (see kx.master's log)", t.name,
                 t.dependency, seconds);
}

// ---- gc: the status file was rewritten without the records it could take ----

int accept_anything(const Target&, const StatusPicture&, Text&)
{
    return exit_done;
}

void begin_gc(Target& t, const Moment& m)
{
    for (size_t i = 0; i < m.picture.count; ++i) {
        const StatusLine& r = m.picture.records[i];
        // A record waiting to be restarted goes with the links it kept.
        bool kept_links = life_seen(r) == Life::waiting;
        if (r.ended && r.needed_by.empty() && (r.needs.empty() || kept_links)) {
            append(t.collectable.names, r.name);
            append(t.collectable.names, std::string_view("", 1));
            ++t.collectable.count;
        }
    }
    send(t, m, {ControlWord::gc, 0, nullptr, nullptr});
}

void follow_gc(Target& t, const Moment& m)
{
    if (!line_read(t, m))
        return;
    const Text& names = t.collectable.names;
    for (const char* name = c_str(names); name < names.data + names.size; name += strlen(name) + 1)
        if (find_record(m.picture, name))
            return;
    conclude(t, exit_done, "gc: %d record%s collected", t.collectable.count,
             t.collectable.count == 1 ? "" : "s");
}

// ---- wait up, wait down: every name in that state; nothing is sent ----

void begin_wait(Target& t, const Moment& m)
{
    t.phase = Phase::sent;
    t.rules->follow(t, m);
}

void follow_wait_up(Target& t, const Moment& m)
{
    const StatusLine* r = record_of(t, m);
    if (r && life_seen(*r) == Life::running)
        conclude(t, exit_done, "%s: up", t.name);
}

// Down is the run process ended; a finish process may still run.
void follow_wait_down(Target& t, const Moment& m)
{
    const StatusLine* r = record_of(t, m);
    if (!r || r->ended)
        conclude(t, exit_done, "%s: down", t.name);
}

void time_out_wait(Target& t, const Moment& m, double seconds)
{
    const StatusLine* r = record_of(t, m);
    conclude(t, exit_not_reached, "%s: still %s after %g s", t.name,
             r ? life_word(life_seen(*r)) : "down", seconds);
}

// Ready is up and, for a service that declares readiness, reported.
void follow_wait_ready(Target& t, const Moment& m)
{
    const StatusLine* r = record_of(t, m);
    if (r && is_ready(*r))
        conclude(t, exit_done, "%s: ready", t.name);
}

void time_out_wait_ready(Target& t, const Moment& m, double seconds)
{
    const StatusLine* r = record_of(t, m);
    if (r && life_seen(*r) == Life::running)
        conclude(t, exit_not_reached, "%s: up but not ready after %g s", t.name, seconds);
    else
        time_out_wait(t, m, seconds);
}

}  // namespace

const CommandRules command_table[] = {
    {"start", nullptr, ArgumentShape::names, true,
     accept_startable, begin_start, follow_start, time_out_start},
    {"stop", nullptr, ArgumentShape::names, true,
     accept_known, begin_stop, follow_stop, time_out_stop},
    {"restart", nullptr, ArgumentShape::names, true,
     accept_startable, begin_restart, follow_restart, time_out_start},
    {"signal", nullptr, ArgumentShape::signal_and_names, true,
     accept_known, begin_signal, follow_signal, time_out_not_carried_out},
    {"need", nullptr, ArgumentShape::name_and_dependency, true,
     accept_need, begin_need, follow_need, time_out_need},
    {"gc", nullptr, ArgumentShape::nothing, true,
     accept_anything, begin_gc, follow_gc, time_out_not_carried_out},
    {"wait", "up", ArgumentShape::state_and_names, false,
     accept_known, begin_wait, follow_wait_up, time_out_wait},
    {"wait", "down", ArgumentShape::state_and_names, false,
     accept_known, begin_wait, follow_wait_down, time_out_wait},
    {"wait", "ready", ArgumentShape::state_and_names, false,
     accept_known, begin_wait, follow_wait_ready, time_out_wait_ready},
};

const size_t command_count = sizeof command_table / sizeof command_table[0];

const CommandRules* find_command(const char* word, const char* state)
{
    for (const CommandRules& c : command_table)
        if (strcmp(c.word, word) == 0 && (!c.state || (state && strcmp(c.state, state) == 0)))
            return &c;
    return nullptr;
}
