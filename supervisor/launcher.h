// The supervisor's policy towards the processes it runs: when a run or
// finish program is started (the child itself is made by spawn_program,
// system.h), and signals with the stop mark of SIGTERM.
#pragma once

struct Service;

// The service's record with a running run process (started now or found
// running); null when nothing was started. A failed fork yields the ended
// service's record unchanged, or null when it had none.
Service* launch_run(const char* name);

// Starts name/finish of a service whose run process has just ended; true
// when a finish process was started.
bool launch_finish(Service* s);

// Signals the run process unless it has been reaped; a delivered SIGTERM
// marks the record as stopping.
void send_signal(Service* s, int number);
