// Upgrade in place: the running supervisor executes its program file
// again, in the same process, so that every service stays its child, the
// FIFO and the run lock stay open and every record goes on. The old
// program writes everything it knows into a handover file (handover.h),
// passes it to the new one by a descriptor named with the internal option
// -H, and executes the program; the new program reads it back before its
// first pass.
//
// Across execve the wake signals stay blocked (the mask is kept), so a
// child that ends meanwhile is reaped and reported by the new program, and
// lines written into the FIFO meanwhile wait in it. Descriptors to pass on
// lose close-on-exec just before execve and get it back at once if execve
// fails; the new program sets it again on every one of them.
#pragma once

// At start-up: the program file to execute again, by its absolute path
// (/proc/self/exe, without the " (deleted)" the kernel adds once the file
// is replaced, so a program replaced by unpacking a tarball is the new
// one; else argv[0] when it is absolute), and how it was started
// (argument zero, -S).
void note_program(const char* argv0, bool use_syslog);

// Upgrades, after the pass in which an upgrade line was executed.
// Returns only when the program could not be executed (or the handover
// not written): the reason is logged ("kx.master: cannot upgrade: PATH:
// error") and listed as the mark upgrade-failed=ERRNO, and the supervisor
// goes on exactly as before.
void upgrade_in_place(int lock_fd);

// In the new program, before its first pass: reads the handover from the
// descriptor (closed afterwards), keeps the FIFO and the lock, logs
// "Upgraded." and lists the mark upgraded; the lock's descriptor in
// lock_fd. False, after logging why, when the handover cannot be read:
// the caller starts over as after a crash (adoption.h).
bool resume_after_upgrade(int handover_fd, int& lock_fd);

// Closes every descriptor above 2: after a handover that could not be
// read, none of those the old program passed on can be trusted.
void close_inherited_descriptors();
