// What the supervisor asks of a service's processes, by name or record: a
// run process (with the checks a start makes first), the finish program's
// presence, a signal. Each request is an event of the life table (life.h),
// whose actions make the process (spawn_program, system.h; the child's set-up
// in spawn.cc) or signal it.
#pragma once

struct Service;
struct StartSettings;

// The service's record with a running run process (started now or found
// running); null when nothing was started. A missing directory or run
// program is reported with perror, a respawn or notification-fd file that
// does not parse with its reason. A failed fork yields the ended service's
// record unchanged, or null when it had none.
Service* launch_run(const char* name);

// The checks a start makes: a directory holding an executable run program,
// and the settings its files ask for (settings.h). False, with the reason
// on standard error, when it may not be started.
bool check_start(const char* name, StartSettings& settings);
// The record takes the settings of the start about to be made.
void take_settings(Service* s, const StartSettings& settings);

// True when the service's finish program exists and may be executed.
bool has_finish(const Service* s);

// Signals the run process unless it has been reaped; a delivered SIGTERM
// marks the record as stopping.
void send_signal(Service* s, int number);
