#pragma once

#include <stddef.h>

struct FieldList;

// Prints the readable table of the status file (every record, or the named
// services in the order given), or with fields the lines of kx status -o
// (status_fields.h), and returns the exit status of `kx status`.
int show_status(char* const* names, int count, const FieldList* fields = nullptr);

// "45s", "3m12s", "2h05m", "4d03h".
void format_duration(long long seconds, char* out, size_t size);
