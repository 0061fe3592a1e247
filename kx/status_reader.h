// The supervisor's status file as the client reads it: one record per line,
// ten fields separated by ':'. Times are read at 64 bits whatever time_t is
// on the box, pids and wait statuses as signed 32-bit values.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

struct StatusRecord {
    std::string name;
    int32_t pid = 0;
    int64_t start_time = 0;
    bool exited = false;
    int32_t exit_status = 0;   // raw wait status
    int64_t exit_time = 0;
    bool manual = false;
    bool stopping = false;
    int64_t stop_time = 0;
    int32_t finish_pid = 0;    // 0: no finish process runs
    std::string needs;         // names joined by ","
    std::string needed_by;
};

enum class ServiceState { up, stopping, finishing, down };

struct StatusPicture {
    bool present = false;          // the file exists
    int64_t written = 0;           // its modification time
    std::vector<StatusRecord> records;
    std::vector<std::string> bad_lines;
};

// One line without its newline. False for anything that is not exactly
// the ten fields in their forms (a name with ':' in it included).
bool parse_status_line(std::string_view line, StatusRecord& record);
// Reads the whole file in one go: the supervisor replaces it by a rename,
// so one open sees one complete picture.
bool read_status(const char* path, StatusPicture& picture);
const StatusRecord* find_record(const StatusPicture& picture, std::string_view name);
ServiceState state_of(const StatusRecord& record);
const char* state_word(ServiceState state);
// True when the comma-separated list holds the name.
bool list_has(std::string_view list, std::string_view name);
// How a run ended, from its raw wait status: "exit 1", "signal TERM",
// "signal SEGV (core dumped)", "signal 40".
std::string describe_end(int32_t wait_status);
