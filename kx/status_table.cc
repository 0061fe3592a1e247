/*
 * Turns the last published picture into the output of kx status: one Row per service, printed as
 * an aligned table or as the chosen fields. Without names the rows follow the picture's records;
 * with names they follow the arguments, each looked up in the picture first and then among the
 * existing services. The rows hold views into the picture and into their own buffers, so the
 * picture is freed only after printing. The exit status is gathered on the way, and a supervisor
 * that is not running has the last word on it.
 */
#include "status_table.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string_view>

#include "channel.h"
#include "exit_codes.h"
#include "protocol/paths.h"
#include "protocol/state_line.h"
#include "service_check.h"
#include "service_state.h"
#include "status_fields.h"
#include "status_reader.h"

namespace {

constexpr int columns = 8;
constexpr const char* headings[columns] = {"NAME", "STATE", "PID", "FOR",
                                           "LAST END", "BY HAND", "NEEDS", "NEEDED BY"};

// One line of the table; the views point into the picture or the buffers.
struct Row {
    // Cells 1 to 4 set by fill_row point into that same row's buffers, so a row must be filled
    // where it will stay: a copy would still refer to the original.
    std::string_view cell[columns];
    char state[96];
    char pid[16];
    char since[32];
    char end[48];
    // For kx status -o: the record (null: the service never ran) and its name.
    const StatusLine* record;
    std::string_view name;
};

std::string_view or_dash(std::string_view text) { return text.empty() ? "-" : text; }

void fill_row(Row& row, const StatusLine& r, long long now)
{
    Life life = life_seen(r);
    // A live run is timed from its start, anything else from when it was reaped; a moment later
    // than now, after the clock was set back, shows as 0s.
    long long since = run_alive(life) ? r.started : r.reaped;
    snprintf(row.pid, sizeof row.pid, "%d", r.pid);
    format_duration(now > since ? now - since : 0, row.since, sizeof row.since);
    if (r.ended)
        describe_end(r.wait_status, row.end, sizeof row.end);
    else
        snprintf(row.end, sizeof row.end, "-");
    describe_state(r, now, row.state, sizeof row.state);
    row.record = &r;
    row.name = r.name;
    row.cell[0] = r.name;
    row.cell[1] = row.state;
    row.cell[2] = row.pid;
    row.cell[3] = row.since;
    row.cell[4] = row.end;
    row.cell[5] = r.manual ? "yes" : "no";
    row.cell[6] = or_dash(r.needs.text);
    row.cell[7] = or_dash(r.needed_by.text);
}

// A service that exists but has no record: it never ran under this supervisor.
void fill_never_ran(Row& row, std::string_view name)
{
    const char* cells[columns] = {"", "down", "-", "-", "-", "no", "-", "-"};
    for (int c = 0; c < columns; ++c)
        row.cell[c] = cells[c];
    row.cell[0] = name;
    row.record = nullptr;
    row.name = name;
}

void print_cells(const std::string_view* cell, const size_t* width)
{
    for (int c = 0; c < columns; ++c) {
        int size = static_cast<int>(cell[c].size());
        // The last column gets no padding, so lines carry no trailing blanks. A 3-byte cell in a
        // column 5 wide is followed by 2 blanks and the 2 that separate columns.
        if (c == columns - 1)
            printf("%.*s\n", size, cell[c].data());
        else
            printf("%.*s%*s  ", size, cell[c].data(), static_cast<int>(width[c]) - size, "");
    }
}

void print_rows(const Row* rows, size_t count)
{
    size_t width[columns];
    std::string_view head[columns];
    for (int c = 0; c < columns; ++c) {
        head[c] = headings[c];
        width[c] = head[c].size();
        for (size_t i = 0; i < count; ++i)
            if (rows[i].cell[c].size() > width[c])
                width[c] = rows[i].cell[c].size();
    }
    print_cells(head, width);
    for (size_t i = 0; i < count; ++i)
        print_cells(rows[i].cell, width);
}

}  // namespace

// Shows the two largest units and cuts off the rest: 7500 s is 2 h with 300 s over, which gives
// "2h05m".
void format_duration(long long s, char* out, size_t size)
{
    if (s < 60)
        snprintf(out, size, "%llds", s);
    else if (s < 3600)
        snprintf(out, size, "%lldm%02llds", s / 60, s % 60);
    else if (s < 86400)
        snprintf(out, size, "%lldh%02lldm", s / 3600, s % 3600 / 60);
    else
        snprintf(out, size, "%lldd%02lldh", s / 86400, s % 86400 / 3600);
}

int show_status(char* const* names, int count, const FieldList* fields)
{
    StatusPicture picture;
    bool readable = read_picture(picture);
    // Asked after the picture is read, so a supervisor that ends in between counts as not running
    // and its picture as stale.
    bool running = supervisor_running(control_path, lock_path);
    if (!readable) {
        report_unreadable(picture);
        return exit_not_reached;
    }
    if (!picture.present && !running) {
        fprintf(stderr, "kx: kx.master is not running and has left no status file\n");
        return exit_not_running;
    }
    long long now = static_cast<long long>(time(nullptr));
    int result = exit_done;
    size_t most = count ? static_cast<size_t>(count) : picture.count;
    // A name or record fills at most one row, so most is enough; an unknown name fills none. The
    // memory is raw: the fill functions set the cells, record and name of each row used.
    Row* rows = static_cast<Row*>(reallocate_or_exit(nullptr, (most + 1) * sizeof(Row)));
    size_t filled = 0;
    if (count == 0) {
        for (size_t i = 0; i < picture.count; ++i)
            fill_row(rows[filled++], picture.records[i], now);
    }
    for (int i = 0; i < count; ++i) {
        const StatusLine* r = find_record(picture, names[i]);
        if (r) {
            fill_row(rows[filled++], *r, now);
            if (life_seen(*r) != Life::running && result < exit_not_up)
                result = exit_not_up;
        } else if (service_exists(names[i])) {
            fill_never_ran(rows[filled++], names[i]);
            if (result < exit_not_up)
                result = exit_not_up;
        } else {
            fprintf(stderr, "kx: %s: no such service\n", names[i]);
            result = exit_unknown;
        }
    }
    if (fields) {
        for (size_t i = 0; i < filled; ++i)
            print_fields(*fields, rows[i].record, rows[i].name);
    } else {
        print_rows(rows, filled);
    }
    free(rows);
    if (picture.bad_lines)
        fprintf(stderr, "kx: %zu unreadable line%s in %s\n", picture.bad_lines,
                picture.bad_lines == 1 ? "" : "s", status_path);
    if (!running) {
        char age[32];
        format_duration(now > picture.written ? now - picture.written : 0, age, sizeof age);
        fprintf(stderr, "kx: kx.master is not running: this status is stale (written %s ago)\n", age);
        // This replaces whatever the rows gave, even exit_unknown.
        result = exit_not_running;
    }
    free_picture(picture);
    return result;
}
