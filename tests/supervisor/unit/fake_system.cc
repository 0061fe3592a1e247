/*
 * Replaces the supervisor's system calls with in-memory versions steered by the globals in
 * namespace fake. A test sets those globals and runs supervisor code, which calls the functions
 * below; process, signal and log-pipe calls leave an entry in the journal, and an injected failure
 * sets errno and leaves none. Log lines reach the same journal through a custom stdio stream, so
 * their order against the actions can be checked. State carries over between cases, so reset_world
 * has to run before each one; it also connects the log sink to the journal.
 */
#include "fake_system.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "control.h"
#include "log_sink.h"
#include "marks.h"
#include "need_links.h"
#include "service_logger.h"
#include "system.h"

namespace fake {

std::vector<std::string> journal;
std::set<std::string> cannot_start;
std::set<std::string> has_finish;
std::set<std::string> has_logger;
std::set<std::string> logs_stderr;
bool (*has_logger_rule)(std::string_view name) = nullptr;
pid_t next_pid = 1000;
time_t now = 5000;
int64_t now_ms = 1000000;
int64_t spawn_ms = 0;
std::map<std::string, std::string> service_files;
std::map<int, FakePipe> ready_pipes;
bool pipes_fail = false;

// The wall clock takes only the whole seconds of each call: advance(1500) adds 1500 to now_ms and
// 1 to now, while two calls of advance(500) add 1000 to now_ms and leave now alone.
void advance(int64_t ms)
{
    now_ms += ms;
    now += static_cast<time_t>(ms / 1000);
}
int next_fd = 10;
int pipe_error = 0;
// Descriptors of fake readiness pipes: each pipe takes two numbers from here.
int next_ready_fd = 100;
std::string failing_spawn;
int kill_error = 0;
long allocations_left = -1;
std::map<pid_t, uint64_t> foreign_processes;

namespace {


// What the log sink writes, cut into lines for the journal.
std::string unfinished_line;

// A write may carry part of a line or several lines. After "a\nb" the journal has "a\n" and "b"
// waits for its newline. Returning the full size tells stdio that nothing is left to write.
ssize_t write_to_journal(void*, const char* data, size_t size)
{
    unfinished_line.append(data, size);
    for (size_t nl; (nl = unfinished_line.find('\n')) != std::string::npos;) {
        journal.push_back(unfinished_line.substr(0, nl + 1));
        unfinished_line.erase(0, nl + 1);
    }
    return static_cast<ssize_t>(size);
}

// Unbuffered, like standard error: each line is in the journal before
// log_line returns, so it keeps its place among the actions.
FILE* journal_stream()
{
    // Made once and kept for the whole test program, so repeated resets reuse one stream.
    static FILE* stream = [] {
        cookie_io_functions_t io {};
        io.write = write_to_journal;
        FILE* f = fopencookie(nullptr, "w", io);
        if (f)
            setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }();
    return stream;
}

}  // namespace

// The trailing newline is the only thing that tells a log line from an action, so an action entry
// must not end in one.
std::vector<std::string> actions()
{
    std::vector<std::string> out;
    for (const auto& e : journal)
        if (!e.ends_with('\n'))
            out.push_back(e);
    return out;
}

std::vector<std::string> log_lines()
{
    std::vector<std::string> out;
    for (const auto& e : journal)
        if (e.ends_with('\n'))
            out.push_back(e);
    return out;
}

// Links go first, then records, then settings. The journal is emptied after the records are
// destroyed, so entries made by that teardown do not reach the next case.
void reset_world()
{
    // Walking only the needs chains reaches each link once; freeing along needed_by as well would
    // free it twice.
    for (Service* s = service_list; s; s = s->next_record) {
        while (NeedLink* l = s->needs) {
            s->needs = l->next_need;
            free(l);
        }
    }
    // These heads still point at links freed above, so they are cleared before destroy_service
    // sees the records.
    for (Service* s = service_list; s; s = s->next_record)
        s->needed_by = nullptr;
    while (service_list)
        destroy_service(service_list);
    log_to_stream(journal_stream());
    journal.clear();
    unfinished_line.clear();
    cannot_start.clear();
    has_finish.clear();
    has_logger.clear();
    logs_stderr.clear();
    has_logger_rule = nullptr;
    next_pid = 1000;
    now = 5000;
    now_ms = 1000000;
    spawn_ms = 0;
    service_files.clear();
    ready_pipes.clear();
    next_ready_fd = 100;
    next_fd = 10;
    pipe_error = 0;
    forget_leaving_loggers();
    pipes_fail = false;
    failing_spawn.clear();
    kill_error = 0;
    allocations_left = -1;
    foreign_processes.clear();
    discard_partial_line();
    restore_unexecuted_input({});
    take_upgrade_request();
    forget_marks();
}

// Returns null when the record cannot be allocated, for instance with allocations_left at 0.
Service* new_record(const char* name)
{
    Service* s = allocate_service(name);
    if (s)
        link_service(s);
    return s;
}

}  // namespace fake

