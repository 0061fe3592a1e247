// Leftovers of an earlier supervisor. One that ended without handing its
// services over (killed, crashed, or a new program that could not read an
// upgrade's handover) leaves its run processes running, and a second copy
// of a service must never be started next to one.
//
// At start-up, before the first pass, the supervisor reads the last
// picture published on its root (the state file when there is one, else
// the status file) and adopts every run process in it that is still that
// service's process (process_identity.h): a record as the picture had it
// (pid, start time, started by hand, SIGTERM sent, the links between
// adopted records), marked adopted. start then finds it running, stop and
// signal reach it. A pid that belongs to another process now is logged and
// left alone. Finish processes are not adopted: the picture holds no start
// time to recognise them by. Nor is a record without a live run process (a
// restart that was waiting, a failed service): the next start makes it.
//
// The directory's respawn and notification-fd files are read as a start
// would. Kept running, an adopted service is started again when its
// process ends, the picture's counts of quick deaths and restarts going on.
// Reporting readiness, it is taken as ready: its pipe died with the earlier
// supervisor (a write of its newline now meets no reader), and a service
// that can never be seen ready would hold whatever needs it for ever.
//
// An adopted process is not our child: nothing wakes the supervisor when
// it ends, so while one lives the loop sleeps at most
// adopted_check_interval seconds and looks at each (kill with signal 0 and
// one read of /proc/PID/stat, nothing written when none has ended). With
// none adopted there is no such wake-up at all. Its end is the end of its
// run as for a child, with the wait status unknown_wait_status
// (protocol/status_line.h). A process that turns out to be our child (the
// handover failed, the process is the same) is taken back as a plain
// record and reaped as usual.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "process_identity.h"

inline constexpr int adopted_check_interval = 1;

// Adopts from the last picture on the root (the files in protocol/paths.h).
void adopt_leftovers(const ProcView& proc, pid_t self);
// The same from a picture already read: a state file's text or a status
// file's.
void adopt_from_picture(std::string_view picture, const ProcView& proc, pid_t self);

// The longest the loop may sleep, in seconds, before the adopted processes
// are looked at: adopted_check_interval while one lives, else 0 (no limit).
int adopted_watch_limit();

// True when an adopted process has ended (nothing is changed).
bool adopted_ended();

// Ends the run of every adopted process that has ended, as reaping a child
// would: its log line, then the run's end (life.h) with unknown_wait_status.
void reap_adopted();
