#include "status_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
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
        f[n++] = line.substr(0, colon);
        if (colon == std::string_view::npos)
            break;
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
    picture = StatusPicture{};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    struct stat st {};
    if (fstat(fd, &st) == 0)
        picture.written = st.st_mtime;
    std::string text;
    char block[4096];
    ssize_t got;
    while ((got = read(fd, block, sizeof block)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            text.append(block, static_cast<size_t>(got));
    close(fd);
    if (got < 0)
        return false;
    picture.present = true;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        StatusRecord r;
        if (nl != std::string_view::npos && parse_status_line(line, r))
            picture.records.push_back(std::move(r));
        else
            picture.bad_lines.emplace_back(line);
    }
    return true;
}

const StatusRecord* find_record(const StatusPicture& picture, std::string_view name)
{
    for (const StatusRecord& r : picture.records)
        if (r.name == name)
            return &r;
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
        if (list.substr(0, comma) == name)
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::string describe_end(int32_t status)
{
    char text[64];
    int low = status & 0x7f;
    if (low == 0) {
        snprintf(text, sizeof text, "exit %d", (status >> 8) & 0xff);
    } else if (low != 0x7f) {
        const char* name = signal_name(low);
        const char* core = (status & 0x80) ? " (core dumped)" : "";
        if (name)
            snprintf(text, sizeof text, "signal %s%s", name, core);
        else
            snprintf(text, sizeof text, "signal %d%s", low, core);
    } else {
        snprintf(text, sizeof text, "wait status %d", status);
    }
    return text;
}
