// skipto PATTERN: drops standard input up to the first place where the
// matcher completes PATTERN, copies the pattern and the rest of the input to
// standard output, and writes the pattern's offset to standard error.
//
// Exit status: 0 when the pattern was found and the rest copied (or when there
// was no argument: usage line), 1 when the input ended without a match, 2 when
// a read or a write failed (after a message on standard error). No signal is
// caught: a reader that goes away ends the program by SIGPIPE as usual.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <span>
#include <string_view>

#include "matcher.h"

namespace {

// Chosen by measurement: through a pipe, 4 KiB reads cost about three times
// the CPU time of 64 KiB ones; 256 KiB lets one read take what a file or a
// socket has ready, and the buffer still fits in the cache the scan reads.
// The input pipe is left at its size: a larger one (F_SETPIPE_SZ) was
// measured to shorten the pipeline's wall time but to cost this process
// 30-45 % more system time, and the pipe is the caller's, not ours.
constexpr std::size_t buffer_size = 256 * 1024;
alignas(64) unsigned char buffer[buffer_size];

// Large enough that one splice moves whatever the pipe holds.
constexpr std::size_t splice_size = std::size_t{1} << 30;

[[noreturn]] void fail(const char* what)
{
    dprintf(2, "skipto: %s: %s\n", what, strerror(errno));
    exit(2);
}

// A descriptor inherited in non-blocking mode would otherwise turn "not yet"
// into a failure.
void wait_ready(int fd, short events)
{
    pollfd p{fd, events, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

std::size_t read_input(std::span<unsigned char> into)
{
    for (;;) {
        ssize_t n = read(0, into.data(), into.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EAGAIN)
            wait_ready(0, POLLIN);
        else if (errno != EINTR)
            fail("read from standard input");
    }
}

void write_all(int fd, std::span<const unsigned char> data, const char* what)
{
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n >= 0)
            data = data.subspan(static_cast<std::size_t>(n));
        else if (errno == EAGAIN)
            wait_ready(fd, POLLOUT);
        else if (errno != EINTR)
            fail(what);
    }
}

std::span<const unsigned char> bytes(std::string_view s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

void write_output(std::span<const unsigned char> data)
{
    write_all(1, data, "write to standard output");
}

// True when a failed splice means it cannot serve these descriptors (no pipe
// on either side, an O_APPEND file, a file system without support, a kernel
// without the call) or cannot wait on them (non-blocking descriptors, which
// read and write then wait for with poll). Nothing has moved and no error has
// been consumed, so read and write can take over where splice stopped.
bool splice_refused(int error)
{
    return error == EINVAL || error == ENOSYS || error == EBADF || error == EAGAIN;
}

// Any other failure is a fault of one side that splice has consumed (a socket
// hands out its pending error once): a read after it would see only the end of
// the input. Reading a pipe cannot fail, so with a pipe as input the fault is
// the output's; EPIPE is the output's too.
[[noreturn]] void splice_failed()
{
    int error = errno;
    struct stat in;
    bool output_side = error == EPIPE || (fstat(0, &in) == 0 && S_ISFIFO(in.st_mode));
    errno = error;
    fail(output_side ? "write to standard output" : "read from standard input");
}

// Moves the rest of the input without looking at it. splice keeps the data in
// the kernel but needs a pipe on one side and support on the other (not an
// O_APPEND file, not /dev/full); where it refuses, read and write take over.
void copy_rest()
{
    for (;;) {
        ssize_t n = splice(0, nullptr, 1, nullptr, splice_size, SPLICE_F_MOVE);
        if (n == 0)
            return;
        if (n > 0 || errno == EINTR)
            continue;
        if (!splice_refused(errno))
            splice_failed();
        break;
    }
    while (std::size_t n = read_input(buffer))
        write_output(std::span(buffer, n));
}

int usage(const char* name)
{
    if (printf("Use %s <pattern>\n", name ? name : "skipto") < 0 || fflush(stdout) != 0)
        fail("write to standard output");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage(argv[0]);

    Matcher m = make_matcher(argv[1]);
    for (;;) {
        std::size_t n = read_input(buffer);
        if (n == 0)
            return 1;
        std::size_t end = feed(m, std::span(buffer, n));
        if (end == 0)
            continue;

        // The pattern stands in for the matched bytes: some of them may have
        // come in an earlier read that the buffer no longer holds.
        write_output(bytes(m.pattern));
        write_output(std::span(buffer + end, n - end));
        char text[24];
        auto conv = std::to_chars(text, text + sizeof text, match_offset(m, end));
        write_all(2, bytes({text, conv.ptr}), "write to standard error");
        copy_rest();
        return 0;
    }
}
