/*
 * Prints chosen status fields of a service as one line. parse_fields turns the user's list into
 * positions in fields_table, and print_fields follows these positions to each field's printing
 * function, or to a fixed value when there is no record. The printing functions write straight to
 * standard output, so their order of calls is the order on the line.
 */
#include "status_fields.h"

#include <stdio.h>

#include "protocol/items.h"
#include "service_state.h"
#include "signal_names.h"

namespace {

using Put = void (*)(const StatusLine& r);

// An empty value becomes "-", so that the column does not vanish when a script splits the line at
// blanks.
void put_text(std::string_view text)
{
    if (text.empty())
        text = "-";
    fwrite(text.data(), 1, text.size(), stdout);
}

void put_number(long long n) { printf("%lld", n); }

void put_name(const StatusLine& r) { put_text(r.name); }
void put_state(const StatusLine& r) { put_text(life_word(life_seen(r))); }
void put_pid(const StatusLine& r) { put_number(r.pid); }
// The start time while the process is alive, otherwise the time it was reaped.
void put_since(const StatusLine& r) { put_number(run_alive(life_seen(r)) ? r.started : r.reaped); }
void put_ready(const StatusLine& r) { put_text(is_ready(r) ? "yes" : "no"); }
void put_restarts(const StatusLine& r) { put_number(item_number(r, item_restarts)); }
void put_deaths(const StatusLine& r) { put_number(item_number(r, item_deaths)); }
void put_by_hand(const StatusLine& r) { put_text(r.manual ? "yes" : "no"); }
void put_needs(const StatusLine& r) { put_text(r.needs.text); }
void put_needed_by(const StatusLine& r) { put_text(r.needed_by.text); }

// exit=N, signal=NAME (signal=N without a name), with ",core" when a core
// was dumped; "-" while it runs.
void put_last_end(const StatusLine& r)
{
    if (!r.ended) {
        put_text("");
        return;
    }
    // The low seven bits hold the signal, 0 for a normal exit, whose code is in the next byte: 256
    // prints exit=1. Bit 0x80 marks a core dump, so 139 is signal 11 with ",core".
    int low = r.wait_status & 0x7f;
    if (low == 0) {
        printf("exit=%d", (r.wait_status >> 8) & 0xff);
        return;
    }
    if (const char* name = signal_name(low))
        printf("signal=%s", name);
    else
        printf("signal=%d", low);
    if (r.wait_status & 0x80)
        fputs(",core", stdout);
}

void put_restart_at(const StatusLine& r)
{
    if (life_seen(r) == Life::waiting)
        put_number(item_number(r, item_restart_at));
    else
        put_text("");
}

// never_ran is null only for the name field, where print_fields puts the caller's name instead.
struct Field {
    std::string_view name;
    Put put;
    const char* never_ran;   // the value for a service without a record
};

constexpr Field fields_table[] = {
    {"name", put_name, nullptr},         {"state", put_state, "down"},
    {"pid", put_pid, "-"},               {"since", put_since, "-"},
    {"last-end", put_last_end, "-"},     {"ready", put_ready, "no"},
    {"restarts", put_restarts, "0"},     {"by-hand", put_by_hand, "no"},
    {"needs", put_needs, "-"},           {"needed-by", put_needed_by, "-"},
    {"deaths", put_deaths, "0"},         {"restart-at", put_restart_at, "-"},
};

constexpr size_t field_count = sizeof fields_table / sizeof fields_table[0];

}  // namespace

// Kept by hand beside fields_table: a field added there must be added here too.
const char field_names[] =
    "name, state, pid, since, last-end, ready, restarts, by-hand, needs, needed-by, deaths, "
    "restart-at";

// For "name,pid" the first round stores 0 and drops "name,", the second stores 2 and finds no
// comma. A trailing comma leaves an empty word, which is refused. Repeated fields are allowed.
// After a failure fields may be partly filled, and bad points into text.
bool parse_fields(std::string_view text, FieldList& fields, std::string_view& bad)
{
    fields.count = 0;
    bad = text;
    if (text.empty())
        return false;
    for (;;) {
        size_t comma = text.find(',');
        std::string_view word = text.substr(0, comma);
        size_t id = 0;
        while (id < field_count && fields_table[id].name != word)
            ++id;
        if (id == field_count) {
            bad = word;
            return false;
        }
        // bad still holds the whole text from the start, since no single word is at fault.
        if (fields.count == FieldList::most)
            return false;
        fields.ids[fields.count++] = static_cast<unsigned char>(id);
        if (comma == std::string_view::npos)
            return true;
        text.remove_prefix(comma + 1);
    }
}

void print_fields(const FieldList& fields, const StatusLine* r, std::string_view name)
{
    for (size_t i = 0; i < fields.count; ++i) {
        if (i > 0)
            fputc(' ', stdout);
        const Field& f = fields_table[fields.ids[i]];
        if (r)
            f.put(*r);
        else
            put_text(f.never_ran ? f.never_ran : name);
    }
    fputc('\n', stdout);
}
