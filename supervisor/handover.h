// The handover of an upgrade in place: everything the supervisor knows,
// written by the old program into a file that the new program (the same
// process after execve, upgrade.h) reads back. Text, one item per line:
//
//   kx.handover 1                 format and version
//   pass N                        passes so far: the pass number goes on
//   state-published 0|1           a state file of ours may be in place
//   lock FD                       the descriptor holding the run lock
//   keep FD                       each descriptor passed on (FIFO, lock, the
//                                 records' own): the new program makes each
//                                 close-on-exec again, known to it or not
//   mark WHEN TOKEN               each kept mark, oldest first
//   leaving-logger PID NAME       each logger of a collected record that
//                                 still runs, newest first
//   input N                       then N bytes and a newline: read from the
//                                 FIFO and not yet executed
//   record NAME                   each record in table order, then its
//   FIELD VALUE                   fields (handover_fields), then its links
//   needs I,J,...                 as table positions, in chain order
//   needed-by I,J,...
//   end                           the last line: the file is complete
//
// Fields and top-level items the reader does not know are skipped, so a
// field added later needs no new version; a reader missing a field leaves
// it zero. The version changes only when an old reader could not read a new
// file right; a reader refuses any version but its own.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string_view>

// Writes the handover from the supervisor's state; false on a write error.
bool write_handover(FILE* out, int lock_fd);

// The descriptors the new program must get: 0 (the FIFO), the lock and
// every descriptor a record holds; the count, or 0 with errno set when the
// list cannot be allocated. The caller frees *fds.
size_t handover_descriptors(int lock_fd, int** fds);

// What the handover says besides the records.
struct HandoverDescriptors {
    int lock_fd = -1;
    int* kept = nullptr;   // allocate_block; the caller frees it
    size_t kept_count = 0;
};

// Reads a handover written by write_handover and restores what it holds:
// the records and their links, the marks, the pass count, the unexecuted
// input. All or nothing: false, with the reason in why (a short text for
// a log line) and nothing changed, for anything but a complete file of
// this version.
bool read_handover(std::string_view text, HandoverDescriptors& descriptors, char* why,
                   size_t why_size);
