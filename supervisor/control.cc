#include "control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <errno.h>

#include "launcher.h"
#include "life.h"
#include "log_sink.h"
#include "marks.h"
#include "need_links.h"
#include "protocol/paths.h"
#include "service_table.h"
#include "system.h"
#include "want.h"

namespace {

// The POSIX locale's classes, without consulting the locale machinery.
constexpr bool is_graphic(unsigned char c) { return c >= 0x21 && c <= 0x7e; }
constexpr bool is_blank(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// The line being assembled; it outlives one drain so that a command written
// in several pieces is still executed whole.
char pending_line[control_line_size];
size_t pending_fill = 0;

constexpr size_t read_block_size = 4096;

// Bytes read but not yet looked at: what followed an upgrade line in its
// read (the new program executes it, or the old one once the upgrade has
// failed), or what a handover brought. Whenever it holds anything, no line
// is being assembled.
char backlog[unexecuted_input_size];
size_t backlog_size = 0;

// Upgrade lines executed and not yet taken by the main loop.
unsigned upgrade_requests = 0;

void collect_garbage()
{
    Service* next;
    for (Service* s = service_list; s; s = next) {
        next = s->next_record;
        apply_event(s, Event::collect);
    }
}

// The keyword at the very start of the line and, when it takes arguments,
// the one space after it.
bool match_command(char*& cursor, ControlWord word)
{
    char* p = cursor;
    if (!match_keyword(p, word_of(word)) || (takes_arguments(word) && !match_keyword(p, " ")))
        return false;
    cursor = p;
    return true;
}

bool take_name(char*& cursor, const char*& name)
{
    char* word;
    if (!take_word(cursor, word))
        return false;
    name = word;
    return true;
}

// What follows the keyword; every argument present and nothing after them.
bool take_arguments(char*& cursor, ControlLine& c)
{
    switch (c.word) {
    case ControlWord::start:
    case ControlWord::stop:
    case ControlWord::restart: return take_name(cursor, c.name) && at_line_end(cursor);
    case ControlWord::need:
        return take_name(cursor, c.name) && take_name(cursor, c.dependency) && at_line_end(cursor);
    case ControlWord::signal:
        return take_number(cursor, c.number) && take_name(cursor, c.name) && at_line_end(cursor);
    case ControlWord::gc:
    case ControlWord::upgrade: return at_line_end(cursor);
    case ControlWord::mark:
        return take_name(cursor, c.name) && at_line_end(cursor) && valid_mark_token(c.name);
    }
    return false;
}

// Assembles and executes the lines in bytes; false when it stopped right
// after an upgrade line, keeping the bytes after it in the backlog.
bool scan_input(const char* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = bytes[i];
        if (c == '\n') {
            pending_line[pending_fill] = '\0';
            pending_fill = 0;
            unsigned requests = upgrade_requests;
            execute_command_line(pending_line);
            if (upgrade_requests != requests) {
                memmove(backlog, bytes + i + 1, size - i - 1);
                backlog_size = size - i - 1;
                return false;
            }
        } else if (c >= 0x20 && c <= 0x7e) {
            pending_line[pending_fill++] = static_cast<char>(c);
            if (pending_fill == sizeof pending_line)
                pending_fill = 0;
        } else {
            pending_fill = 0;
        }
    }
    return true;
}

// The backlog first: the bytes in it came before anything still in the FIFO.
bool scan_backlog()
{
    static char bytes[sizeof backlog];
    size_t size = backlog_size;
    memcpy(bytes, backlog, size);
    backlog_size = 0;
    return scan_input(bytes, size);
}

}  // namespace

void discard_partial_line() { pending_fill = 0; }

bool take_upgrade_request()
{
    bool requested = upgrade_requests > 0;
    upgrade_requests = 0;
    return requested;
}

std::string_view unexecuted_input(char (&room)[unexecuted_input_size])
{
    // At most one of the two holds anything (see backlog).
    memcpy(room, pending_line, pending_fill);
    memcpy(room + pending_fill, backlog, backlog_size);
    return {room, pending_fill + backlog_size};
}