// ---- the seam: system calls ----

pid_t spawn_program(const char* name, const char* program, const ChildExtras& extras)
{
    if (fake::failing_spawn == program) {
        errno = EAGAIN;
        return -1;
    }
    // Any program other than "run" is journalled as a finish. With both pipes an entry reads
    // "start web fd=5 >pipe 11 2>&1".
    std::string entry = (std::string(program) == "run" ? "start " : "finish ") + std::string(name);
    if (extras.ready_pipe >= 0)
        entry += " fd=" + std::to_string(extras.notify_fd);
    if (extras.output.pipe >= 0)
        entry += " >pipe " + std::to_string(extras.output.pipe) + (extras.output.with_err ? " 2>&1" : "");
    fake::journal.push_back(entry);
    // Only the monotonic clock moves here; the wall clock stays, unlike in advance().
    fake::now_ms += fake::spawn_ms;
    return fake::next_pid++;
}

// Draws from the same pid counter as spawn_program: when the logger is spawned first it gets 1000
// and the run 1001.
pid_t spawn_logger(const char* name, int read_fd)
{
    if (fake::failing_spawn == "logger") {
        errno = EAGAIN;
        return -1;
    }
    fake::journal.push_back("logger " + std::string(name) + " <pipe " + std::to_string(read_fd));
    return fake::next_pid++;
}

bool open_log_pipe(int (&fds)[2])
{
    if (fake::pipe_error) {
        errno = fake::pipe_error;
        return false;
    }
    // The first pipe after a reset is 10 and 11, journalled as "pipe 10 11".
    fds[0] = fake::next_fd++;
    fds[1] = fake::next_fd++;
    fake::journal.push_back("pipe " + std::to_string(fds[0]) + " " + std::to_string(fds[1]));
    return true;
}

// A readiness pipe's end (numbered from 100) goes quietly: its tests look
// at what is left open. A log pipe's (from 10) is journalled.
void close_descriptor(int fd)
{
    // The number alone decides the kind, so log pipe numbers must stay below 100. Erasing a
    // readiness write end does nothing, since only read ends are keys.
    if (fd >= 100)
        fake::ready_pipes.erase(fd);
    else
        fake::journal.push_back("close " + std::to_string(fd));
}

int64_t monotonic_ms() { return fake::now_ms; }

int send_kill(pid_t pid, int number)
{
    if (fake::kill_error) {
        errno = fake::kill_error;
        return -1;
    }
    // By pid among the live runs, adopted ones included.
    Service* s = service_list;
    // A pid that belongs to no live run, such as a finish program's, leaves s null and is
    // journalled under "?".
    while (s && !(run_alive(s->life) && s->pid == pid))
        s = s->next_record;
    fake::journal.push_back("signal " + std::string(s ? s->dir_name : "?") + " " +
                            std::to_string(number));
    return 0;
}

time_t current_time() { return fake::now; }


