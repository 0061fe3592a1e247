// Whether a service is wanted: it was started by hand, or a live need link
// needs it. The rule and what follows when a service stops being wanted
// (SIGTERM, through the life table) are written here once; the commands and
// the need links only say which reason came or went, and nothing else
// writes Service::manual or Service::needed_by_count.
//
// Not every way out of a want stops the service: stop acts only on a service
// started by hand, and a link that goes because its user is restarting
// keeps the dependency running for the user's next run. gc asks nothing of
// want: an ended record is collected whatever started it, unless a link
// names it (life.cc, collect).
//
// A service kept running (respawn.h) is started again when its run ends
// while it is still wanted: the life table asks wanted() where the run is
// over (life.cc, run_over), and a service that stops being wanted while it
// waits for that start is not started (the unwanted event).
#pragma once

struct Service;

bool wanted(const Service* s);

// The start command, on the record launch_run found or made.
void want_by_hand(Service* s);
// The stop command: only for a service started by hand, which it no longer
// is; SIGTERM (or no automatic start) unless something else still wants it.
void unwant_by_hand(Service* s);

// A need link to s was made.
void want_by_link(Service* s);
// A need link to s went, because the run process of the service that
// needed it ended. SIGTERM unless something else still wants s, or hold:
// that service has a restart pending and will need s again.
void unwant_by_link(Service* s, bool hold);
