/*
 * Turns a status record and its items into answers about readiness, into numbers and into the
 * words shown to the user. describe_state lets describe_life write the main phrase, then appends
 * remarks to the same buffer, so that order must stay.
 */
#include "service_state.h"

#include <stdio.h>
#include <string.h>

#include "protocol/items.h"

namespace {

const char* plural(long long n) { return n == 1 ? "" : "s"; }

}  // namespace

bool declares_ready(const StatusLine& r)
{
    return r.items.has(item_notify);
}

bool is_ready(const StatusLine& r)
{
    return life_seen(r) == Life::running && (!declares_ready(r) || r.items.has(item_ready));
}

// At most 18 digits are accepted, which always fit a long long, so the loop cannot overflow. "42"
// goes 4, then 4 * 10 + 2; "-5" and "4x" give 0, just like an absent item.
long long item_number(const StatusLine& r, std::string_view key)
{
    StateItem item;
    if (!r.items.find(key, item) || item.value.empty() || item.value.size() > 18)
        return 0;
    long long n = 0;
    for (char c : item.value) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

namespace {

void describe_life(const StatusLine& r, long long now, char* out, size_t size)
{
    Life life = life_seen(r);
    long long deaths = item_number(r, item_deaths);
    switch (life) {
    case Life::running:
        if (declares_ready(r))
            snprintf(out, size, "up, %s", r.items.has(item_ready) ? "ready" : "not ready");
        else
            snprintf(out, size, "up");
        return;
    case Life::waiting: {
        // With a restart at 1008 and now at 1000, 8 s are left. An absent item counts as 0, so the
        // difference is negative and the text says "restarting now".
        long long left = item_number(r, item_restart_at) - now;
        int n = left > 0 ? snprintf(out, size, "down, restarting in %lld s", left)
                         : snprintf(out, size, "down, restarting now");
        // n is the length the full text would need; the deaths are appended only if it fitted.
        if (deaths > 0 && n > 0 && static_cast<size_t>(n) < size)
            snprintf(out + n, size - static_cast<size_t>(n), " (%lld quick death%s)", deaths,
                     plural(deaths));
        return;
    }
    case Life::failed:
        snprintf(out, size, "failed after %lld quick death%s", deaths, plural(deaths));
        return;
    default: snprintf(out, size, "%s", life_word(life)); return;
    }
}

}  // namespace

// size must be at least 1, since strlen below relies on the terminated string that describe_life
// leaves.
void describe_state(const StatusLine& r, long long now, char* out, size_t size)
{
    describe_life(r, now, out, size);
    // A process adopted from an earlier supervisor says so while it runs.
    if (run_alive(life_seen(r)) && r.items.has(item_adopted)) {
        size_t n = strlen(out);
        snprintf(out + n, size - n, ", adopted");
    }
    if (r.items.has(item_logger_down)) {
        size_t n = strlen(out);
        snprintf(out + n, size - n, ", logger down");
    }
}
