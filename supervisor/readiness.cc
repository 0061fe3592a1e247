#include "readiness.h"

#include <errno.h>
#include <string.h>

#include "life.h"
#include "service_table.h"
#include "system.h"

namespace {

// A daemon that floods its descriptor without a newline must not hold the
// loop: at most a pipe's worth is read per pass; the rest wakes us again.
constexpr size_t read_per_pass = 65536;

void read_pipe_of(Service* s)
{
    char buffer[512];
    for (size_t taken = 0; taken < read_per_pass;) {
        ssize_t n = read_ready_pipe(s->ready_pipe, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0) {
            // Closed without a newline (or broken): it never will be ready.
            close_readiness(s);
            return;
        }
        if (memchr(buffer, '\n', static_cast<size_t>(n))) {
            apply_event(s, Event::ready);
            return;
        }
        taken += static_cast<size_t>(n);
    }
}

}  // namespace

bool open_readiness(Service* s, ChildExtras& extras)
{
    if (s->notify_fd <= 0)
        return true;
    int ends[2];
    if (open_ready_pipe(ends) < 0)
        return false;
    s->ready_pipe = ends[0];
    extras.ready_pipe = ends[1];
    extras.notify_fd = s->notify_fd;
    return true;
}

void after_spawn(Service* s, ChildExtras& extras, bool made)
{
    if (extras.ready_pipe >= 0) {
        int saved = errno;
        close_descriptor(extras.ready_pipe);
        extras.ready_pipe = -1;
        errno = saved;
    }
    if (!made)
        close_readiness(s);
}

void close_readiness(Service* s)
{
    if (s->ready_pipe < 0)
        return;
    int saved = errno;
    close_descriptor(s->ready_pipe);
    s->ready_pipe = -1;
    errno = saved;
}

void read_readiness()
{
    for (Service* s = service_list; s; s = s->next_record)
        if (s->ready_pipe >= 0)
            read_pipe_of(s);
}