// Every name is a service directory with an executable run, except the
// names in cannot_start; finish is executable for the names in has_finish.
int file_status(const char* path, struct stat* st)
{
    // The whole path is compared, so an entry matches only when the caller passes exactly that
    // name.
    if (fake::cannot_start.contains(path)) {
        errno = ENOENT;
        return -1;
    }
    *st = {};
    st->st_mode = S_IFDIR | 0755;
    return 0;
}

namespace {

// The service's name in "NAME/log/FILE", if path is one.
bool log_file_of(std::string_view path, std::string_view file, std::string& name)
{
    std::string tail = "/log/" + std::string(file);
    if (!path.ends_with(tail))
        return false;
    name = path.substr(0, path.size() - tail.size());
    return true;
}

}  // namespace

// The requested access mode is ignored; only the path decides.
int check_access(const char* path, int)
{
    std::string_view p(path);
    std::string name;
    // Must come before the plain "/run" test below, because "web/log/run" ends in "/run" too and
    // every service would then appear to have a logger.
    if (log_file_of(p, "run", name) || log_file_of(p, "stderr", name)) {
        bool present = p.ends_with("/run")
                           ? fake::has_logger.contains(name) || (fake::has_logger_rule && fake::has_logger_rule(name))
                           : fake::logs_stderr.contains(name);
        if (present)
            return 0;
        errno = ENOENT;
        return -1;
    }
    if (p.ends_with("/run"))
        return 0;
    // Cuts seven characters, turning "web/finish" into "web"; min keeps the cut within shorter
    // paths. The suffix is then tested on the full path, as p has already lost it.
    p.remove_suffix(std::min(p.size(), sizeof "/finish" - 1));
    if (std::string_view(path).ends_with("/finish") && fake::has_finish.contains(std::string(p)))
        return 0;
    errno = ENOENT;
    return -1;
}

void* allocate_block(size_t size)
{
    // Zero fails and stays zero, a positive count runs down to it, and a negative one never
    // changes. With 1, one block is handed out and the next request fails.
    if (fake::allocations_left == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    if (fake::allocations_left > 0)
        --fake::allocations_left;
    return malloc(size);
}

void free_block(void* block) { free(block); }

// Both pid and start time must match, so a pid reused by a later process does not count as the
// same one.
bool still_running(pid_t pid, uint64_t start_ticks)
{
    auto found = fake::foreign_processes.find(pid);
    return found != fake::foreign_processes.end() && found->second == start_ticks;
}

ssize_t read_service_file(const char* path, char* buffer, size_t size)
{
    auto f = fake::service_files.find(path);
    if (f == fake::service_files.end()) {
        errno = ENOENT;
        return -1;
    }
    // A file longer than the buffer is cut to size, no terminator is added, and every call reads
    // from the start.
    size_t n = std::min(size, f->second.size());
    memcpy(buffer, f->second.data(), n);
    return static_cast<ssize_t>(n);
}

// Our read end is the first number, the child's write end the second; the
// write end is not kept, it only has to be closed.
int open_ready_pipe(int ends[2])
{
    if (fake::pipes_fail) {
        errno = EMFILE;
        return -1;
    }
    ends[0] = fake::next_ready_fd++;
    ends[1] = fake::next_ready_fd++;
    // The entry stands for an open read end: reads fail with EBADF once close_descriptor erases
    // it.
    fake::ready_pipes[ends[0]] = {};
    return 0;
}

ssize_t read_ready_pipe(int fd, char* buffer, size_t size)
{
    auto p = fake::ready_pipes.find(fd);
    if (p == fake::ready_pipes.end()) {
        errno = EBADF;
        return -1;
    }
    // Behaves as a non-blocking pipe: buffered data comes first, then 0 if the writer has closed,
    // otherwise EAGAIN.
    if (p->second.data.empty()) {
        if (p->second.writer_closed)
            return 0;
        errno = EAGAIN;
        return -1;
    }
    size_t n = std::min(size, p->second.data.size());
    memcpy(buffer, p->second.data.data(), n);
    p->second.data.erase(0, n);
    return static_cast<ssize_t>(n);
}
