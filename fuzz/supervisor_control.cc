// The supervisor's control channel: bytes written into the FIFO in pieces of
// any size, each followed by one drain as a wake-up would, now and then a
// service's run, finish or logger process ending, time passing for a logger
// that waits, or the writer going away. After every step the service table
// and the need links must hold together: every link names two live records
// and sits on both of their chains, every record counts the links that need
// it, names are unique, a logged record holds a pipe of its own and its
// logger runs unless it waits for its second; and the status file must
// read back as what the records are: one well-formed line per record (for
// names the client would send), in the state the record is in. Some
// services are kept running and some report readiness, and time passes, so
// restarts wait, start, give up and are cancelled, and links are kept
// through the waits. The system calls are the unit tests' fakes
// (fake_system.cc, no GoogleTest), the log sink is the real one, so the
// real life table runs and no command forks.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>

#include "check.h"
#include "control.h"
#include "exit_handling.h"
#include "fake_system.h"
#include "need_links.h"
#include "protocol/status_line.h"
#include "readiness.h"
#include "respawn.h"
#include "service_logger.h"
#include "service_table.h"
#include "status_file.h"

namespace {

bool on_list(const Service* s)
{
    for (const Service* r = service_list; r; r = r->next_record)
        if (r == s)
            return true;
    return false;
}

template <class Next>
bool on_chain(const NeedLink* head, const NeedLink* l, Next next)
{
    for (; head; head = next(head))
        if (head == l)
            return true;
    return false;
}

void check_world()
{
    size_t pipes = 0;
    std::set<std::string> names;
    std::set<std::pair<const Service*, const Service*>> pairs;
    std::set<int> descriptors;
    std::set<pid_t> loggers;
    for (Service** at = &service_list; Service* s = *at; at = &s->next_record) {
        FUZZ_CHECK(s->back_link == at);
        FUZZ_CHECK(names.insert(s->dir_name).second);
        for (NeedLink** l_at = &s->needs; NeedLink* l = *l_at; l_at = &l->next_need) {
            FUZZ_CHECK(l->back_need == l_at);
            FUZZ_CHECK(l->service == s);
            FUZZ_CHECK(on_list(l->dependency));
            FUZZ_CHECK(pairs.insert({l->service, l->dependency}).second);
            FUZZ_CHECK(on_chain(l->dependency->needed_by, l, [](const NeedLink* n) { return n->next_user; }));
        }
        int users = 0;
        for (NeedLink** l_at = &s->needed_by; NeedLink* l = *l_at; l_at = &l->next_user) {
            FUZZ_CHECK(l->back_user == l_at);
            FUZZ_CHECK(l->dependency == s);
            FUZZ_CHECK(on_list(l->service));
            FUZZ_CHECK(on_chain(l->service->needs, l, [](const NeedLink* n) { return n->next_need; }));
            ++users;
        }
        FUZZ_CHECK(s->needed_by_count == users);
        // A finish process runs only while it is finishing, or for an older
        // run while a newer one lives.
        FUZZ_CHECK((s->life == Life::finishing) == (!run_alive(s->life) && s->finish_pid > 0));
        // A logged record holds both ends of a pipe of its own, and its
        // logger runs unless its second has not yet passed.
        FUZZ_CHECK((s->log_read_fd >= 0) == (s->log_write_fd >= 0));
        FUZZ_CHECK(logged(s) || s->logger_pid == 0);
        FUZZ_CHECK(!logged(s) || s->logger_pid > 0 || s->logger_started_ms + logger_restart_ms > fake::now_ms);
        if (logged(s)) {
            FUZZ_CHECK(s->log_read_fd != s->log_write_fd);
            FUZZ_CHECK(descriptors.insert(s->log_read_fd).second);
            FUZZ_CHECK(descriptors.insert(s->log_write_fd).second);
        }
        if (s->logger_pid > 0) {
            FUZZ_CHECK(loggers.insert(s->logger_pid).second);
            FUZZ_CHECK(s->logger_pid != s->pid && s->logger_pid != s->finish_pid);
        }
        // Links are kept only by an ended record that is to be started again.
        FUZZ_CHECK(!s->links_kept || !run_alive(s->life));
        FUZZ_CHECK(!s->links_kept || s->respawn);
        FUZZ_CHECK(s->life != Life::waiting || s->respawn);
        FUZZ_CHECK(s->life != Life::failed || s->respawn);
        // Ready only while the run lives; a pipe open only while it may
        // still report.
        FUZZ_CHECK(!s->ready || run_alive(s->life));
        FUZZ_CHECK(s->ready_pipe < 0 || (run_alive(s->life) && !s->ready && s->notify_fd > 0));
        if (s->ready_pipe >= 0)
            ++pipes;
    }
    // No pipe is left open that no record holds.
    FUZZ_CHECK(fake::ready_pipes.size() == pipes);
}

// A name the client would send: no ':' or ',' (the status line's separators).
bool readable_name(std::string_view name)
{
    return name.find_first_of(":,") == std::string_view::npos;
}

// The status file as the records are, read back with the client's parser.
void check_status_reads_back()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    FUZZ_CHECK(out);
    write_status(out);
    FUZZ_CHECK(fclose(out) == 0);
    std::string_view rest(text, size);
    for (const Service* s = service_list; s; s = s->next_record) {
        size_t nl = rest.find('\n');
        FUZZ_CHECK(nl != std::string_view::npos);
        StatusLine line;
        bool parsed = parse_status_line(rest.substr(0, nl), line);
        bool names_readable = readable_name(s->dir_name);
        for (const NeedLink* l = s->needs; l; l = l->next_need)
            names_readable = names_readable && readable_name(l->dependency->dir_name);
        for (const NeedLink* l = s->needed_by; l; l = l->next_user)
            names_readable = names_readable && readable_name(l->service->dir_name);
        if (names_readable) {
            FUZZ_CHECK(parsed);
            FUZZ_CHECK(line.name == s->dir_name);
            // The status file alone shows a record that waits or failed
            // as down.
            Life shown = s->life == Life::waiting || s->life == Life::failed ? Life::ended : s->life;
            FUZZ_CHECK(life_seen(line) == shown);
            FUZZ_CHECK(line.manual == s->manual);
        }
        rest.remove_prefix(nl + 1);
    }
    FUZZ_CHECK(rest.empty());
    free(text);
}

