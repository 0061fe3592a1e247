/*
 * Turns the end of a service's .err file into indented report lines. The size that err_file_size
 * gives before a start is the offset append_err_tail seeks to afterwards, so the first call has to
 * come before the start being reported. The tail goes into one stack buffer, and the lines kept
 * are views into it until they are formatted. A file that cannot be opened leaves the report as it
 * was.
 */
#include "err_tail.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "protocol/paths.h"

namespace {

constexpr size_t tail_bytes = 4096;

void err_path(char* out, size_t size, const char* name)
{
    snprintf(out, size, "%s/%s.err", log_dir, name);
}

off_t file_size(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_size : 0;
}

}  // namespace

off_t err_file_size(const char* name)
{
    char path[PATH_MAX + 256];
    err_path(path, sizeof path, name);
    return file_size(path);
}

void append_err_tail(Text& report, const char* name, off_t from)
{
    char path[PATH_MAX + 256];
    err_path(path, sizeof path, name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    off_t size = file_size(path);
    if (from > size)
        from = 0;
    // With from 1000 and a size of 10000, 9000 bytes are new, so reading begins at 5904 and the
    // newest 4096 bytes fill the buffer.
    if (size - from > static_cast<off_t>(tail_bytes))
        from = size - static_cast<off_t>(tail_bytes);
    char text[tail_bytes];
    ssize_t got = 0;
    if (lseek(fd, from, SEEK_SET) == from)
        got = read(fd, text, sizeof text);
    close(fd);
    std::string_view rest(text, got > 0 ? static_cast<size_t>(got) : 0);
    std::string_view lines[err_lines_shown];
    size_t count = 0;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        size_t end = nl == std::string_view::npos ? rest.size() : nl;
        if (end > 0) {
            // Once the array is full the oldest line drops off the front: a sixth line leaves
            // lines two to six, still in file order.
            if (count == err_lines_shown) {
                for (size_t i = 1; i < count; ++i)
                    lines[i - 1] = lines[i];
                --count;
            }
            lines[count++] = std::string_view(rest.data(), end);
        }
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    for (size_t i = 0; i < count; ++i)
        appendf(report, "  %s.err: %.*s\n", name, static_cast<int>(lines[i].size()),
                lines[i].data());
}
