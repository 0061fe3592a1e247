#pragma once

#include <string>
#include <vector>

// Prints the readable table of the status file (every record, or the named
// services in the order given) and returns the exit status of `kx status`.
int show_status(const std::vector<std::string>& names);

// "45s", "3m12s", "2h05m", "4d03h".
std::string format_duration(long long seconds);
