// Telling a process apart from a later one with the same pid, by what
// /proc says of it. A status file names run processes by pid and start
// time (seconds since the epoch); the pid may have been handed to another
// process since, so a leftover of an earlier supervisor is taken for the
// service's process only when its start time agrees and its environment
// does not name another service. Every function takes the /proc directory
// to read, so that the tests can hand it a directory of their own.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// What /proc/PID/stat says of a process.
struct ProcessFacts {
    char state = 0;            // R, S, D, T, Z (zombie), X (dead), ...
    pid_t parent = 0;
    uint64_t start_ticks = 0;  // its start, in clock ticks after boot
};

// False when there is no such process (or its stat cannot be read).
bool read_process_facts(const char* proc, pid_t pid, ProcessFacts& facts);

// A process that has ended: gone, or a zombie nobody has reaped yet.
constexpr bool has_ended(const ProcessFacts& facts)
{
    return facts.state == 'Z' || facts.state == 'X';
}

// The boot time, in seconds since the epoch (the btime line of PROC/stat).
bool read_boot_time(const char* proc, int64_t& boot_time);

// How far a recorded start time may stand from the one /proc gives: the
// boot time is whole seconds, the supervisor takes the time after fork.
inline constexpr int64_t start_time_slack = 2;

// What the leftover check needs to know of the system.
struct ProcView {
    const char* root = "/proc";
    int64_t boot_time = 0;
    long ticks_per_second = 100;
};

enum class Leftover {
    gone,    // no such process any more, or a zombie
    same,    // the service's run process, still running
    other,   // the pid belongs to another process now
};

// Whether pid is still the run process of the service name that the
// status file says was started at started: alive, started within
// start_time_slack seconds of it, and with no THIS=... other than
// THIS=name in its environment (an environment that cannot be read, or
// has no THIS, leaves the start time alone to decide). facts is filled in
// whenever the process exists.
Leftover identify_leftover(const ProcView& proc, pid_t pid, int64_t started, const char* name,
                           ProcessFacts& facts);