void restore_unexecuted_input(std::string_view bytes)
{
    if (bytes.size() > sizeof backlog)
        bytes = bytes.substr(0, sizeof backlog);
    pending_fill = 0;
    if (!bytes.empty())
        memcpy(backlog, bytes.data(), bytes.size());
    backlog_size = bytes.size();
}

void open_control()
{
    discard_partial_line();
    close(0);
    // O_NONBLOCK lets the open succeed while no writer has the FIFO open.
    int fd = open(control_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd != 0) {
        log_failure(LOG_NOTICE, control_path);
        exit(1);
    }
    fcntl(0, F_SETOWN, getpid());
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_ASYNC);
    log_line(LOG_INFO, "Ready.\n");
}

bool keep_control()
{
    struct stat st;
    if (fstat(0, &st) < 0 || !S_ISFIFO(st.st_mode))
        return false;
    fcntl(0, F_SETFD, FD_CLOEXEC);
    fcntl(0, F_SETOWN, getpid());
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK | O_ASYNC);
    return true;
}

bool drain_control(int fd)
{
    static char block[read_block_size];
    if (backlog_size > 0 && !scan_backlog())
        return true;
    for (size_t taken = 0; taken < control_drain_limit; ) {
        ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EAGAIN)
            return false;
        if (got <= 0) {
            // No writer left (or a read error): the line can never be finished.
            discard_partial_line();
            return false;
        }
        taken += static_cast<size_t>(got);
        if (!scan_input(block, static_cast<size_t>(got)))
            return true;
    }
    return true;
}

bool match_keyword(char*& cursor, std::string_view keyword)
{
    char* p = cursor;
    for (char k : keyword) {
        if (*p != k)
            return false;
        ++p;
    }
    cursor = p;
    return true;
}

char* skip_blanks(char*& cursor)
{
    while (is_blank(static_cast<unsigned char>(*cursor)))
        ++cursor;
    return cursor;
}

bool at_line_end(char*& cursor)
{
    return *skip_blanks(cursor) == '\0';
}

bool take_word(char*& cursor, char*& word)
{
    skip_blanks(cursor);
    char* end = cursor;
    while (is_graphic(static_cast<unsigned char>(*end)))
        ++end;
    if (end == cursor)
        return false;
    word = cursor;
    if (*end != '\0')
        *end++ = '\0';
    cursor = end;
    return true;
}

bool take_number(char*& cursor, int32_t& number)
{
    skip_blanks(cursor);
    char* end;
    long value = strtol(cursor, &end, 0);
    if (end == cursor)
        return false;
    if (value > INT32_MAX)
        value = INT32_MAX;
    else if (value < INT32_MIN)
        value = INT32_MIN;
    number = static_cast<int32_t>(value);
    if (*end != '\0')
        *end++ = '\0';
    cursor = end;
    return true;
}

bool parse_control_line(char* line, ControlLine& c)
{
    char* cursor = line;
    c = ControlLine{};
    for (int i = 0; i < control_word_count; ++i) {
        c.word = static_cast<ControlWord>(i);
        if (match_command(cursor, c.word))
            return take_arguments(cursor, c);
    }
    return false;
}

void execute_command_line(char* line)
{
    ControlLine c;
    if (!parse_control_line(line, c))
        return;
    switch (c.word) {
    case ControlWord::start:
        if (Service* s = launch_run(c.name))
            want_by_hand(s);
        break;
    case ControlWord::need: add_need(c.name, c.dependency); break;
    case ControlWord::stop:
        if (Service* s = lookup_service(c.name))
            unwant_by_hand(s);
        break;
    case ControlWord::restart:
        if (Service* s = lookup_service(c.name))
            apply_event(s, Event::restart);
        break;
    case ControlWord::signal:
        if (Service* s = lookup_service(c.name))
            send_signal(s, c.number);
        break;
    case ControlWord::gc: collect_garbage(); break;
    case ControlWord::mark: note_mark(c.name, current_time()); break;
    case ControlWord::upgrade: ++upgrade_requests; break;
    }
}
