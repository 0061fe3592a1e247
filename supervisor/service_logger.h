// A service logged through a logger of its own: its directory holds an
// executable log/run (typically exec'ing kxlog). The supervisor makes one
// pipe for it at its first start and holds both ends until gc collects the
// record; run and finish write into it, the logger (started with the
// service, before its run process) reads it. Because the supervisor holds
// both ends, the end of the service, of the logger or of both loses no line
// that is in the pipe: a service never sees a broken pipe, and a new logger
// reads on where the old one stopped. While no logger reads, a service that
// fills the pipe waits.
//
// The logger is started again whenever it ends, at once when it ran for a
// second or more, else once a second has passed since its start (a logger
// that cannot run is never started in a storm); the main loop's sleep
// ends by that time (start_due_loggers). When gc collects the record, the supervisor closes
// both ends: the logger reads what is left, sees the end of its input and
// exits, and its end is still logged under the service's name.
//
// A directory without log/run gets no pipe and no logger: NAME.log and
// NAME.err as before.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "system.h"

struct Service;

// The minimum time between two starts of one service's logger.
inline constexpr int64_t logger_restart_ms = 1000;

// Before a run process is started: a service whose directory has an
// executable log/run gets its pipe (once) and its logger. False, logged,
// when the pipe cannot be made: the start fails.
bool connect_logger(Service* s);

// Where the record's run and finish processes write: the pipe (and with it
// standard error too when log/stderr exists), or the log files.
ChildOutput child_output(const Service* s);

// True while the record has a pipe: its state file items say whether its
// logger runs.
bool logged(const Service* s);

// The name logged for a logger process (of a record, or of a record that
// gc has collected); null when pid is no logger.
const char* logger_name(pid_t pid);
// A logger process was reaped: started again (now or when its second has
// passed), or, once its record is gone, forgotten.
void logger_ended(pid_t pid);

// Starts the loggers whose time has come; the time at which the next one
// is due (monotonic ms), or -1 when none waits.
int64_t start_due_loggers();

// s goes (gc collects it, or its first start failed): both ends of its
// pipe are closed (a logger waiting for its time is started first, to read
// what is in the pipe), and its logger is remembered under the name until
// it ends.
void release_logger(Service* s);

// The loggers of collected records that still run, newest first, for an
// upgrade's handover; and one added as the newest (false when the heap is
// exhausted).
void visit_leaving_loggers(void (*visit)(void* context, pid_t pid, const char* name), void* context);
bool add_leaving_logger(pid_t pid, const char* name);

// Forgets the loggers of collected records (a fresh world for the unit
// tests); their ends are then logged as unknown children's.
void forget_leaving_loggers();
