#include "status_table.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "channel.h"
#include "exit_codes.h"
#include "paths.h"
#include "service_check.h"
#include "status_reader.h"

namespace {

constexpr int columns = 8;
constexpr const char* headings[columns] = {"NAME", "STATE", "PID", "FOR",
                                           "LAST END", "BY HAND", "NEEDS", "NEEDED BY"};

using Row = std::vector<std::string>;

std::string or_dash(const std::string& text) { return text.empty() ? "-" : text; }

Row row_of(const StatusRecord& r, long long now)
{
    ServiceState state = state_of(r);
    bool running = state == ServiceState::up || state == ServiceState::stopping;
    long long since = running ? r.start_time : r.exit_time;
    return {r.name,
            state_word(state),
            std::to_string(r.pid),
            format_duration(now > since ? now - since : 0),
            r.exited ? describe_end(r.exit_status) : "-",
            r.manual ? "yes" : "no",
            or_dash(r.needs),
            or_dash(r.needed_by)};
}

void print_rows(const std::vector<Row>& rows)
{
    size_t width[columns];
    for (int c = 0; c < columns; ++c)
        width[c] = strlen(headings[c]);
    for (const Row& row : rows)
        for (int c = 0; c < columns; ++c)
            if (row[c].size() > width[c])
                width[c] = row[c].size();
    auto print = [&](auto cell) {
        for (int c = 0; c < columns; ++c) {
            if (c == columns - 1)
                printf("%s\n", cell(c));
            else
                printf("%-*s  ", static_cast<int>(width[c]), cell(c));
        }
    };
    print([](int c) { return headings[c]; });
    for (const Row& row : rows)
        print([&](int c) { return row[c].c_str(); });
}

}  // namespace

std::string format_duration(long long s)
{
    char text[32];
    if (s < 60)
        snprintf(text, sizeof text, "%llds", s);
    else if (s < 3600)
        snprintf(text, sizeof text, "%lldm%02llds", s / 60, s % 60);
    else if (s < 86400)
        snprintf(text, sizeof text, "%lldh%02lldm", s / 3600, s % 3600 / 60);
    else
        snprintf(text, sizeof text, "%lldd%02lldh", s / 86400, s % 86400 / 3600);
    return text;
}

int show_status(const std::vector<std::string>& names)
{
    StatusPicture picture;
    bool readable = read_status(status_path, picture);
    bool running = supervisor_running(control_path);
    if (!readable) {
        perror(status_path);
        return running ? exit_not_reached : exit_not_running;
    }
    if (!picture.present && !running) {
        fprintf(stderr, "kx: kx.master is not running and has left no status file\n");
        return exit_not_running;
    }
    long long now = static_cast<long long>(time(nullptr));
    int result = exit_done;
    std::vector<Row> rows;
    if (names.empty()) {
        for (const StatusRecord& r : picture.records)
            rows.push_back(row_of(r, now));
    }
    for (const std::string& name : names) {
        const StatusRecord* r = find_record(picture, name);
        if (r) {
            rows.push_back(row_of(*r, now));
            if (state_of(*r) != ServiceState::up && result < exit_not_up)
                result = exit_not_up;
        } else if (service_exists(name)) {
            rows.push_back({name, "down", "-", "-", "-", "no", "-", "-"});
            if (result < exit_not_up)
                result = exit_not_up;
        } else {
            fprintf(stderr, "kx: %s: no such service\n", name.c_str());
            result = exit_unknown;
        }
    }
    print_rows(rows);
    for (const std::string& line : picture.bad_lines)
        fprintf(stderr, "kx: unreadable status line: %s\n", line.c_str());
    if (!running) {
        fprintf(stderr, "kx: kx.master is not running: this status is stale (written %s ago)\n",
                format_duration(now > picture.written ? now - picture.written : 0).c_str());
        return exit_not_running;
    }
    return result;
}
