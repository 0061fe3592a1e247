// A simulated front panel, loaded with LD_PRELOAD, for machines without the
// NAS driver. It stands in for one device node path: opening that exact path
// yields a descriptor on which ioctl answers like the driver, and every
// other call passes through to the C library. A development and test tool,
// never installed; its settings come from the environment:
//
//   KNOBSIM_NODE  the path it stands in for, compared byte for byte with the
//                 path given to open (unset: the library does nothing)
//   KNOBSIM_LOG   file to which one line per open, ioctl and close on the
//                 node is appended:  "open flags=0x2",
//                 "ioctl request=0x6702 arg=0x39 result=0", "close"
//   KNOBSIM_LEDS  file that keeps the LED states between runs (unset: they
//                 last only as long as the process)
//   KNOBSIM_FAIL  REQUEST=RESULT[,REQUEST=RESULT...]: answer REQUEST (a C
//                 integer such as 0x6707, or * for any) with RESULT instead;
//                 a RESULT of -1 sets errno to EIO, as a failed call would
//
// The request numbers are written out here rather than taken from knobtool's
// table, so that a wrong number in the table shows up as a wrong request.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr unsigned long LED_SET = 0x6702;
constexpr unsigned long LED_GET = 0x6703;
constexpr unsigned long answered_with_zero[] = {
    0x6701, 0x6704, 0x6705, 0x6706, 0x6707, 0x6708, 0x6709, 0x670a, 0x6716, 0x6720, 0x6721,
};
constexpr int led_count = 16;
constexpr int max_node_fds = 16;

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using open2_fn = int (*)(const char*, int);
using openat2_fn = int (*)(int, const char*, int);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);

template <typename F>
F next_symbol(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

int real_open(const char* path, int flags, mode_t mode)
{
    static open_fn fn = next_symbol<open_fn>("open");
    return fn(path, flags, mode);
}

int real_close(int fd)
{
    static close_fn fn = next_symbol<close_fn>("close");
    return fn(fd);
}

// Descriptors handed out for the node; each is a real descriptor on
// /dev/null so that its number stays reserved until it is closed.
int node_fds[max_node_fds];
int node_fd_count = 0;

bool is_node_fd(int fd)
{
    for (int i = 0; i < node_fd_count; ++i)
        if (node_fds[i] == fd)
            return true;
    return false;
}

void forget_node_fd(int fd)
{
    for (int i = 0; i < node_fd_count; ++i)
        if (node_fds[i] == fd) {
            node_fds[i] = node_fds[--node_fd_count];
            return;
        }
}

bool is_node(int dirfd, const char* path)
{
    const char* node = getenv("KNOBSIM_NODE");
    if (!node || !path || strcmp(node, path) != 0)
        return false;
    return dirfd == AT_FDCWD || path[0] == '/';
}

void record(const char* format, ...)
{
    const char* log = getenv("KNOBSIM_LOG");
    if (!log)
        return;
    char line[256];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) >= sizeof line)
        n = sizeof line - 1;
    const int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, static_cast<size_t>(n)) != n)
        fprintf(stderr, "panel_sim: cannot write %s\n", log);
    real_close(fd);
}

int node_open(int flags)
{
    const int fd = real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC), 0);
    if (fd < 0)
        return fd;
    if (node_fd_count == max_node_fds) {
        real_close(fd);
        errno = EMFILE;
        return -1;
    }
    node_fds[node_fd_count++] = fd;
    record("open flags=0x%x\n", static_cast<unsigned>(flags & ~O_LARGEFILE));
    return fd;
}

// LED states: (color << 2) | state of each index, as LED_SET packs them.
int leds[led_count];
bool leds_loaded = false;

void load_leds()
{
    if (leds_loaded)
        return;
    leds_loaded = true;
    const char* path = getenv("KNOBSIM_LEDS");
    if (!path)
        return;
    FILE* f = fopen(path, "re");
    if (!f)
        return;
    for (int i = 0; i < led_count; ++i)
        if (fscanf(f, "%d", &leds[i]) != 1)
            break;
    fclose(f);
}

