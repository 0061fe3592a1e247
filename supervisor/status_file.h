// What the supervisor publishes after every pass, each file replaced whole
// by rename so a reader never sees one half-written: the status file, one
// line per Service in service_list order (protocol/status_line.h), and,
// while a service uses a newer feature or a client's mark is fresh, the
// state file (protocol/state_line.h).
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

// Rewrites the state file (or removes it when nothing uses it), then the
// status file. Failures are reported with perror and leave the previous
// complete file in place.
void save_status();

// The lines of the status file, written to out.
void write_status(FILE* out);

// Whether the state file is to be written now: a record publishes items,
// or a mark is fresh (older ones are forgotten here).
bool state_in_use(time_t now);
// The state file's header, with this pass number, and its lines.
void write_state(FILE* out, uint64_t pass);

// The passes since start-up, and whether a state file of ours may be in
// place: an upgrade carries both over, so the pass number goes on.
struct PublishedCount {
    uint64_t passes;
    bool state_published;
};
PublishedCount published_count();
void resume_published_count(PublishedCount count);
