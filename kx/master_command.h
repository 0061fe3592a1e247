#pragma once

#include <sys/types.h>

// The process that holds the record lock on the file, as the kernel reports
// it: a pid, 0 when nobody holds it (or the file does not exist), -1 with
// errno set when the file cannot be asked. A holder in another pid
// namespace is reported as held with an unknown pid (held set, pid 0).
pid_t lock_holder(const char* path, bool& held);

// kx master: says whether kx.master runs on this root and gives its pid,
// both from its run lock. Returns the exit status.
int show_master();