void save_leds()
{
    const char* path = getenv("KNOBSIM_LEDS");
    if (!path)
        return;
    FILE* f = fopen(path, "we");
    if (!f)
        return;
    for (int i = 0; i < led_count; ++i)
        fprintf(f, "%d%c", leds[i], i + 1 < led_count ? ' ' : '\n');
    fclose(f);
}

// The result KNOBSIM_FAIL chooses for `request`, if any.
bool forced_result(unsigned long request, int& result)
{
    const char* p = getenv("KNOBSIM_FAIL");
    while (p && *p) {
        char* end;
        bool matches;
        if (*p == '*') {
            matches = true;
            end = const_cast<char*>(p + 1);
        } else {
            matches = strtoul(p, &end, 0) == request;
        }
        if (*end != '=')
            return false;
        const long value = strtol(end + 1, &end, 0);
        if (matches) {
            result = static_cast<int>(value);
            return true;
        }
        p = *end == ',' ? end + 1 : nullptr;
    }
    return false;
}

int answer(unsigned long request, unsigned long arg)
{
    int result;
    if (forced_result(request, result)) {
        if (result == -1)
            errno = EIO;
        return result;
    }
    load_leds();
    if (request == LED_SET) {
        leds[(arg >> 4) & 0xF] = static_cast<int>(arg & 0xF);
        save_leds();
        return 0;
    }
    if (request == LED_GET) {
        if (arg >= led_count) {
            errno = EINVAL;
            return -1;
        }
        return leds[arg];
    }
    for (unsigned long r : answered_with_zero)
        if (r == request)
            return 0;
    errno = ENOTTY;
    return -1;
}

mode_t mode_argument(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    if (is_node(AT_FDCWD, path))
        return node_open(flags);
    return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    if (is_node(AT_FDCWD, path))
        return node_open(flags);
    static open_fn fn = next_symbol<open_fn>("open64");
    return fn(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    if (is_node(dirfd, path))
        return node_open(flags);
    static openat_fn fn = next_symbol<openat_fn>("openat");
    return fn(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    if (is_node(dirfd, path))
        return node_open(flags);
    static openat_fn fn = next_symbol<openat_fn>("openat64");
    return fn(dirfd, path, flags, mode);
}

// The checked variants that _FORTIFY_SOURCE builds call instead of open.
int __open_2(const char* path, int flags)
{
    if (is_node(AT_FDCWD, path))
        return node_open(flags);
    static open2_fn fn = next_symbol<open2_fn>("__open_2");
    return fn(path, flags);
}

int __open64_2(const char* path, int flags)
{
    if (is_node(AT_FDCWD, path))
        return node_open(flags);
    static open2_fn fn = next_symbol<open2_fn>("__open64_2");
    return fn(path, flags);
}

int __openat_2(int dirfd, const char* path, int flags)
{
    if (is_node(dirfd, path))
        return node_open(flags);
    static openat2_fn fn = next_symbol<openat2_fn>("__openat_2");
    return fn(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags)
{
    if (is_node(dirfd, path))
        return node_open(flags);
    static openat2_fn fn = next_symbol<openat2_fn>("__openat64_2");
    return fn(dirfd, path, flags);
}

int close(int fd)
{
    if (is_node_fd(fd)) {
        forget_node_fd(fd);
        record("close\n");
    }
    return real_close(fd);
}

// The driver's answer on the node, logged; everything else goes on to the
// C library's real function. Every ioctl's third argument is one
// machine word, so passing it on as an unsigned long is faithful for the
// calls that are not ours.
static int hooked_ioctl(ioctl_fn real, int fd, unsigned long request, unsigned long arg)
{
    if (!is_node_fd(fd))
        return real(fd, request, arg);
    const int saved_errno = errno;
    errno = 0;
    const int result = answer(request, arg);
    const int answer_errno = errno;
    record("ioctl request=0x%lx arg=0x%lx result=%d\n", request, arg, result);
    errno = result < 0 ? answer_errno : saved_errno;
    return result;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    const unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    static ioctl_fn real = next_symbol<ioctl_fn>("ioctl");
    return hooked_ioctl(real, fd, request, arg);
}

// A 32-bit program built with 64-bit times calls this instead of ioctl.
int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    const unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    static ioctl_fn real = next_symbol<ioctl_fn>("__ioctl_time64");
    return hooked_ioctl(real, fd, request, arg);
}

}  // extern "C"
