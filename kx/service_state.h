// What the state file's items (protocol/items.h) say of a record, as the
// client's rules and tables use it. Read from the status file alone (no
// state file), a record has no items: it declares no readiness and is not
// kept running, which is true of every record then.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "protocol/status_line.h"

// Its directory declares readiness (notification-fd).
bool declares_ready(const StatusLine& r);
// Up and, if it declares readiness, has reported it.
bool is_ready(const StatusLine& r);
// The number an item holds, or 0 when it is absent or not a number.
long long item_number(const StatusLine& r, std::string_view key);

// The state in words, as kx status shows it: "up", "up, ready",
// "up, not ready", "stopping", "finishing", "down",
// "down, restarting in 8 s (3 quick deaths)", "failed after 10 quick
// deaths"; ", adopted" after a running state whose process was adopted
// from an earlier supervisor. now is the wall clock (seconds since the
// epoch).
void describe_state(const StatusLine& r, long long now, char* out, size_t size);
