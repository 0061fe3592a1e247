/*
 * Carries a running supervisor over into a newly executed program without changing its process id.
 * note_program must run first, since upgrade_in_place builds the execve call from the path and
 * arguments it recorded. The state goes into a temporary file whose descriptor, like the kept
 * ones, survives the exec and is named after -H. On the other side resume_after_upgrade reads that
 * file and takes back the lock and the FIFO; when it returns false, close_inherited_descriptors
 * can drop what was passed on.
 */
#include "upgrade.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "control.h"
#include "handover.h"
#include "log_sink.h"
#include "marks.h"
#include "protocol/paths.h"
#include "protocol/state_line.h"
#include "run_lock.h"
#include "system.h"

namespace {

// Empty when note_program found no absolute path; upgrade_in_place then refuses with ENOENT.
char program_path[PATH_MAX];
const char* program_argv0 = "kx.master";
bool program_syslog = false;

// memfd where the kernel has it (3.17 on); else a file in the run
// directory, unlinked at once. Close-on-exec either way until execve.
int open_handover_file()
{
    int fd = memfd_create("kx.handover", MFD_CLOEXEC);
    if (fd >= 0)
        return fd;
    char path[PATH_MAX];
    if (strlen(handover_template) >= sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // mkostemp writes the chosen name into its argument, so it needs a writable copy of the
    // template.
    strcpy(path, handover_template);
    fd = mkostemp(path, O_CLOEXEC);
    if (fd >= 0)
        unlink(path);
    return fd;
}

bool fill_handover(int fd, int lock_fd)
{
    // fclose closes the descriptor under the stream, so the stream gets a duplicate and fd stays
    // open for the exec. Both share one file offset, which is why the lseek on fd rewinds what was
    // written through the copy.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    FILE* out = copy >= 0 ? fdopen(copy, "w") : nullptr;
    if (!out) {
        if (copy >= 0)
            close(copy);
        return false;
    }
    bool written = write_handover(out, lock_fd);
    // Closed even after a failed write, and checked, because buffered data may reach the file only
    // here.
    bool closed = fclose(out) == 0;
    return written && closed && lseek(fd, 0, SEEK_SET) == 0;
}

void set_close_on_exec(const int* fds, size_t count, bool on)
{
    for (size_t i = 0; i < count; ++i) {
        int flags = fcntl(fds[i], F_GETFD);
        if (flags >= 0)
            fcntl(fds[i], F_SETFD, on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC);
    }
}

void report_failure(const char* subject, int error)
{
    log_line(LOG_NOTICE, "kx.master: cannot upgrade: %s: %s\n", subject, strerror(error));
    char token[max_mark_length + 1];
    // The mark is a string_view, so its length is passed explicitly; ENOENT, which is 2 on Linux,
    // gives the mark's text followed by =2.
    snprintf(token, sizeof token, "%.*s=%d", static_cast<int>(upgrade_failed_mark.size()),
             upgrade_failed_mark.data(), error);
    note_mark(token, current_time());
}

// Everything in the file, read from its start.
char* read_whole(int fd, size_t& size)
{
    size = 0;
    size_t room = 0;
    char* text = nullptr;
    for (;;) {
        // Room goes 65536, 131072 and so on. The first block is allocated before the first read,
        // so an empty file yields a non-null pointer with size 0, and null always means an error.
        // The text has no terminating zero.
        if (size == room) {
            room = room ? 2 * room : 65536;
            char* grown = static_cast<char*>(realloc(text, room));
            if (!grown) {
                free(text);
                return nullptr;
            }
            text = grown;
        }
        ssize_t got = pread(fd, text + size, room - size, static_cast<off_t>(size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            free(text);
            return nullptr;
        }
        if (got == 0)
            return text;
        size += static_cast<size_t>(got);
    }
}

}  // namespace

void note_program(const char* argv0, bool use_syslog)
{
    program_argv0 = argv0;
    program_syslog = use_syslog;
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", program_path, sizeof program_path - 1);
    if (n > 0) {
        program_path[n] = '\0';
        constexpr std::string_view deleted = " (deleted)";
        std::string_view path(program_path, static_cast<size_t>(n));
        // The suffix is 10 characters: "/opt/kx.master (deleted)" has n = 24, and the zero goes to
        // index 14.
        if (path.ends_with(deleted))
            program_path[n - deleted.size()] = '\0';
    } else if (argv0[0] == '/' && strlen(argv0) < sizeof program_path) {
        strcpy(program_path, argv0);
    } else {
        program_path[0] = '\0';
    }
}

void upgrade_in_place(int lock_fd)
{
    if (!program_path[0]) {
        report_failure("the program's path", ENOENT);
        return;
    }
    int fd = open_handover_file();
    if (fd < 0 || !fill_handover(fd, lock_fd)) {
        report_failure("the handover", errno);
        if (fd >= 0)
            close(fd);
        return;
    }
    int* kept;
    size_t count = handover_descriptors(lock_fd, &kept);
    if (count == 0) {
        report_failure("the handover", errno);
        close(fd);
        return;
    }
    char number[16];
    snprintf(number, sizeof number, "%d", fd);
    // Room for the longest case: argument zero, -S, -H, the number and the null.
    char* argv[5];
    int argc = 0;
    argv[argc++] = const_cast<char*>(program_argv0);
    if (program_syslog)
        argv[argc++] = const_cast<char*>("-S");
    argv[argc++] = const_cast<char*>("-H");
    argv[argc++] = number;
    argv[argc] = nullptr;

    log_line(LOG_INFO, "Upgrading: executing %s\n", program_path);
    set_close_on_exec(kept, count, false);
    set_close_on_exec(&fd, 1, false);
    execve(program_path, argv, environ);
    // Saved at once, since the calls that undo the preparations may change errno before it is
    // reported.
    int error = errno;
    set_close_on_exec(kept, count, true);
    free_block(kept);
    close(fd);
    report_failure(program_path, error);
}

bool resume_after_upgrade(int handover_fd, int& lock_fd)
{
    size_t size;
    char* text = read_whole(handover_fd, size);
    int read_error = errno;
    close(handover_fd);
    HandoverDescriptors passed;
    char why[256] = "";
    if (!text)
        snprintf(why, sizeof why, "%s", strerror(read_error));
    // The size travels with the text because it is not terminated. Without a text, why already
    // holds the read error.
    bool read = text && read_handover({text, size}, passed, why, sizeof why);
    free(text);
    if (!read) {
        log_line(LOG_NOTICE, "kx.master: cannot read the handover: %s; starting over\n", why);
        return false;
    }
    set_close_on_exec(passed.kept, passed.kept_count, true);
    free_block(passed.kept);
    lock_fd = passed.lock_fd;
    keep_run_lock(lock_fd);
    if (!keep_control())
        open_control();
    log_line(LOG_INFO, "Upgraded.\n");
    note_mark(upgraded_mark, current_time());
    return true;
}

void close_inherited_descriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) {
        // Without /proc the numbers are simply tried in turn; close on an unused one just fails.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        return;
    }
    // Collected first: closing while reading the directory would pull
    // entries from under the reader.
    int found[1024];
    size_t count = 0;
    while (dirent* e = readdir(dir)) {
        int fd = atoi(e->d_name);
        // The entries "." and ".." become 0 through atoi and drop out here. The directory's own
        // descriptor is left to closedir.
        if (fd > 2 && fd != dirfd(dir) && count < sizeof found / sizeof found[0])
            found[count++] = fd;
    }
    closedir(dir);
    for (size_t i = 0; i < count; ++i)
        close(found[i]);
}
