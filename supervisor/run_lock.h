#pragma once

// Makes this process the only supervisor of its root: an exclusive lock on
// the lock file in the run directory, held until the process ends. A second
// supervisor would split the commands written into the FIFO between the two
// and publish only one of their pictures. Ends the process with status 1
// when another process holds the lock or the lock file cannot be used.
// Returns the descriptor that holds it.
int take_run_lock();

// After an upgrade in place: the lock is still ours, held through the
// descriptor the old program passed on (execve keeps a record lock with
// its descriptor). Takes it once more on that descriptor, which confirms
// it, and makes the descriptor close-on-exec again; ends the process like
// take_run_lock when that fails. The lock file must never be opened and
// closed again meanwhile: closing any descriptor of it drops the lock.
void keep_run_lock(int fd);
