// The supervisor's status file as the client reads it: one record per line,
// ten fields separated by ':'. Times are read at 64 bits whatever time_t is
// on the box, pids and wait statuses as signed 32-bit values.
#pragma once

#include <stdint.h>

#include <string_view>

#include "text.h"

// The names point into the line the record was parsed from.
struct StatusRecord {
    std::string_view name;
    int32_t pid = 0;
    int64_t start_time = 0;
    bool exited = false;
    int32_t exit_status = 0;   // raw wait status
    int64_t exit_time = 0;
    bool manual = false;
    bool stopping = false;
    int64_t stop_time = 0;
    int32_t finish_pid = 0;    // 0: no finish process runs
    std::string_view needs;    // names joined by ","
    std::string_view needed_by;
};

enum class ServiceState { up, stopping, finishing, down };

struct StatusPicture {
    bool present = false;          // the file exists
    int64_t written = 0;           // its modification time
    Text text;                     // the file's bytes; records point into it
    StatusRecord* records = nullptr;
    size_t count = 0;
    size_t bad_lines = 0;          // lines that are not well-formed records
};

// One line without its newline. False for anything that is not exactly
// the ten fields in their forms (a name with ':' in it included).
bool parse_status_line(std::string_view line, StatusRecord& record);
// Reads the whole file in one go: the supervisor replaces it by a rename,
// so one open sees one complete picture. False on a read error; a missing
// file is an empty picture with present false.
bool read_status(const char* path, StatusPicture& picture);
void release(StatusPicture& picture);
const StatusRecord* find_record(const StatusPicture& picture, std::string_view name);
ServiceState state_of(const StatusRecord& record);
const char* state_word(ServiceState state);
// True when the comma-separated list holds the name.
bool list_has(std::string_view list, std::string_view name);
// How a run ended, from its raw wait status: "exit 1", "signal TERM",
// "signal SEGV (core dumped)", "signal 40".
void describe_end(int32_t wait_status, char* out, size_t size);
