// Readiness: a service whose directory names a descriptor in its
// notification-fd file gets, in its run process, the write end of a pipe as
// that descriptor, and is ready once a newline comes through it. Our read
// end is non-blocking and raises SIGIO, like the control FIFO, so the loop
// learns it from the same wake-up; it is closed once the service is ready or
// its run process has ended. Services that declare nothing hold no
// descriptor and are ready whenever they are up.
#pragma once

struct Service;
struct ChildExtras;

// Before a run process of s is made: the pipe, whose write end goes into
// the child's extras. False, with errno set, when no pipe could be made.
bool open_readiness(Service* s, ChildExtras& extras);
// After the attempt: our copy of the write end goes; the read end stays
// only when the child was made.
void after_spawn(Service* s, ChildExtras& extras, bool made);
// The run process has ended, or the pipe can tell nothing more: our end is
// closed. The ready mark itself is the life table's (life.cc).
void close_readiness(Service* s);

// A step of the main loop: reads every pipe that is still open; a newline is
// the ready event of its record.
void read_readiness();
