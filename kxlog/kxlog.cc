// kxlog [-t] [-s BYTES] [-n FILES] [-l BYTES] DIRECTORY: writes standard
// input into a log directory of bounded size (see options.h for the command
// line, names.h for the directory, writer.h for rotation and a full disk).
//
// One read at a time: every record that a read completes is appended before
// the next read, so what a SIGKILL can take is the last read's records not
// yet appended and the unfinished line held back. Whatever is still in the
// pipe stays there for the next logger. SIGTERM and SIGINT end the reading:
// the unfinished line is written with a newline added. SIGHUP starts a new
// current. A signal is seen before any input read after it arrived: its
// handler notes it and writes into a pipe of the logger's own that the wait
// for input watches too (a wait that began just before the signal ends at
// once), and the noted signals are acted on before every read.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "files.h"
#include "options.h"
#include "writer.h"

namespace {

enum ExitCode {
    exit_written = 0,      // every line read is in the log
    exit_dropped = 1,      // lines were dropped and the log could not take their count
    exit_usage = 2,
    exit_cannot_run = 3,   // no directory, lock or current; or standard input failed
};

alignas(64) char buffer[input_buffer_size];
Writer writer;

volatile sig_atomic_t stop_asked = 0;
volatile sig_atomic_t rotation_asked = 0;
int wake_read = -1;
int wake_write = -1;

void note_signal(int sig)
{
    const int saved = errno;
    if (sig == SIGHUP)
        rotation_asked = 1;
    else
        stop_asked = 1;
    (void)!write(wake_write, "", 1);
    errno = saved;
}

constexpr int handled_signals[] = {SIGTERM, SIGINT, SIGHUP};

bool set_up_signals()
{
    // A file size limit makes the append fail (EFBIG) like a full disk,
    // instead of killing the logger; a standard error nobody reads any more
    // must not kill it either.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    wake_read = fds[0];
    wake_write = fds[1];
    for (int fd : fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = note_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : handled_signals) {
        sigaction(sig, &action, nullptr);
        sigaddset(&handled, sig);
    }
    // Inherited as blocked, they would never arrive.
    sigprocmask(SIG_UNBLOCK, &handled, nullptr);
    return true;
}

// Descriptors 0, 1 and 2 are the standard streams, and the log's own files
// must not become one of them: a closed standard input is an error, a
// closed standard output or error is taken by /dev/null.
bool check_standard_streams()
{
    if (fcntl(0, F_GETFD) < 0) {
        dprintf(2, "kxlog: read standard input: %s\n", strerror(EBADF));
        return false;
    }
    for (int fd = 1; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0 && null != fd)
            close(null);
    }
    return true;
}

void stamp_now()
{
    if (!writer.stamping)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    format_stamp(now.tv_sec, now.tv_nsec / 1000, writer.read_stamp);
}

// Waits until standard input has something (or its end) to read, a handled
// signal came, or a blocked writer's retry is due. True when a read will
// not wait and no signal came.
bool wait_for_input()
{
    int timeout = -1;
    if (writer.blocked) {
        const std::int64_t ms = writer.retry_at - log_clock_ms();
        timeout = ms < 0 ? 0 : ms > retry_ms ? static_cast<int>(retry_ms) : static_cast<int>(ms);
    }
    pollfd fds[2] = {{0, POLLIN, 0}, {wake_read, POLLIN, 0}};
    if (poll(fds, 2, timeout) <= 0)
        return false;
    // A signal that came while poll was returning for input has had its
    // handler run by now, but has not yet written into the pipe that poll
    // looked at: the flags say so.
    if (fds[1].revents || stop_asked || rotation_asked) {
        char drained[16];
        while (read(wake_read, drained, sizeof drained) > 0) {
        }
        return false;
    }
    return true;
}

int usage_error(const char* message)
{
    dprintf(2, "kxlog: %s\n%s", message, usage_text);
    return exit_usage;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    char error[256];
    switch (parse_options(argc, argv, options, error, sizeof error)) {
    case Parsed::help:
        return fputs(usage_text, stdout) < 0 || fflush(stdout) != 0 ? exit_usage : exit_written;
    case Parsed::bad:
        return usage_error(error);
    case Parsed::run:
        break;
    }
    if (!check_standard_streams())
        return exit_cannot_run;
    if (!set_up_signals()) {
        dprintf(2, "kxlog: pipe: %s\n", strerror(errno));
        return exit_cannot_run;
    }
    std::uint64_t size = 0;
    int current_error = 0;
    if (!log_open(options.dir, options.keep, size, current_error))
        return exit_cannot_run;
    stamp_now();
    writer_start(writer, options.max_size, options.line_limit, options.stamp, size, current_error);

    std::size_t held = 0;  // bytes of the unfinished line at the buffer's front
    int read_error = 0;
    while (!stop_asked) {
        if (rotation_asked) {
            rotation_asked = 0;
            stamp_now();
            writer_rotate(writer);
        }
        if (!wait_for_input()) {
            if (writer.blocked) {
                stamp_now();
                writer_retry(writer, false);
            }
            continue;
        }
        const ssize_t n = read(0, buffer + held, sizeof buffer - held);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            read_error = errno;
            break;
        }
        stamp_now();
        writer_retry(writer, false);
        const std::size_t used = writer_feed(writer, {buffer, held + static_cast<std::size_t>(n)}, held, false);
        held += static_cast<std::size_t>(n) - used;
        memmove(buffer, buffer + used, held);
    }
    stamp_now();
    writer_feed(writer, {buffer, held}, held, true);
    const std::uint64_t lost = writer_finish(writer);
    log_close();
    if (read_error)
        dprintf(2, "kxlog: read standard input: %s\n", strerror(read_error));
    if (lost)
        dprintf(2, "kxlog: %s: %llu lines dropped: %s\n", options.dir,
                static_cast<unsigned long long>(lost), strerror(writer.error));
    return read_error ? exit_cannot_run : lost ? exit_dropped : exit_written;
}
