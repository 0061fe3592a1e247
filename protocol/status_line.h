// The status file's line, one per record, as the supervisor writes it and
// every reader reads it: ten fields separated by ':', named here as the
// README's status table names them, and a newline.
//
//   name:pid:started:wait status:reaped:manual:SIGTERM sent:finish pid:needs:needed by
//
// Names are not escaped: a name with ':' (or ',', in a need list) cannot be
// read back, and the client refuses to send one. Times are seconds since the
// epoch in unsigned decimal, read at 64 bits whatever time_t is on the box;
// pids and wait statuses are signed 32-bit decimal.
//
// The ten fields are written by put_status_fields and read by
// parse_status_fields, without the newline, so that a longer line that
// begins with them (more fields after a ':') reuses both.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string_view>

#include "items.h"
#include "life.h"

// A need list as the line holds it: names joined by ','. Iterating gives
// the names, newest link first.
struct NameList {
    std::string_view text;

    struct iterator {
        std::string_view rest;
        bool done;
        std::string_view operator*() const { return rest.substr(0, rest.find(',')); }
        iterator& operator++()
        {
            size_t comma = rest.find(',');
            if (comma == std::string_view::npos)
                done = true;
            else
                rest.remove_prefix(comma + 1);
            return *this;
        }
        bool operator!=(const iterator& other) const { return done != other.done; }
    };
    iterator begin() const { return {text, text.empty()}; }
    iterator end() const { return {{}, true}; }

    bool empty() const { return text.empty(); }
    bool contains(std::string_view name) const
    {
        for (std::string_view n : *this)
            if (n == name)
                return true;
        return false;
    }
};

// One item of a record: a word and, after '=', its value (empty if none).
struct StateItem {
    std::string_view key;
    std::string_view value;
};

// The items of a record in the state file (state_line.h), as read.
struct ItemList {
    std::string_view text;

    struct iterator {
        NameList::iterator at;
        StateItem operator*() const
        {
            std::string_view item = *at;
            size_t eq = item.find('=');
            if (eq == std::string_view::npos)
                return {item, {}};
            // remove_prefix, not substr: the programs carry no exception
            // path for substr's out_of_range.
            std::string_view value = item;
            value.remove_prefix(eq + 1);
            return {item.substr(0, eq), value};
        }
        iterator& operator++()
        {
            ++at;
            return *this;
        }
        bool operator!=(const iterator& other) const { return at != other.at; }
    };
    iterator begin() const { return {NameList{text}.begin()}; }
    iterator end() const { return {NameList{text}.end()}; }

    bool empty() const { return text.empty(); }
    // The item with this word, if the list has one.
    bool find(std::string_view key, StateItem& found) const
    {
        for (StateItem item : *this)
            if (item.key == key) {
                found = item;
                return true;
            }
        return false;
    }
    bool has(std::string_view key) const
    {
        StateItem unused;
        return find(key, unused);
    }
};

struct StatusLine {
    std::string_view name;       //  1 service name
    int32_t pid = 0;             //  2 pid of the latest run process
    int64_t started = 0;         //  3 its start time
    bool ended = false;          //    4 and 5 are empty while it has not ended
    int32_t wait_status = 0;     //  4 its raw wait status
    int64_t reaped = 0;          //  5 when it was reaped
    bool manual = false;         //  6 "manual": started by hand
    bool sigterm_sent = false;   //    7 is empty when no SIGTERM since the start
    int64_t sigterm_time = 0;    //  7 when SIGTERM was last sent to it
    int32_t finish_pid = 0;      //  8 pid of the running finish process; 0: none
    NameList needs;              //  9 the services it needs
    NameList needed_by;          // 10 the services that need it
    ItemList items;              //    the state file's eleventh field; empty
                                 //    when read from the status file
};

inline constexpr int status_fields = 10;

// The wait status of a run process that the supervisor adopted from an
// earlier one (state_line.h, "adopted"): not its child, so its end is
// noticed but its status is never known. No status waitpid returns is
// negative.
inline constexpr int32_t unknown_wait_status = -1;

// The state of the record as a reader sees it. A status file line has no
// items, so a service waiting to be restarted or failed shows as down there.
inline Life life_seen(const StatusLine& line)
{
    if (!line.ended)
        return line.sigterm_sent ? Life::stopping : Life::running;
    if (line.finish_pid > 0)
        return Life::finishing;
    if (line.items.has(item_failed))
        return Life::failed;
    return line.items.has(item_restart_at) ? Life::waiting : Life::ended;
}

// ---- writing ----

