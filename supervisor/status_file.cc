#include "status_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "need_links.h"
#include "protocol/paths.h"
#include "protocol/status_line.h"
#include "service_table.h"

namespace {

// The names a need chain lists, in chain order (newest link first), for
// the writer of the status line.
template <NeedLink* NeedLink::*next, Service* NeedLink::*named>
struct ChainNames {
    const NeedLink* first;

    struct iterator {
        const NeedLink* link;
        std::string_view operator*() const { return (link->*named)->dir_name; }
        iterator& operator++()
        {
            link = link->*next;
            return *this;
        }
        bool operator!=(const iterator& other) const { return link != other.link; }
    };
    iterator begin() const { return {first}; }
    iterator end() const { return {nullptr}; }
};

using NeedsNames = ChainNames<&NeedLink::next_need, &NeedLink::dependency>;
using NeededByNames = ChainNames<&NeedLink::next_user, &NeedLink::service>;

StatusLine line_of(const Service* s)
{
    StatusLine line;
    line.name = s->dir_name;
    line.pid = s->pid;
    line.started = s->start_time;
    line.ended = !run_alive(s->life);
    line.wait_status = s->exit_status;
    line.reaped = s->exit_time;
    line.manual = s->manual;
    line.sigterm_sent = s->sigterm_sent;
    line.sigterm_time = s->sigterm_time;
    line.finish_pid = s->finish_pid;
    return line;
}

// The run directory may be writable by others: a symlink or a hard link
// planted under the temporary name must not make us overwrite its target,
// and a FIFO must not hold us in open. Only a regular file with no other
// name (we create it ourselves, and rename takes the name away) is
// truncated and written; anything else fails with EINVAL.
FILE* open_temp_file()
{
    int fd = open(status_temp_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st;
    bool usable = fstat(fd, &st) == 0;
    if (usable && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        usable = false;
        errno = EINVAL;
    }
    FILE* out = usable && ftruncate(fd, 0) == 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return out;
}

}  // namespace

void write_status(FILE* out)
{
    for (const Service* s = service_list; s; s = s->next_record)
        put_status_line(out, line_of(s), NeedsNames{s->needs}, NeededByNames{s->needed_by});
}

void save_status()
{
    static char buffer[BUFSIZ];
    FILE* out = open_temp_file();
    if (!out) {
        perror(status_temp_path);
        return;
    }
    setvbuf(out, buffer, _IOFBF, sizeof buffer);
    write_status(out);
    // A full disk shows up here; renaming a truncated file over the last
    // complete one would lose the picture instead of keeping an old one.
    bool failed = ferror(out);
    int saved_errno = errno;
    if (fclose(out) != 0)
        failed = true;
    else if (failed)
        errno = saved_errno;
    if (failed) {
        perror(status_temp_path);
        return;
    }
    if (rename(status_temp_path, status_path) < 0)
        perror(status_path);
}
