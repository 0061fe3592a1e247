// Writing a file that readers must only ever see whole (the status file,
// the state file): written under a temporary name in the run directory,
// then renamed over the published one.
#pragma once

#include <stddef.h>
#include <stdio.h>

// Opens the temporary file for a new picture, buffered in buffer; null with
// errno set when it cannot be used. The run directory may be writable by
// others: a symlink or a hard link planted under the temporary name must
// not make us overwrite its target, and a FIFO must not hold us in open.
// Only a regular file with no other name (we create it ourselves, and
// rename takes the name away) is truncated and written; anything else fails
// with EINVAL.
FILE* open_picture(const char* temp_path, char* buffer, size_t size);

// Closes the temporary file and renames it over path. A failed write (a
// full disk) or rename is reported with perror and leaves the previous
// complete file in place.
void publish_picture(FILE* out, const char* temp_path, const char* path);