namespace status_line_detail {

// Times go out through the widest unsigned type: on a 32-bit box unsigned
// long has 32 bits while time_t has 64.
inline unsigned long long wide(int64_t t)
{
    return static_cast<unsigned long long>(t);
}

template <class Names>
void put_names(FILE* out, const Names& names)
{
    const char* separator = "";
    for (std::string_view name : names) {
        fprintf(out, "%s%.*s", separator, static_cast<int>(name.size()), name.data());
        separator = ",";
    }
}

}  // namespace status_line_detail

// The ten fields, without the newline. The need lists of the line are not
// used: needs and needed_by give the names (each a range whose elements
// convert to std::string_view), so the supervisor hands over its chains as
// they are.
template <class Needs, class NeededBy>
void put_status_fields(FILE* out, const StatusLine& line, const Needs& needs,
                       const NeededBy& needed_by)
{
    using status_line_detail::wide;
    fprintf(out, "%.*s:%d:%llu", static_cast<int>(line.name.size()), line.name.data(),
            static_cast<int>(line.pid), wide(line.started));
    if (line.ended)
        fprintf(out, ":%d:%llu", static_cast<int>(line.wait_status), wide(line.reaped));
    else
        fputs("::", out);
    fputs(line.manual ? ":manual" : ":", out);
    if (line.sigterm_sent)
        fprintf(out, ":%llu", wide(line.sigterm_time));
    else
        fputc(':', out);
    if (line.finish_pid > 0)
        fprintf(out, ":%d", static_cast<int>(line.finish_pid));
    else
        fputc(':', out);
    fputc(':', out);
    status_line_detail::put_names(out, needs);
    fputc(':', out);
    status_line_detail::put_names(out, needed_by);
}

template <class Needs, class NeededBy>
void put_status_line(FILE* out, const StatusLine& line, const Needs& needs,
                     const NeededBy& needed_by)
{
    put_status_fields(out, line, needs, needed_by);
    fputc('\n', out);
}

// A line as it was read, written back with its own need lists.
inline void put_status_line(FILE* out, const StatusLine& line)
{
    put_status_line(out, line, line.needs, line.needed_by);
}

// ---- reading ----

namespace status_line_detail {

inline bool parse_unsigned(std::string_view text, uint64_t limit, uint64_t& value)
{
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

inline bool parse_time(std::string_view text, int64_t& time)
{
    uint64_t v;
    if (!parse_unsigned(text, INT64_MAX, v))
        return false;
    time = static_cast<int64_t>(v);
    return true;
}

inline bool parse_int32(std::string_view text, int32_t& number)
{
    bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    uint64_t v;
    if (!parse_unsigned(text, negative ? 0x80000000u : 0x7fffffffu, v))
        return false;
    number = static_cast<int32_t>(negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
    return true;
}

}  // namespace status_line_detail

// Splits a line (without its newline) at every ':' into at most max fields;
// the number of fields, or max + 1 when there are more.
inline size_t split_status_fields(std::string_view line, std::string_view* fields, size_t max)
{
    size_t n = 0;
    for (;;) {
        if (n == max)
            return max + 1;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            fields[n++] = line;
            return n;
        }
        fields[n++] = line.substr(0, colon);
        line.remove_prefix(colon + 1);
    }
}

// The ten fields, f[0] to f[9], in their forms; false for anything else.
// The names in line point into the fields.
inline bool parse_status_fields(const std::string_view* f, StatusLine& line)
{
    using namespace status_line_detail;
    if (f[0].empty())
        return false;
    line = StatusLine{};
    line.name = f[0];
    if (!parse_int32(f[1], line.pid) || !parse_time(f[2], line.started))
        return false;
    if (f[3].empty() != f[4].empty())
        return false;
    line.ended = !f[3].empty();
    if (line.ended && (!parse_int32(f[3], line.wait_status) || !parse_time(f[4], line.reaped)))
        return false;
    if (!f[5].empty() && f[5] != "manual")
        return false;
    line.manual = !f[5].empty();
    line.sigterm_sent = !f[6].empty();
    if (line.sigterm_sent && !parse_time(f[6], line.sigterm_time))
        return false;
    if (!f[7].empty() && (!parse_int32(f[7], line.finish_pid) || line.finish_pid <= 0))
        return false;
    line.needs = {f[8]};
    line.needed_by = {f[9]};
    return true;
}

// One line without its newline: exactly the ten fields (so a name with ':'
// in it is refused).
inline bool parse_status_line(std::string_view text, StatusLine& line)
{
    std::string_view fields[status_fields];
    return split_status_fields(text, fields, status_fields) == status_fields &&
           parse_status_fields(fields, line);
}
