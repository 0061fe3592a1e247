#include "want.h"

#include <stdio.h>
#include <stdlib.h>

#include "life.h"
#include "service_table.h"

namespace {

// Survives NDEBUG on purpose: a broken count would otherwise send SIGTERM
// to the wrong services or none, silently.
#define KX_CHECK(expr)                                                         \
    do {                                                                       \
        if (!(expr))                                                           \
            check_failed(#expr, __FILE_NAME__, __LINE__, __func__);           \
    } while (0)

[[noreturn]] void check_failed(const char* expr, const char* file, int line,
                               const char* function)
{
    fprintf(stderr, "kx.master: %s:%d: %s: Assertion `%s' failed.\n", file, line,
            function, expr);
    abort();
}

// Running: SIGTERM; waiting to be started again: it is not (life.cc).
void stop_unless_wanted(Service* s)
{
    if (!wanted(s))
        apply_event(s, Event::unwanted);
}

}  // namespace

bool wanted(const Service* s)
{
    return s->manual || s->needed_by_count > 0;
}

void want_by_hand(Service* s)
{
    s->manual = true;
}

void unwant_by_hand(Service* s)
{
    if (!s->manual)
        return;
    s->manual = false;
    stop_unless_wanted(s);
}

void want_by_link(Service* s)
{
    ++s->needed_by_count;
}

void unwant_by_link(Service* s, bool hold)
{
    KX_CHECK(s->needed_by_count > 0);
    --s->needed_by_count;
    if (!hold)
        stop_unless_wanted(s);
}
