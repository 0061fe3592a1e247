#include "commands.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel.h"
#include "exit_codes.h"
#include "names.h"
#include "protocol/paths.h"
#include "service_check.h"
#include "signal_names.h"
#include "status_reader.h"
#include "text.h"

namespace {

// A run process that ends within this time of being seen up counts as a
// failed start: a program that dies at once is the common mistake.
constexpr int64_t settle_ms = 500;
// Lines of the .err file shown after a failed start.
constexpr size_t err_lines_shown = 5;
// Room for a path or a message built from one name.
constexpr size_t max_line = PATH_MAX + 256;

enum class Phase { pending, waiting_for_stop, sent, done };

// One line to send and follow; zero-filled at first.
struct Target {
    const char* name;
    const char* dependency;        // need only
    Phase phase;
    int32_t old_pid;               // the run process before the line was sent
    int64_t old_start;
    int32_t seen_pid;              // a new run process seen up, settling
    int64_t settle_until;
    uint64_t pass_mark;            // status renames seen when the line went out
    off_t err_size;                // size of the .err file before the start
    Text collectable;              // gc: names collectable before, each ended by NUL
    int collectable_count;
    Text report;                   // what to print when all are done
    int result;
};

Command command;
int signal_to_send;
StatusWatch watch;
Text outgoing;

void conclude(Target& t, int result, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The outcomes are printed together at the end, in the order of the names,
// whatever order they came in: on standard output when reached.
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

void err_path(char* out, size_t size, const char* name)
{
    snprintf(out, size, "%s/%s.err", log_dir, name);
}

off_t file_size(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_size : 0;
}

// The last lines the service wrote to its .err file since the start.
void add_err_tail(Target& t)
{
    char path[max_line];
    err_path(path, sizeof path, t.name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    off_t size = file_size(path);
    off_t from = t.err_size > size ? 0 : t.err_size;
    if (size - from > 4096)
        from = size - 4096;
    char text[4096];
    ssize_t got = 0;
    if (lseek(fd, from, SEEK_SET) == from)
        got = read(fd, text, sizeof text);
    close(fd);
    std::string_view rest(text, got > 0 ? static_cast<size_t>(got) : 0);
    std::string_view lines[err_lines_shown];
    size_t count = 0;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        size_t end = nl == std::string_view::npos ? rest.size() : nl;
        if (end > 0) {
            if (count == err_lines_shown) {
                for (size_t i = 1; i < count; ++i)
                    lines[i - 1] = lines[i];
                --count;
            }
            lines[count++] = std::string_view(rest.data(), end);
        }
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    for (size_t i = 0; i < count; ++i)
        appendf(t.report, "  %s.err: %.*s\n", t.name, static_cast<int>(lines[i].size()),
                lines[i].data());
}

void send_line(Target& t, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Queues one command line for the next write and notes when it went out.
void send_line(Target& t, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vappendf(outgoing, format, args);
    va_end(args);
    t.pass_mark = watch.renames;
    t.phase = Phase::sent;
}

void remember(Target& t, const StatusRecord* r)
{
    t.old_pid = r ? r->pid : 0;
    t.old_start = r ? r->start_time : 0;
}

bool is_new_run(const Target& t, const StatusRecord& r)
{
    return r.pid != t.old_pid || r.start_time != t.old_start;
}

void send_start(Target& t, const StatusRecord* r, const char* word)
{
    remember(t, r);
    char path[max_line];
    err_path(path, sizeof path, t.name);
    t.err_size = file_size(path);
    send_line(t, "%s %s\n", word, t.name);
}

// start and restart: the service is up in a run process that has lasted
// the settle time (start also accepts one that was already running).
void first_start(Target& t, const StatusRecord* r)
{
    bool running = r && !r->exited;
    if (command == Command::start && running && r->stopping) {
        // A start now would find the old process and do nothing; the
        // stop has to complete first.
        remember(t, r);
        t.phase = Phase::waiting_for_stop;
        return;
    }
    send_start(t, r, command == Command::restart && running ? "restart" : "start");
    if (command == Command::restart && !running)
        t.old_pid = -1;   // any run process counts as the new one
}

void step_start(Target& t, const StatusRecord* r, int64_t now)
{
    if (t.phase == Phase::waiting_for_stop) {
        if (!r || r->exited)
            send_start(t, r, "start");
        return;
    }
    if (!r)
        return;
    bool fresh = t.old_pid < 0 || is_new_run(t, *r);
    if (r->exited) {
        if (!fresh)
            return;   // the line has not been carried out yet
        char how[48];
        describe_end(r->exit_status, how, sizeof how);
        if ((r->exit_status & 0x7f) == 0)
            conclude(t, exit_not_reached, "%s: exited with status %d right after start",
                     t.name, (r->exit_status >> 8) & 0xff);
        else
            conclude(t, exit_not_reached, "%s: ended by %s right after start", t.name, how);
        add_err_tail(t);
        return;
    }
    if (r->stopping) {
        // A stop reached the supervisor around our start: start again
        // once the old process is gone.
        if (command == Command::start) {
            remember(t, r);
            t.phase = Phase::waiting_for_stop;
        }
        return;
    }
    if (!fresh) {
        if (command == Command::start && r->manual)
            conclude(t, exit_done, "%s: up (pid %d)", t.name, r->pid);
        return;
    }
    if (t.seen_pid != r->pid) {
        t.seen_pid = r->pid;
        t.settle_until = now + settle_ms;
    }
    if (now >= t.settle_until)
        conclude(t, exit_done, "%s: up (pid %d)", t.name, r->pid);
}

void first_stop(Target& t, const StatusRecord* r)
{
    if (!r || r->exited) {
        conclude(t, exit_done, "%s: down", t.name);
        return;
    }
    remember(t, r);
    if (r->manual) {
        send_line(t, "stop %s\n", t.name);
    } else if (r->stopping) {
        t.phase = Phase::sent;   // on its way down already
    } else if (r->needed_by.empty()) {
        // Not started by hand (a dependency left over): the supervisor's
        // stop would ignore it, a SIGTERM through it ends it the same way.
        send_line(t, "signal %d %s\n", SIGTERM, t.name);
    } else {
        conclude(t, exit_not_reached, "%s: not started by hand and needed by %.*s; left running",
                 t.name, static_cast<int>(r->needed_by.size()), r->needed_by.data());
    }
}

void step_stop(Target& t, const StatusRecord* r)
{
    if (!r) {
        conclude(t, exit_done, "%s: down", t.name);
        return;
    }
    if (r->exited || is_new_run(t, *r)) {
        char how[48] = "stopped";
        if (r->exited)
            describe_end(r->exit_status, how, sizeof how);
        conclude(t, exit_done, "%s: down (%s)", t.name, how);
        return;
    }
    if (!r->manual && !r->stopping && !r->needed_by.empty())
        conclude(t, exit_not_reached, "%s: still needed by %.*s; it stops when they end",
                 t.name, static_cast<int>(r->needed_by.size()), r->needed_by.data());
}

void first_signal(Target& t, const StatusRecord* r)
{
    if (!r || r->exited) {
        conclude(t, exit_not_reached, "%s: not running", t.name);
        return;
    }
    remember(t, r);
    send_line(t, "signal %d %s\n", signal_to_send, t.name);
}

void step_signal(Target& t, const StatusRecord* r)
{
    if (watch.renames <= t.pass_mark)
        return;
    const char* name = signal_name(signal_to_send);
    char sig[24];
    if (name)
        snprintf(sig, sizeof sig, "SIG%s", name);
    else
        snprintf(sig, sizeof sig, "signal %d", signal_to_send);
    if (r && r->pid == t.old_pid && (signal_to_send != SIGTERM || r->stopping || r->exited))
        conclude(t, exit_done, "%s: sent %s to pid %d", t.name, sig, t.old_pid);
    else if (!r || r->pid != t.old_pid)
        conclude(t, exit_not_reached, "%s: pid %d ended before %s reached it", t.name,
                 t.old_pid, sig);
}

void step_need(Target& t, const StatusRecord* r)
{
    if (r && list_has(r->needs, t.dependency))
        conclude(t, exit_done, "%s: needs %s", t.name, t.dependency);
}

void first_gc(Target& t, const StatusPicture& picture)
{
    for (size_t i = 0; i < picture.count; ++i) {
        const StatusRecord& r = picture.records[i];
        if (r.exited && r.needed_by.empty() && r.needs.empty()) {
            append(t.collectable, r.name);
            append(t.collectable, std::string_view("", 1));
            ++t.collectable_count;
        }
    }
    send_line(t, "gc\n");
}

void step_gc(Target& t, const StatusPicture& picture)
{
    if (watch.renames <= t.pass_mark)
        return;
    for (const char* name = c_str(t.collectable); name < t.collectable.data + t.collectable.size;
         name += strlen(name) + 1)
        if (find_record(picture, name))
            return;
    conclude(t, exit_done, "gc: %d record%s collected", t.collectable_count,
             t.collectable_count == 1 ? "" : "s");
}

bool wanted_state(const StatusRecord* r)
{
    if (command == Command::wait_up)
        return r && state_of(*r) == ServiceState::up;
    return !r || r->exited;
}

void step_wait(Target& t, const StatusRecord* r)
{
    if (wanted_state(r))
        conclude(t, exit_done, "%s: %s", t.name, command == Command::wait_up ? "up" : "down");
}

void first_step(Target& t, const StatusPicture& picture)
{
    const StatusRecord* r = find_record(picture, t.name);
    switch (command) {
    case Command::start:
    case Command::restart: first_start(t, r); break;
    case Command::stop: first_stop(t, r); break;
    case Command::signal: first_signal(t, r); break;
    case Command::need: send_line(t, "need %s %s\n", t.name, t.dependency); break;
    case Command::gc: first_gc(t, picture); break;
    case Command::wait_up:
    case Command::wait_down: t.phase = Phase::sent; step_wait(t, r); break;
    }
}

void step(Target& t, const StatusPicture& picture, int64_t now)
{
    const StatusRecord* r = find_record(picture, t.name);
    switch (command) {
    case Command::start:
    case Command::restart: step_start(t, r, now); break;
    case Command::stop: step_stop(t, r); break;
    case Command::signal: step_signal(t, r); break;
    case Command::need: step_need(t, r); break;
    case Command::gc: step_gc(t, picture); break;
    case Command::wait_up:
    case Command::wait_down: step_wait(t, r); break;
    }
}

void time_out(Target& t, double seconds, const StatusPicture& picture)
{
    const StatusRecord* r = find_record(picture, t.name);
    const char* name = t.name;
    switch (command) {
    case Command::start:
    case Command::restart:
        if (t.phase == Phase::waiting_for_stop)
            conclude(t, exit_not_reached, "%s: still stopping after %g s", name, seconds);
        else if (t.seen_pid)
            conclude(t, exit_done, "%s: up (pid %d)", name, t.seen_pid);
        else
            conclude(t, exit_not_reached, "%s: not started after %g s (see kx.master's log)",
                     name, seconds);
        break;
    case Command::stop:
        conclude(t, exit_not_reached, "%s: still running after %g s (pid %d)", name, seconds,
                 r ? r->pid : t.old_pid);
        break;
    case Command::wait_up:
    case Command::wait_down:
        conclude(t, exit_not_reached, "%s: still %s after %g s", name,
                 r ? state_word(state_of(*r)) : "down", seconds);
        break;
    case Command::need:
        conclude(t, exit_not_reached, "%s: no link to %s after %g s (see kx.master's log)", name,
                 t.dependency, seconds);
        break;
    case Command::signal:
    case Command::gc:
        conclude(t, exit_not_reached, "%s: not carried out after %g s", t.name, seconds);
        break;
    }
}

struct Targets {
    Target* list;
    size_t count;
    Target* begin() const { return list; }
    Target* end() const { return list + count; }
};

bool all_done(const Targets& targets)
{
    for (const Target& t : targets)
        if (t.phase != Phase::done)
            return false;
    return true;
}

// Prints every report in the order of the names; the worst status.
int report(const Targets& targets)
{
    int result = exit_done;
    for (Target& t : targets) {
        fputs(c_str(t.report), t.result == exit_done ? stdout : stderr);
        if (t.result > result)
            result = t.result;
        release(t.report);
        release(t.collectable);
    }
    free(targets.list);
    return result;
}

// Refuses names that the supervisor could not act on, before anything is
// sent: every problem is reported, the worst status returned.
int check_names(const Targets& targets, const StatusPicture& picture)
{
    int result = exit_done;
    auto refuse = [&](int code, const char* name, const char* why) {
        fprintf(stderr, "kx: %s: %s\n", name, why);
        if (code > result)
            result = code;
    };
    for (const Target& t : targets) {
        char why[2 * max_line];
        const StatusRecord* r = find_record(picture, t.name);
        switch (command) {
        case Command::start:
        case Command::restart:
            if (ServiceCheck c = check_startable(t.name, why, sizeof why); c != ServiceCheck::ok)
                refuse(c == ServiceCheck::unknown ? exit_unknown : exit_usage, t.name, why);
            break;
        case Command::need:
            if (!r)
                refuse(exit_unknown, t.name, "not known to kx.master (start it first)");
            if (ServiceCheck c = check_startable(t.dependency, why, sizeof why); c != ServiceCheck::ok)
                refuse(c == ServiceCheck::unknown ? exit_unknown : exit_usage, t.dependency, why);
            break;
        case Command::stop:
        case Command::signal:
        case Command::wait_up:
        case Command::wait_down:
            if (!r && !service_exists(t.name))
                refuse(exit_unknown, t.name, "no such service");
            break;
        case Command::gc: break;
        }
    }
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

bool flush(int fd, int64_t deadline)
{
    if (outgoing.size == 0)
        return true;
    bool ok = write_lines(fd, view(outgoing), deadline < 0 ? now_ms() + 5000 : deadline);
    outgoing.size = 0;
    return ok;
}

// Sends and follows the lines of the targets; their reports are printed
// by the caller.
int send_and_follow(const Targets& targets, StatusPicture& picture, int& fd,
                    const WaitOptions& options)
{
    if (!start_watch(watch, status_path, lock_path)) {
        fprintf(stderr, "kx: cannot watch %s: %s\n", status_path, strerror(errno));
        return exit_not_reached;
    }
    collect_events(watch);
    bool sends = command != Command::wait_up && command != Command::wait_down;
    FifoOpen opened = open_fifo(control_path, fd);
    int open_errno = errno;
    read_status(status_path, picture);
    if (int refused = check_names(targets, picture); refused != exit_done)
        return refused;
    if (opened == FifoOpen::failed && sends) {
        fprintf(stderr, "kx: %s: %s\n", control_path, strerror(open_errno));
        return exit_not_reached;
    }
    if (opened != FifoOpen::ok && sends)
        return not_running(fifo_problem(opened));

    int64_t deadline = options.timeout_ms > 0 ? now_ms() + options.timeout_ms : -1;
    for (Target& t : targets)
        first_step(t, picture);
    if (!flush(fd, deadline))
        return errno == EPIPE ? not_running("it went away") : exit_not_reached;
    if (!options.wait)
        return exit_done;
    // wait sends nothing: a user who may not write the FIFO can wait too.
    // A FIFO that had a reader when it was opened has lost it since.
    if (!all_done(targets) && !supervisor_running(control_path, lock_path))
        return not_running(opened == FifoOpen::ok ? "it went away" : fifo_problem(opened));

    while (!all_done(targets)) {
        int64_t wake = deadline;
        for (const Target& t : targets)
            if (t.phase != Phase::done && t.seen_pid && (wake < 0 || t.settle_until < wake))
                wake = t.settle_until;
        uint64_t lock_closes = watch.lock_closes;
        wait_event(watch, wake);
        // The run lock is closed when the supervisor ends (or when a second
        // one that was refused gives it up).
        bool gone = watch.lock_closes != lock_closes && !lock_held(lock_path);
        read_status(status_path, picture);
        int64_t now = now_ms();
        for (Target& t : targets)
            if (t.phase != Phase::done)
                step(t, picture, now);
        if (gone && !all_done(targets))
            return not_running("it went away");
        if (!flush(fd, deadline))
            return errno == EPIPE ? not_running("it went away") : exit_not_reached;
        if (deadline >= 0 && now >= deadline && !all_done(targets)) {
            if (!supervisor_running(control_path, lock_path))
                return not_running("it went away");
            for (Target& t : targets)
                if (t.phase != Phase::done)
                    time_out(t, static_cast<double>(options.timeout_ms) / 1000, picture);
        }
    }
    return exit_done;
}

}  // namespace

int run_command(Command which, int signal, char* const* names, int count,
                const WaitOptions& options)
{
    command = which;
    signal_to_send = signal;
    size_t n = command == Command::gc || command == Command::need ? 1 : static_cast<size_t>(count);
    Targets targets {static_cast<Target*>(allocate(nullptr, n * sizeof(Target))), n};
    for (Target& t : targets)
        t = Target{};
    if (command == Command::gc) {
        targets.list[0].name = "gc";
    } else if (command == Command::need) {
        targets.list[0].name = names[0];
        targets.list[0].dependency = names[1];
    } else {
        for (size_t i = 0; i < n; ++i)
            targets.list[i].name = names[i];
    }
    StatusPicture picture;
    int fd = -1;
    int result = send_and_follow(targets, picture, fd, options);
    if (fd >= 0)
        close(fd);
    if (watch.fd >= 0)
        close(watch.fd);
    release(picture);
    release(outgoing);
    int reported = report(targets);
    return result != exit_done ? result : reported;
}
