/*
 * Writes the supervisor's state as lines of text and reads it back, so that a new program can go
 * on where the old one stopped. Both directions work from one table of fields, and records refer
 * to each other by position in the service list. Reading first gathers everything in a Reading,
 * mostly as views into the text, and checks it as a whole; input, marks and the pass count are set
 * only once nothing can be refused any more. Unknown keys are passed over, while a bad value ends
 * the reading with a reason.
 */
#include "handover.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <type_traits>

#include "control.h"
#include "marks.h"
#include "need_links.h"
#include "record_restore.h"
#include "service_logger.h"
#include "service_table.h"
#include "status_file.h"
#include "system.h"

namespace {

// Together these make the first line, "kx.handover 1". Both are compared exactly, so raising the
// version makes a reader of the old one refuse the text; an added field needs no new version,
// since unknown keys are skipped.
constexpr std::string_view magic = "kx.handover";
constexpr std::string_view version = "1";

// Indexed by the numeric value of Life when writing and searched for that index when reading, so
// the order here must follow the enum's.
constexpr const char* life_names[life_states] = {"running", "stopping", "ended",
                                                  "finishing", "waiting", "failed"};

// ---- one value of a field, as text ----

template <class T>
void put_value(FILE* out, T value)
{
    // bool and Life come before the general cases because neither is a signed type: both would
    // otherwise be written, and read back, as plain unsigned numbers.
    if constexpr (std::is_same_v<T, bool>)
        fputs(value ? "1" : "0", out);
    else if constexpr (std::is_same_v<T, Life>)
        fputs(life_names[static_cast<int>(value)], out);
    else if constexpr (std::is_signed_v<T>)
        fprintf(out, "%lld", static_cast<long long>(value));
    else
        fprintf(out, "%llu", static_cast<unsigned long long>(value));
}

bool parse_digits(std::string_view text, unsigned long long limit, unsigned long long& value)
{
    // Twenty digits are enough for the largest 64-bit number. An empty text is no number, not 0.
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        unsigned long long digit = static_cast<unsigned long long>(c - '0');
        // Tested before multiplying, so value cannot overflow. With a limit of 255 and 25 read so
        // far, a 5 passes (250 / 10 is 25) and a 6 does not (249 / 10 is 24). The limit must be at
        // least 9, or limit - digit would wrap.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

// The reverse of put_value. The whole text must be the value, with no blanks or sign beyond a
// leading minus for signed types, and value is written only on success.
template <class T>
bool get_value(std::string_view text, T& value)
{
    if constexpr (std::is_same_v<T, bool>) {
        if (text != "0" && text != "1")
            return false;
        value = text == "1";
        return true;
    } else if constexpr (std::is_same_v<T, Life>) {
        for (int i = 0; i < life_states; ++i)
            if (text == life_names[i]) {
                value = static_cast<Life>(i);
                return true;
            }
        return false;
    } else if constexpr (std::is_signed_v<T>) {
        bool negative = !text.empty() && text.front() == '-';
        if (negative)
            text.remove_prefix(1);
        unsigned long long limit = static_cast<unsigned long long>(std::numeric_limits<T>::max());
        unsigned long long v;
        // A negative number may be one larger in magnitude than a positive one. A lone "-" leaves
        // an empty text, which parse_digits refuses.
        if (!parse_digits(text, negative ? limit + 1 : limit, v))
            return false;
        // Goes through v - 1 because the magnitude of the smallest value does not fit the signed
        // type. For 32 bits, 2147483648 becomes 2147483647, is negated, and one more is taken off:
        // -2147483648. For "-0" the subtraction wraps and the result is still 0.
        value = negative ? static_cast<T>(-static_cast<long long>(v - 1) - 1) : static_cast<T>(v);
        return true;
    } else {
        unsigned long long v;
        if (!parse_digits(text, std::numeric_limits<T>::max(), v))
            return false;
        value = static_cast<T>(v);
        return true;
    }
}

// ---- the fields of a record ----

enum class Role : unsigned char {
    value,
    descriptor,   // a descriptor the record holds (above 0 when held): passed on
};

// One row of the field table. Plain function pointers hide the member's type, so fields of
// different types share one array; number gives the value in a common type, which the descriptor
// checks compare.
struct FieldSpec {
    const char* key;
    Role role;
    void (*put)(FILE* out, const Service& s);
    bool (*get)(std::string_view text, Service& s);
    long long (*number)(const Service& s);
};

// The member is a template argument rather than a captured variable: a lambda with a capture would
// not convert to the function pointers FieldSpec holds.
template <auto member>
constexpr FieldSpec field(const char* key, Role role = Role::value)
{
    return {
        key,
        role,
        [](FILE* out, const Service& s) { put_value(out, s.*member); },
        [](std::string_view text, Service& s) { return get_value(text, s.*member); },
        [](const Service& s) { return static_cast<long long>(s.*member); },
    };
}

// A field of a plain record within the record (the respawn limits).
template <auto outer, auto member>
constexpr FieldSpec field(const char* key)
{
    return {
        key,
        Role::value,
        [](FILE* out, const Service& s) { put_value(out, (s.*outer).*member); },
        [](std::string_view text, Service& s) { return get_value(text, (s.*outer).*member); },
        [](const Service& s) { return static_cast<long long>((s.*outer).*member); },
    };
}

// Every field of a record that an upgrade carries over, one line each: a
// field added to Service is added here (a descriptor with Role::descriptor,
// so that it is passed on). Whether it is wanted (manual, the count of the
// links that need it) and the links themselves are written apart: they are
// rebuilt through want.h and need_links.h.
constexpr FieldSpec handover_fields[] = {
    field<&Service::life>("life"),
    field<&Service::pid>("pid"),
    field<&Service::start_time>("start-time"),
    field<&Service::sigterm_sent>("sigterm-sent"),
    field<&Service::sigterm_time>("sigterm-time"),
    field<&Service::exit_status>("exit-status"),
    field<&Service::exit_time>("exit-time"),
    field<&Service::finish_pid>("finish-pid"),
    field<&Service::restart_requested>("restart-requested"),
    field<&Service::adopted>("adopted"),
    field<&Service::start_ticks>("start-ticks"),
    field<&Service::respawn>("respawn"),
    field<&Service::limits, &RespawnLimits::delay>("respawn-delay"),
    field<&Service::limits, &RespawnLimits::max_delay>("respawn-max-delay"),
    field<&Service::limits, &RespawnLimits::quick>("respawn-quick"),
    field<&Service::limits, &RespawnLimits::give_up>("respawn-give-up"),
    field<&Service::quick_deaths>("quick-deaths"),
    field<&Service::restarts>("restarts"),
    field<&Service::run_started_ms>("run-started-ms"),
    field<&Service::restart_at_ms>("restart-at-ms"),
    field<&Service::restart_at>("restart-at"),
    field<&Service::links_kept>("links-kept"),
    field<&Service::notify_fd>("notify-fd"),
    field<&Service::ready_pipe>("ready-pipe", Role::descriptor),
    field<&Service::ready>("ready"),
    field<&Service::log_read_fd>("log-read-fd", Role::descriptor),
    field<&Service::log_write_fd>("log-write-fd", Role::descriptor),
    field<&Service::logger_pid>("logger-pid"),
    field<&Service::logger_started_ms>("logger-started-ms"),
};

// Null for a key the table does not have, which the reader takes as a field of a later program and
// not as an error.
const FieldSpec* field_named(std::string_view key)
{
    for (const FieldSpec& f : handover_fields)
        if (key == f.key)
            return &f;
    return nullptr;
}

// ---- writing ----

uint32_t position_of(const Service* record)
{
    // Counts from 0 in list order, the order in which write_handover writes the records, so the
    // number is also the record's index in the reader's array. The record must be on the list, as
    // nothing else ends the walk.
    uint32_t at = 0;
    for (const Service* s = service_list; s != record; s = s->next_record)
        ++at;
    return at;
}

// A link sits in two chains, one for each of its ends; the template arguments choose the pointer
// to follow and the end to name. A service needing the first and third records gets "needs 0,2".
template <NeedLink* NeedLink::*next, Service* NeedLink::*other>
void put_chain(FILE* out, const char* key, const NeedLink* first)
{
    // No line at all for an empty chain, since read_indices refuses an empty list.
    if (!first)
        return;
    fprintf(out, "%s ", key);
    for (const NeedLink* l = first; l; l = l->*next)
        fprintf(out, "%s%lu", l == first ? "" : ",", static_cast<unsigned long>(position_of(l->*other)));
    fputc('\n', out);
}

void put_record(FILE* out, const Service* s)
{
    // The record line must come first: the reader gives the lines that follow to the record named
    // last.
    fprintf(out, "record %s\nmanual %d\n", s->dir_name, s->manual ? 1 : 0);
    for (const FieldSpec& f : handover_fields) {
        fprintf(out, "%s ", f.key);
        f.put(out, *s);
        fputc('\n', out);
    }
    put_chain<&NeedLink::next_need, &NeedLink::dependency>(out, "needs", s->needs);
    put_chain<&NeedLink::next_user, &NeedLink::service>(out, "needed-by", s->needed_by);
}

// ---- reading ----

// The words before and after the first blank (value empty without one).
// substr past the start could throw, which would pull the unwinder in.
void split_at_blank(std::string_view line, std::string_view& key, std::string_view& value)
{
    size_t blank = line.find(' ');
    // Without a blank, find gives npos and substr takes the whole line. Only the first blank
    // splits, so "mark 17 boot" yields "mark" and "17 boot", and read_mark splits the value again.
    key = line.substr(0, blank);
    value = line;
    value.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
}

// A line at a time; the last line must end in a newline like the others.
struct Lines {
    // What has not been read yet. read_input also takes its bytes straight from here, so newlines
    // within them do not end a line and are not counted in number.
    std::string_view rest;
    size_t number = 0;

    bool next(std::string_view& line)
    {
        size_t nl = rest.find('\n');
        if (nl == std::string_view::npos)
            return false;
        line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        ++number;
        return true;
    }
};

// The name is a view into the handover text without a NUL, so it is copied out before it is passed
// on as a C string.
struct LeavingLoggerLine {
    pid_t pid;
    std::string_view name;
};

// Everything gathered from one text before it is put to use. The marks, the input and the logger
// names point into that text, which must stay in place until read_handover is done with them. The
// arrays belong to the Reading, and read_handover frees them or hands them on.
struct Reading {
    Lines lines;
    HandoverDescriptors descriptors;
    PublishedCount count {};
    KeptMark marks[marks_kept];
    size_t mark_count = 0;
    std::string_view input;
    LeavingLoggerLine* leaving = nullptr;   // allocate_block
    size_t leaving_count = 0;
    RestoredRecord* records = nullptr;
    size_t record_count = 0;
    char* why;
    size_t why_size;
};

bool refuse(Reading& r, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Returns false on all paths, so that a caller can refuse and return in one statement. snprintf
// reports the length it wanted, not what it wrote; when the line number alone fills the buffer,
// the reason is left out instead of being written past the end.
bool refuse(Reading& r, const char* format, ...)
{
    int n = snprintf(r.why, r.why_size, "line %zu: ", r.lines.number);
    va_list args;
    va_start(args, format);
    if (n >= 0 && static_cast<size_t>(n) < r.why_size)
        vsnprintf(r.why + n, r.why_size - static_cast<size_t>(n), format, args);
    va_end(args);
    return false;
}

// As a control line would name it: graphic bytes only.
bool valid_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (c < 0x21 || c > 0x7e)
            return false;
    return true;
}

bool add_record(Reading& r, std::string_view name)
{
    if (!valid_name(name))
        return refuse(r, "not a service name");
    // Names must be unique, as a name is how commands and messages find a record. Compared before
    // anything is allocated, so there is nothing to undo here.
    for (size_t i = 0; i < r.record_count; ++i)
        if (name == r.records[i].record->dir_name)
            return refuse(r, "%.*s: named twice", static_cast<int>(name.size()), name.data());
    char copy[control_line_size];
    if (name.size() >= sizeof copy)
        return refuse(r, "name too long");
    memcpy(copy, name.data(), name.size());
    copy[name.size()] = '\0';
    auto* grown = static_cast<RestoredRecord*>(
        allocate_block((r.record_count + 1) * sizeof(RestoredRecord)));
    // Asked for after the array, so that on failure of either there is no service to give back.
    // r.records is replaced only when both are there, which leaves r whole for the clean-up in
    // read_handover.
    Service* s = grown ? allocate_service(copy) : nullptr;
    if (!s) {
        free_block(grown);
        return refuse(r, "no room for a record");
    }
    for (size_t i = 0; i < r.record_count; ++i)
        grown[i] = r.records[i];
    grown[r.record_count] = RestoredRecord{};
    grown[r.record_count].record = s;
    free_block(r.records);
    r.records = grown;
    ++r.record_count;
    return true;
}

bool read_indices(std::string_view text, IndexList& list)
{
    // A list that already has entries means a second line of the same key for this record.
    if (text.empty() || list.count)
        return false;
    for (;;) {
        size_t comma = text.find(',');
        unsigned long long index;
        // For "0,2" the rounds see "0" and then "2"; a trailing comma leaves an empty text, which
        // parse_digits refuses. An index is not compared with the number of records here, because
        // it may name one that is read later.
        if (!parse_digits(text.substr(0, comma), UINT32_MAX, index) ||
            !append_index(list, static_cast<uint32_t>(index)))
            return false;
        if (comma == std::string_view::npos)
            return true;
        text.remove_prefix(comma + 1);
    }
}

// Tells a misplaced line from an unknown one: a known key before the first record is refused, an
// unknown key there is skipped.
bool known_record_key(std::string_view key)
{
    return key == "manual" || key == "needs" || key == "needed-by" || field_named(key);
}

bool read_record_line(Reading& r, std::string_view key, std::string_view value)
{
    if (r.record_count == 0) {
        if (known_record_key(key))
            return refuse(r, "%.*s before any record", static_cast<int>(key.size()), key.data());
        return true;   // an item of a later program
    }
    // Fields carry no record name; they belong to the record added last.
    RestoredRecord& current = r.records[r.record_count - 1];
    bool ok;
    if (key == "manual")
        ok = get_value(value, current.manual);
    else if (key == "needs")
        ok = read_indices(value, current.needs);
    else if (key == "needed-by")
        ok = read_indices(value, current.needed_by);
    else if (const FieldSpec* f = field_named(key))
        ok = f->get(value, *current.record);
    else
        return true;   // a field of a later program
    if (!ok)
        return refuse(r, "%.*s: bad value", static_cast<int>(key.size()), key.data());
    return true;
}

bool read_mark(Reading& r, std::string_view value)
{
    std::string_view time, token;
    split_at_blank(value, time, token);
    long long when;
    if (!get_value(time, when))
        return refuse(r, "mark: bad time");
    if (!valid_mark_token(token))
        return refuse(r, "mark: bad token");
    // More than the ring holds: the oldest go, as they would have.
    if (r.mark_count == marks_kept) {
        // Marks are held in the order read, so index 0 is the one that goes, and read_handover
        // notes the rest in that same order.
        memmove(r.marks, r.marks + 1, (marks_kept - 1) * sizeof r.marks[0]);
        --r.mark_count;
    }
    r.marks[r.mark_count++] = {token, static_cast<time_t>(when)};
    return true;
}

bool read_leaving_logger(Reading& r, std::string_view value)
{
    std::string_view number, name;
    split_at_blank(value, number, name);
    pid_t pid;
    // The length limit leaves room for the NUL in the fixed buffer of restore_leaving_loggers,
    // which copies without a check of its own.
    if (!get_value(number, pid) || pid <= 0 || !valid_name(name) || name.size() >= control_line_size)
        return refuse(r, "leaving-logger: bad pid or name");
    auto* grown = static_cast<LeavingLoggerLine*>(
        allocate_block((r.leaving_count + 1) * sizeof(LeavingLoggerLine)));
    if (!grown)
        return refuse(r, "no room for the loggers");
    for (size_t i = 0; i < r.leaving_count; ++i)
        grown[i] = r.leaving[i];
    grown[r.leaving_count++] = {pid, name};
    free_block(r.leaving);
    r.leaving = grown;
    return true;
}

// Added oldest first, so that the list runs in the order it was written.
void restore_leaving_loggers(const Reading& r)
{
    char name[control_line_size];
    // Counts down from the last line: with three loggers the order is 2, 1, 0. The test comes
    // before the decrement takes effect in the body, so a count of 0 runs no round.
    for (size_t i = r.leaving_count; i-- > 0;) {
        memcpy(name, r.leaving[i].name.data(), r.leaving[i].name.size());
        name[r.leaving[i].name.size()] = '\0';
        // Without room its end is logged as an unknown child's: nothing lost.
        add_leaving_logger(r.leaving[i].pid, name);
    }
}

// The callback visit_leaving_loggers is given; out is the FILE that write_handover passes through
// it untyped.
void put_leaving_logger(void* out, pid_t pid, const char* name)
{
    fprintf(static_cast<FILE*>(out), "leaving-logger %d %s\n", static_cast<int>(pid), name);
}

bool read_input(Reading& r, std::string_view value)
{
    unsigned long long size;
    // The input is raw bytes and may hold newlines, so its length is stated: "input 5" is followed
    // by five bytes and a newline of their own. The limit also keeps size + 1 below from
    // overflowing.
    if (!parse_digits(value, unexecuted_input_size, size))
        return refuse(r, "input: bad size");
    // The length is compared first, which makes the index in the second test valid. With size 0 an
    // empty line must still follow.
    if (r.lines.rest.size() < size + 1 || r.lines.rest[size] != '\n')
        return refuse(r, "input: cut short");
    r.input = r.lines.rest.substr(0, size);
    r.lines.rest.remove_prefix(size + 1);
    return true;
}

bool add_kept(Reading& r, std::string_view value)
{
    int fd;
    // 0 is allowed here, unlike for the lock, because the control FIFO is descriptor 0 and is on
    // the list of kept ones.
    if (!get_value(value, fd) || fd < 0)
        return refuse(r, "keep: not a descriptor");
    auto* grown = static_cast<int*>(allocate_block((r.descriptors.kept_count + 1) * sizeof(int)));
    if (!grown)
        return refuse(r, "no room for the descriptors");
    // With nothing kept so far there may be no array to copy from, and memcpy must not get a null
    // pointer even for no bytes.
    if (r.descriptors.kept_count)
        memcpy(grown, r.descriptors.kept, r.descriptors.kept_count * sizeof(int));
    free_block(r.descriptors.kept);
    grown[r.descriptors.kept_count++] = fd;
    r.descriptors.kept = grown;
    return true;
}

bool read_line(Reading& r, std::string_view key, std::string_view value)
{
    // These keys are taken before the record's fields are looked at, wherever the line stands. A
    // row in handover_fields with one of these names would not be reached.
    if (key == "pass")
        return get_value(value, r.count.passes) || refuse(r, "pass: bad number");
    if (key == "state-published")
        return get_value(value, r.count.state_published) || refuse(r, "state-published: bad value");
    if (key == "lock")
        return (get_value(value, r.descriptors.lock_fd) && r.descriptors.lock_fd > 0) ||
               refuse(r, "lock: not a descriptor");
    if (key == "keep")
        return add_kept(r, value);
    if (key == "mark")
        return read_mark(r, value);
    if (key == "input")
        return read_input(r, value);
    if (key == "leaving-logger")
        return read_leaving_logger(r, value);
    if (key == "record")
        return add_record(r, value);
    return read_record_line(r, key, value);
}

// Every line up to "end", which must be the last one.
bool read_all(Reading& r)
{
    std::string_view line;
    if (!r.lines.next(line))
        return refuse(r, "empty");
    std::string_view key, value;
    split_at_blank(line, key, value);
    if (key != magic)
        return refuse(r, "not a handover");
    if (value != version)
        return refuse(r, "version %.*s, not %.*s", static_cast<int>(value.size()), value.data(),
                      static_cast<int>(version.size()), version.data());
    while (r.lines.next(line)) {
        if (line == "end") {
            // "end" shows that the text was written to its end, so nothing may follow it. An "end"
            // within the input does not count, as read_input has already taken those bytes.
            if (!r.lines.rest.empty())
                return refuse(r, "more after the end");
            if (r.descriptors.lock_fd < 0)
                return refuse(r, "no lock");
            return true;
        }
        split_at_blank(line, key, value);
        if (!read_line(r, key, value))
            return false;
    }
    ++r.lines.number;
    return refuse(r, "cut short (no end)");
}

bool is_kept(const HandoverDescriptors& d, long long fd)
{
    for (size_t i = 0; i < d.kept_count; ++i)
        if (d.kept[i] == fd)
            return true;
    return false;
}

int compare_descriptors(const void* a, const void* b)
{
    // Compared rather than subtracted, since a long long difference may not fit the int that qsort
    // expects.
    long long x = *static_cast<const long long*>(a), y = *static_cast<const long long*>(b);
    return x < y ? -1 : x > y;
}

// A descriptor a record holds must have been passed on, and be no other's
// (nor held twice by one record): a record would otherwise read from, and
// later close, the FIFO, the lock or another record's pipe.
bool descriptors_agree(Reading& r)
{
    size_t count = 0;
    for (size_t i = 0; i < r.record_count; ++i)
        for (const FieldSpec& f : handover_fields) {
            // Two passes over the same fields: this one checks the descriptors and counts them,
            // the later one fills an array of that size. Both leave out negative values, which
            // mean that none is held.
            if (f.role != Role::descriptor)
                continue;
            long long fd = f.number(*r.records[i].record);
            if (fd < 0)
                continue;
            // 0 to 2 are the control FIFO and the standard descriptors, which no record may own
            // even though 0 is on the kept list.
            if (fd <= 2 || fd == r.descriptors.lock_fd || !is_kept(r.descriptors, fd))
                return refuse(r, "%s: %s %lld is not a descriptor passed on for it",
                              r.records[i].record->dir_name, f.key, fd);
            ++count;
        }
    // A single descriptor cannot be held twice, and with none there would be an array of no bytes
    // to ask for.
    if (count < 2)
        return true;
    auto* held = static_cast<long long*>(allocate_block(count * sizeof(long long)));
    if (!held)
        return refuse(r, "no room for the descriptors");
    size_t n = 0;
    for (size_t i = 0; i < r.record_count; ++i)
        for (const FieldSpec& f : handover_fields)
            if (f.role == Role::descriptor && f.number(*r.records[i].record) >= 0)
                held[n++] = f.number(*r.records[i].record);
    // Sorting puts equal values side by side, so one pass over neighbours finds a repeat: 7, 5, 7
    // becomes 5, 7, 7. The -1 below can mean "none found" because the values held are above 2.
    qsort(held, n, sizeof held[0], compare_descriptors);
    long long twice = -1;
    for (size_t i = 1; i < n && twice < 0; ++i)
        if (held[i] == held[i - 1])
            twice = held[i];
    free_block(held);
    return twice < 0 || refuse(r, "descriptor %lld is held twice", twice);
}

}  // namespace

// Gives the caller an array to free with free_block. The count is at least 2 on success, so 0 is
// free to mean that there was no room.
size_t handover_descriptors(int lock_fd, int** fds)
{
    // Two for the FIFO and the lock. The condition here and in the filling loop must stay the
    // same, or the array would be overrun.
    size_t count = 2;
    for (const Service* s = service_list; s; s = s->next_record)
        for (const FieldSpec& f : handover_fields)
            count += f.role == Role::descriptor && f.number(*s) > 0;
    *fds = static_cast<int*>(allocate_block(count * sizeof(int)));
    if (!*fds)
        return 0;
    size_t n = 0;
    (*fds)[n++] = 0;
    (*fds)[n++] = lock_fd;
    for (const Service* s = service_list; s; s = s->next_record)
        for (const FieldSpec& f : handover_fields)
            if (f.role == Role::descriptor && f.number(*s) > 0)
                (*fds)[n++] = static_cast<int>(f.number(*s));
    return n;
}

bool write_handover(FILE* out, int lock_fd)
{
    fprintf(out, "%.*s %.*s\n", static_cast<int>(magic.size()), magic.data(),
            static_cast<int>(version.size()), version.data());
    PublishedCount count = published_count();
    fprintf(out, "pass %llu\nstate-published %d\nlock %d\n",
            static_cast<unsigned long long>(count.passes), count.state_published ? 1 : 0, lock_fd);
    int* fds;
    size_t n = handover_descriptors(lock_fd, &fds);
    if (n == 0)
        return false;
    // The reader accepts a record's descriptor only if it appears among these lines, so they come
    // from the same function that lists what is to be passed on.
    for (size_t i = 0; i < n; ++i)
        fprintf(out, "keep %d\n", fds[i]);
    free_block(fds);
    KeptMark marks[marks_kept];
    n = kept_marks(marks);
    for (size_t i = 0; i < n; ++i)
        fprintf(out, "mark %lld %.*s\n", static_cast<long long>(marks[i].when),
                static_cast<int>(marks[i].token.size()), marks[i].token.data());
    visit_leaving_loggers(put_leaving_logger, out);
    // Static to keep 16384 bytes off the stack. input points into it, so it must stay unchanged
    // until the fwrite below.
    static char room[unexecuted_input_size];
    std::string_view input = unexecuted_input(room);
    fprintf(out, "input %zu\n", input.size());
    fwrite(input.data(), 1, input.size(), out);
    fputc('\n', out);
    for (const Service* s = service_list; s; s = s->next_record)
        put_record(out, s);
    fputs("end\n", out);
    // The stream remembers an earlier error, so one test covers the writes above. Nothing is
    // flushed here: bytes still in the buffer can fail later, which the caller sees when it
    // flushes or closes.
    return !ferror(out);
}

bool read_handover(std::string_view text, HandoverDescriptors& descriptors, char* why,
                   size_t why_size)
{
    Reading r;
    r.lines.rest = text;
    r.why = why;
    r.why_size = why_size;
    // The descriptors are checked after the last line, because the reader does not insist on keep
    // and lock lines coming before the records.
    bool done = read_all(r) && descriptors_agree(r);
    if (done && !restore_records(r.records, r.record_count))
        done = refuse(r, "the records' links do not agree, or no room for them");
    // Runs on both outcomes. The flag is true only after a refusal; after a success the records
    // are in use and must outlive this call.
    free_restored(r.records, r.record_count, !done);
    free_block(r.records);
    if (done)
        restore_leaving_loggers(r);
    free_block(r.leaving);
    if (!done) {
        // After a refusal the caller's descriptors are left as they were, so the kept array has no
        // other owner and goes here.
        free_block(r.descriptors.kept);
        return false;
    }
    restore_unexecuted_input(r.input);
    // Marks from before would otherwise mix with those handed over. Noting the latter in the order
    // read, each with its own time, keeps their sequence.
    forget_marks();
    for (size_t i = 0; i < r.mark_count; ++i)
        note_mark(r.marks[i].token, r.marks[i].when);
    resume_published_count(r.count);
    // From here the caller owns the kept array.
    descriptors = r.descriptors;
    return true;
}
