/*
 * Reads the supervisor's state file or status file into a StatusPicture, and looks up and words
 * what it holds. read_picture tries the state file and falls back to the status file; read_status
 * loads one file whole and passes the text to parse_picture, as read_status_text does for text
 * already in memory. A missing file is not an error: the picture is then simply not present. A
 * picture must be initialised before its first use, because each read begins by freeing it.
 */
#include "status_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/paths.h"
#include "protocol/state_line.h"
#include "signal_names.h"

namespace {

constexpr char too_large[] = "larger than 8 MiB: not a status file";
static_assert(max_picture_size == 8 << 20, "the message names the limit");

// The records of the text read into the picture: the status file's lines,
// or the state file's header and lines.
void parse_picture(StatusPicture& picture)
{
    picture.present = true;
    std::string_view rest = view(picture.text);
    size_t lines = 0;
    for (char c : rest)
        lines += c == '\n';
    // A record is stored only for a line with its newline, so the newline count is enough; the
    // extra one keeps the size above zero for an empty text.
    picture.records = static_cast<StatusLine*>(reallocate_or_exit(nullptr, (lines + 1) * sizeof(StatusLine)));
    size_t nl = rest.find('\n');
    StateHeader header;
    // The first line decides the format for all the rest. If it is no state header it stays in
    // rest and is parsed as a status line.
    if (nl != std::string_view::npos && parse_state_header(rest.substr(0, nl), header)) {
        picture.from_state = true;
        picture.pass = header.pass;
        picture.marks = header.marks;
        rest.remove_prefix(nl + 1);
    }
    while (!rest.empty()) {
        nl = rest.find('\n');
        if (nl == std::string_view::npos) {
            ++picture.bad_lines;   // a line without its newline is unfinished
            break;
        }
        StatusLine r;
        std::string_view line = rest.substr(0, nl);
        if (picture.from_state ? parse_state_line(line, r) : parse_status_line(line, r))
            picture.records[picture.count++] = r;
        else
            ++picture.bad_lines;
        rest.remove_prefix(nl + 1);
    }
}

// Reads to the end; null, or why it failed. A file that grows past the
// limit while it is read is refused like one that was too large at once.
const char* read_all(int fd, Text& text)
{
    char block[4096];
    for (;;) {
        ssize_t got = read(fd, block, sizeof block);
        if (got == 0)
            return nullptr;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return strerror(errno);
        }
        // Checked before appending, so the text never exceeds the limit. What was read before a
        // failure stays in text for the caller to free.
        if (text.size + static_cast<size_t>(got) > max_picture_size)
            return too_large;
        append(text, std::string_view(block, static_cast<size_t>(got)));
    }
}

// The reason is copied, as strerror may reuse its buffer, but only the pointer to path is kept, so
// path must outlive the picture's use. The constant false lets callers return the call directly.
bool unreadable(StatusPicture& picture, const char* path, const char* why)
{
    picture.fault_path = path;
    snprintf(picture.fault, sizeof picture.fault, "%s", why);
    return false;
}

}  // namespace

bool read_status(const char* path, StatusPicture& picture)
{
    free_picture(picture);
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type is checked
    // afterwards on the descriptor.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || unreadable(picture, path, strerror(errno));
    struct stat st {};
    const char* fault = nullptr;
    if (fstat(fd, &st) != 0)
        fault = strerror(errno);
    else if (S_ISDIR(st.st_mode))
        fault = strerror(EISDIR);
    else if (!S_ISREG(st.st_mode))
        fault = "not a regular file";
    else if (st.st_size > static_cast<off_t>(max_picture_size))
        fault = too_large;
    else
        fault = read_all(fd, picture.text);
    close(fd);
    if (fault) {
        free_text(picture.text);
        return unreadable(picture, path, fault);
    }
    picture.written = st.st_mtime;
    parse_picture(picture);
    return true;
}

bool read_picture(StatusPicture& picture)
{
    if (!read_status(state_path, picture))
        return false;
    // The status file is tried only when the state file is missing. One that exists but cannot be
    // read has already ended in failure above.
    return picture.present || read_status(status_path, picture);
}

void report_unreadable(const StatusPicture& picture)
{
    fprintf(stderr, "kx: %s: %s\n", picture.fault_path ? picture.fault_path : status_path,
            picture.fault);
}

// text must not point into this picture's own text, which is freed before the copy.
void read_status_text(std::string_view text, StatusPicture& picture)
{
    free_picture(picture);
    append(picture.text, text);
    parse_picture(picture);
}

void free_picture(StatusPicture& picture)
{
    free_text(picture.text);
    free(picture.records);
    // The reset clears the freed pointers, so freeing the same picture again does no harm.
    picture = StatusPicture{};
}

// The first match wins. The pointer goes into the picture's records and is invalid once the
// picture is freed or read again.
const StatusLine* find_record(const StatusPicture& picture, std::string_view name)
{
    for (size_t i = 0; i < picture.count; ++i)
        if (picture.records[i].name == name)
            return &picture.records[i];
    return nullptr;
}

void describe_end(int32_t status, char* out, size_t size)
{
    int low = status & 0x7f;
    // Tested first, so that this special value is not decoded as an exit or a signal. Otherwise
    // 256 gives "exit 1" and 9 gives "signal KILL"; low bits of 0x7f mean no termination and are
    // shown as the raw number.
    if (status == unknown_wait_status) {
        snprintf(out, size, "status unknown");
    } else if (low == 0) {
        snprintf(out, size, "exit %d", (status >> 8) & 0xff);
    } else if (low != 0x7f) {
        const char* name = signal_name(low);
        const char* core = (status & 0x80) ? " (core dumped)" : "";
        if (name)
            snprintf(out, size, "signal %s%s", name, core);
        else
            snprintf(out, size, "signal %d%s", low, core);
    } else {
        snprintf(out, size, "wait status %d", status);
    }
}
