#include "status_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signal_names.h"

namespace {

bool parse_unsigned(std::string_view text, uint64_t limit, uint64_t& value)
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

bool parse_time(std::string_view text, int64_t& time)
{
    uint64_t v;
    if (!parse_unsigned(text, INT64_MAX, v))
        return false;
    time = static_cast<int64_t>(v);
    return true;
}

bool parse_int32(std::string_view text, int32_t& number)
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

}  // namespace

bool parse_status_line(std::string_view line, StatusRecord& r)
{
    std::string_view f[10];
    size_t n = 0;
    for (;;) {
        size_t colon = line.find(':');
        if (n == 10)
            return false;
        if (colon == std::string_view::npos) {
            f[n++] = line;
            break;
        }
        f[n++] = std::string_view(line.data(), colon);
        line.remove_prefix(colon + 1);
    }
    if (n != 10 || f[0].empty())
        return false;
    r = StatusRecord{};
    r.name = f[0];
    if (!parse_int32(f[1], r.pid) || !parse_time(f[2], r.start_time))
        return false;
    if (f[3].empty() != f[4].empty())
        return false;
    r.exited = !f[3].empty();
    if (r.exited && (!parse_int32(f[3], r.exit_status) || !parse_time(f[4], r.exit_time)))
        return false;
    if (!f[5].empty() && f[5] != "manual")
        return false;
    r.manual = !f[5].empty();
    r.stopping = !f[6].empty();
    if (r.stopping && !parse_time(f[6], r.stop_time))
        return false;
    if (!f[7].empty() && (!parse_int32(f[7], r.finish_pid) || r.finish_pid <= 0))
        return false;
    r.needs = f[8];
    r.needed_by = f[9];
    return true;
}

bool read_status(const char* path, StatusPicture& picture)
{
    release(picture);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    struct stat st {};
    if (fstat(fd, &st) == 0)
        picture.written = st.st_mtime;
    char block[4096];
    ssize_t got;
    while ((got = read(fd, block, sizeof block)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            append(picture.text, std::string_view(block, static_cast<size_t>(got)));
    close(fd);
    if (got < 0)
        return false;
    picture.present = true;
    std::string_view rest = view(picture.text);
    size_t lines = 0;
    for (char c : rest)
        lines += c == '\n';
    picture.records = static_cast<StatusRecord*>(allocate(nullptr, (lines + 1) * sizeof(StatusRecord)));
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) {
            ++picture.bad_lines;   // a line without its newline is unfinished
            break;
        }
        StatusRecord r;
        if (parse_status_line(std::string_view(rest.data(), nl), r))
            picture.records[picture.count++] = r;
        else
            ++picture.bad_lines;
        rest.remove_prefix(nl + 1);
    }
    return true;
}

void release(StatusPicture& picture)
{
    release(picture.text);
    free(picture.records);
    picture = StatusPicture{};
}

const StatusRecord* find_record(const StatusPicture& picture, std::string_view name)
{
    for (size_t i = 0; i < picture.count; ++i)
        if (picture.records[i].name == name)
            return &picture.records[i];
    return nullptr;
}

ServiceState state_of(const StatusRecord& r)
{
    if (!r.exited)
        return r.stopping ? ServiceState::stopping : ServiceState::up;
    return r.finish_pid > 0 ? ServiceState::finishing : ServiceState::down;
}

const char* state_word(ServiceState state)
{
    switch (state) {
    case ServiceState::up: return "up";
    case ServiceState::stopping: return "stopping";
    case ServiceState::finishing: return "finishing";
    case ServiceState::down: return "down";
    }
    return "?";
}

bool list_has(std::string_view list, std::string_view name)
{
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (comma == std::string_view::npos)
            return list == name;
        if (std::string_view(list.data(), comma) == name)
            return true;
        list.remove_prefix(comma + 1);
    }
    return false;
}

void describe_end(int32_t status, char* out, size_t size)
{
    int low = status & 0x7f;
    if (low == 0) {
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
