#include "status_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "need_links.h"
#include "paths.h"
#include "service_table.h"

namespace {

// On a 32-bit box unsigned long has 32 bits while time_t has 64: print
// through the widest type so no time is cut to its low bits.
unsigned long long wide(time_t t)
{
    return static_cast<unsigned long long>(t);
}

void write_line(FILE* out, const Service* s)
{
    fprintf(out, "%s:%d:%llu", s->dir_name, s->pid, wide(s->start_time));
    if (s->exited)
        fprintf(out, ":%d:%llu", s->exit_status, wide(s->exit_time));
    else
        fputs("::", out);
    fputs(s->manual ? ":manual" : ":", out);
    if (s->stopping)
        fprintf(out, ":%llu", wide(s->stop_time));
    else
        fputc(':', out);
    if (s->finish_pid > 0)
        fprintf(out, ":%d", s->finish_pid);
    else
        fputc(':', out);
    fputc(':', out);
    const char* separator = "";
    for (const NeedLink* l = s->needs; l; l = l->next_need, separator = ",")
        fprintf(out, "%s%s", separator, l->dependency->dir_name);
    fputc(':', out);
    separator = "";
    for (const NeedLink* l = s->needed_by; l; l = l->next_user, separator = ",")
        fprintf(out, "%s%s", separator, l->service->dir_name);
    fputc('\n', out);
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
        write_line(out, s);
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
