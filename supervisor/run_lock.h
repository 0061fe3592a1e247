#pragma once

// Makes this process the only supervisor of its root: an exclusive lock on
// the lock file in the run directory, held until the process ends. A second
// supervisor would split the commands written into the FIFO between the two
// and publish only one of their pictures. Ends the process with status 1
// when another process holds the lock or the lock file cannot be used.
void take_run_lock();