// The control FIFO as a non-blocking pipe.
struct Fifo {
    int reader = -1, writer = -1;
    void open()
    {
        int fds[2];
        FUZZ_CHECK(pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0);
        reader = fds[0];
        writer = fds[1];
    }
    void close_writer()
    {
        if (writer >= 0)
            ::close(writer);
        writer = -1;
    }
    void close()
    {
        close_writer();
        ::close(reader);
    }
};

// Ends the run process of the n-th live record, if there is one.
void end_one(std::size_t n, int status)
{
    for (Service* s = service_list; s; s = s->next_record)
        if (run_alive(s->life) && n-- == 0) {
            reap_child(s->pid, status);
            return;
        }
}

// Ends the n-th finish process that runs, if there is one.
void end_finish(std::size_t n, int status)
{
    for (Service* s = service_list; s; s = s->next_record)
        if (s->finish_pid > 0 && n-- == 0) {
            reap_child(s->finish_pid, status);
            return;
        }
}

// Ends the logger of the n-th record that has one running, if there is one.
void end_logger(std::size_t n, int status)
{
    for (Service* s = service_list; s; s = s->next_record)
        if (s->logger_pid > 0 && n-- == 0) {
            reap_child(s->logger_pid, status);
            return;
        }
}

// Time passes, as the loop's sleep would tell: the restarts and the loggers
// that are due start; the next time asked for is never one that has passed.
void let_time_pass(int64_t ms)
{
    fake::advance(ms);
    int64_t next = start_due_restarts();
    FUZZ_CHECK(next == -1 || next > fake::now_ms);
    next = start_due_loggers();
    FUZZ_CHECK(next == -1 || next > fake::now_ms);
}

// Which services have a finish program: those whose name begins with an
// odd byte ("a", "c", ...), or with an even one once the fuzzer has turned
// the parity, so a finish program can also vanish between two runs.
unsigned finish_parity = 1;

void give_some_a_finish()
{
    fake::has_finish.clear();
    for (const Service* s = service_list; s; s = s->next_record)
        if (static_cast<unsigned char>(s->dir_name[0]) % 2 == finish_parity)
            fake::has_finish.insert(s->dir_name);
}

// Which services are kept running (a first byte divisible by 3) and which
// report readiness (by 5), from their next start on.
void give_some_files()
{
    for (const Service* s = service_list; s; s = s->next_record) {
        unsigned first = static_cast<unsigned char>(s->dir_name[0]);
        std::string dir = s->dir_name;
        if (first % 3 == 0)
            fake::service_files[dir + "/respawn"] = "give-up=3 max-delay=4";
        if (first % 5 == 0)
            fake::service_files[dir + "/notification-fd"] = "3";
    }
}

// The n-th record that waits for readiness reports it, or closes its end.
void report_ready(std::size_t n, bool with_newline)
{
    for (Service* s = service_list; s; s = s->next_record)
        if (s->ready_pipe >= 0 && n-- == 0) {
            fake::FakePipe& p = fake::ready_pipes[s->ready_pipe];
            if (with_newline)
                p.data = "\n";
            else
                p.writer_closed = true;
            break;
        }
    read_readiness();
}

// Services whose name ends in an odd byte are logged through a logger of
// their own.
bool logs_itself(std::string_view name)
{
    return !name.empty() && static_cast<unsigned char>(name.back()) % 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    fake::reset_world();
    fake::has_logger_rule = logs_itself;
    finish_parity = 1;
    Fifo fifo;
    fifo.open();
    {
        while (in.remaining_bytes()) {
            give_some_a_finish();
            give_some_files();
            switch (in.ConsumeIntegralInRange<int>(0, 12)) {
            case 12:
                end_logger(in.ConsumeIntegralInRange<std::size_t>(0, 7), in.ConsumeIntegral<uint16_t>());
                break;
            case 9:
                finish_parity ^= 1;
                break;
            case 10:  // time passes: the restarts and loggers that are due start
                let_time_pass(in.ConsumeIntegralInRange<int64_t>(0, 70000));
                break;
            case 11:
                report_ready(in.ConsumeIntegralInRange<std::size_t>(0, 7), in.ConsumeBool());
                break;
            case 0:
                end_one(in.ConsumeIntegralInRange<std::size_t>(0, 7), in.ConsumeIntegral<uint16_t>());
                break;
            case 8:
                end_finish(in.ConsumeIntegralInRange<std::size_t>(0, 7), in.ConsumeIntegral<uint16_t>());
                break;
            case 1:  // the writer goes away: what is left is read, then the end of data
                fifo.close_writer();
                while (drain_control(fifo.reader)) {}  // each drain is bounded
                fifo.close();
                fifo.open();
                break;
            default: {
                std::string piece = in.ConsumeRandomLengthString(300);
                if (piece.size() > 60000)
                    piece.resize(60000);  // within what the pipe holds
                FUZZ_CHECK(write(fifo.writer, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size()));
                while (drain_control(fifo.reader)) {}  // each drain is bounded
            }
            }
            check_world();
            check_status_reads_back();
            fake::journal.clear();
        }
    }
    fifo.close();
    fake::reset_world();
    return 0;
}
