// The supervisor's control channel: bytes written into the FIFO in pieces of
// any size, each followed by one drain as a wake-up would, now and then a
// service's run process ending or the writer going away. After every step the
// service table and the need links must hold together: every link names two
// live records and sits on both of their chains, every record counts the
// links that need it, names are unique. The system calls and the log sink
// are the unit tests' fakes, so the real launcher runs and no command forks.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>

#include "check.h"
#include "control.h"
#include "exit_handling.h"
#include "fakes.h"
#include "need_links.h"
#include "service_table.h"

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
    std::set<std::string> names;
    std::set<std::pair<const Service*, const Service*>> pairs;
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
        FUZZ_CHECK(s->needed == users);
    }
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
        if (!s->exited && n-- == 0) {
            reap_child(s->pid, status);
            return;
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    fake::reset_world();
    Fifo fifo;
    fifo.open();
    {
        while (in.remaining_bytes()) {
            switch (in.ConsumeIntegralInRange<int>(0, 7)) {
            case 0:
                end_one(in.ConsumeIntegralInRange<std::size_t>(0, 7), in.ConsumeIntegral<uint16_t>());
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
            fake::journal.clear();
        }
    }
    fifo.close();
    fake::reset_world();
    return 0;
}
