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

// Bytes read from the FIFO and not looked at yet: a drain that has run out
// of time, or executed an upgrade line, stops between two lines, and the
// next one begins with these. Whenever it holds anything, no line is being
// assembled.
char block[4096];
size_t block_next = 0;
size_t block_end = 0;

// Descriptor 0 holds the FIFO (after the first open_control).
bool control_open = false;

// Upgrade lines executed and not yet taken by the main loop.
unsigned upgrade_requests = 0;

// Takes one byte into the line being assembled; true when it ended a line,
// which has then been executed.
bool take_byte(unsigned char c)
{
    if (c == '\n') {
        pending_line[pending_fill] = '\0';
        pending_fill = 0;
        execute_command_line(pending_line);
        return true;
    }
    if (c >= 0x20 && c <= 0x7e) {
        pending_line[pending_fill++] = static_cast<char>(c);
        if (pending_fill == sizeof pending_line)
            pending_fill = 0;
    } else {
        pending_fill = 0;
    }
    return false;
}

// What the old descriptor still holds, executed before it is let go: the
// lines of a FIFO that was made anew would be lost with it, and a line of
// which only a part had been read is completed. Bounded, so a path that
// never runs empty cannot hold the reopen up.
void drain_before_reopen()
{
    for (int round = 0; round < 64 && drain_control(0); ++round) {
    }
}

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

}  // namespace

void discard_partial_line()
{
    pending_fill = 0;
    block_next = block_end = 0;
}

bool take_upgrade_request()
{
    bool requested = upgrade_requests > 0;
    upgrade_requests = 0;
    return requested;
}

std::string_view unexecuted_input(char (&room)[unexecuted_input_size])
{
    // At most one of the two holds anything (see block).
    size_t rest = block_end - block_next;
    memcpy(room, pending_line, pending_fill);
    memcpy(room + pending_fill, block + block_next, rest);
    return {room, pending_fill + rest};
}

void restore_unexecuted_input(std::string_view bytes)
{
    discard_partial_line();
    if (bytes.empty())
        return;   // its data() may be null, which memcpy must not get
    if (bytes.size() <= sizeof block) {
        // Fed through the drain as if just read, newlines and all.
        memcpy(block, bytes.data(), bytes.size());
        block_end = bytes.size();
        return;
    }
    // Only an unfinished line is longer than a block: its bytes were taken
    // already, so they go back where they were.
    size_t size = bytes.size() < sizeof pending_line ? bytes.size() : sizeof pending_line - 1;
    memcpy(pending_line, bytes.data(), size);
    pending_fill = size;
}

void open_control()
{
    // The new descriptor is opened before the old one goes. The FIFO keeps
    // a reader all the time, so a writer never meets EPIPE, and what is in
    // the pipe stays there (a pipe that nobody holds open any more is
    // emptied by the kernel). O_NONBLOCK lets the open succeed while no
    // writer has the FIFO open.
    int fd = open(control_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_failure(LOG_NOTICE, control_path);
        exit(1);
    }
    if (control_open)
        drain_before_reopen();
    discard_partial_line();
    if (fd != 0) {
        dup2(fd, 0);
        close(fd);
        fcntl(0, F_SETFD, FD_CLOEXEC);
    }
    control_open = true;
    fcntl(0, F_SETOWN, getpid());
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_ASYNC);
    log_line(LOG_INFO, "Ready.\n");
}

bool keep_control()
{
    struct stat st;
    if (fstat(0, &st) < 0 || !S_ISFIFO(st.st_mode))
        return false;
    control_open = true;
    fcntl(0, F_SETFD, FD_CLOEXEC);
    fcntl(0, F_SETOWN, getpid());
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK | O_ASYNC);
    return true;
}

bool drain_control(int fd)
{
    int64_t began = monotonic_ms();
    for (size_t taken = 0;;) {
        while (block_next < block_end) {
            unsigned requests = upgrade_requests;
            if (take_byte(static_cast<unsigned char>(block[block_next++])) &&
                (upgrade_requests != requests || monotonic_ms() - began >= control_pass_budget_ms))
                return true;
        }
        if (taken >= control_drain_limit)
            return true;
        ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EAGAIN)
            return false;
        if (got <= 0) {
            // No writer left (or a read error): the line can never be finished.
            discard_partial_line();
            return false;
        }
        taken += static_cast<size_t>(got);
        block_next = 0;
        block_end = static_cast<size_t>(got);
    }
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
