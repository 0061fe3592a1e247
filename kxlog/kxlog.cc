// kxlog [-t] [-s BYTES] [-n FILES] [-l BYTES] DIRECTORY: writes standard
// input into a log directory of bounded size (see options.h for the command
// line, names.h for the directory, writer.h for rotation and a full disk).
//
// One read at a time: every record that a read completes is appended before
// the next read, so what a SIGKILL can take is the last read's records not
// yet appended and the unfinished line held back. Whatever is still in the
// pipe stays there for the next logger. SIGTERM and SIGINT end the reading:
// the unfinished line is written with a newline added. SIGHUP starts a new
// current. The three are blocked except while waiting for input, so none
// arrives half-way through an append.
#include <errno.h>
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

void note_signal(int sig)
{
    if (sig == SIGHUP)
        rotation_asked = 1;
    else
        stop_asked = 1;
}

constexpr int handled_signals[] = {SIGTERM, SIGINT, SIGHUP};

// Returns the mask to wait with: the inherited one with the three handled
// signals let through.
sigset_t set_up_signals()
{
    // A file size limit makes the append fail (EFBIG) like a full disk,
    // instead of killing the logger; a standard error nobody reads any more
    // must not kill it either.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    sigset_t handled, wait_mask;
    sigemptyset(&handled);
    for (int sig : handled_signals)
        sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, &wait_mask);
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : handled_signals) {
        sigaction(sig, &action, nullptr);
        sigdelset(&wait_mask, sig);
    }
    return wait_mask;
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
// not wait.
bool wait_for_input(const sigset_t& wait_mask)
{
    timespec until{};
    const timespec* timeout = nullptr;
    if (writer.blocked) {
        std::int64_t ms = writer.retry_at - log_clock_ms();
        if (ms < 0)
            ms = 0;
        until.tv_sec = static_cast<time_t>(ms / 1000);
        until.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
        timeout = &until;
    }
    pollfd input{0, POLLIN, 0};
    return ppoll(&input, 1, timeout, &wait_mask) > 0;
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
    const sigset_t wait_mask = set_up_signals();
    std::uint64_t size = 0;
    bool current_open = false;
    if (!log_open(options.dir, options.keep, size, current_open))
        return exit_cannot_run;
    stamp_now();
    writer_start(writer, options.max_size, options.line_limit, options.stamp, size, current_open);

    std::size_t held = 0;  // bytes of the unfinished line at the buffer's front
    int read_error = 0;
    while (!stop_asked) {
        if (rotation_asked) {
            rotation_asked = 0;
            stamp_now();
            writer_rotate(writer);
        }
        if (!wait_for_input(wait_mask)) {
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
