/*
 * Acts out the writer's log calls on the one global fake_log, which a test sets up before and
 * inspects after. Appends use up space, truncation gives it back, and rotation moves current into
 * old.
 */
#include "fake_log.h"

#include <errno.h>

#include <algorithm>

#include "writer.h"

FakeLog fake_log;

bool log_append(const iovec* iov, int count, std::size_t& written)
{
    written = 0;
    if (!fake_log.open) {
        errno = EBADF;
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const auto* p = static_cast<const char*>(iov[i].iov_base);
        // With space 3 and a 5 byte piece, 3 bytes go in and the call fails; written still counts
        // them.
        const std::size_t n = std::min<std::uint64_t>(iov[i].iov_len, fake_log.space);
        fake_log.current.append(p, n);
        fake_log.space -= n;
        written += n;
        if (n < iov[i].iov_len) {
            errno = fake_log.error;
            return false;
        }
    }
    return true;
}

bool log_truncate(std::uint64_t size)
{
    if (size > fake_log.current.size())
        return false;
    fake_log.space += fake_log.current.size() - size;
    fake_log.current.resize(size);
    return true;
}

bool log_rotate()
{
    if (fake_log.refuse_rotation) {
        errno = fake_log.error;
        return false;
    }
    if (fake_log.open) {
        fake_log.old.push_back(fake_log.current);
        fake_log.forced.push_back(fake_log.forcing);
    }
    // space stays as it is, since the old file is kept.
    fake_log.current.clear();
    fake_log.open = true;
    return true;
}

void log_report(int error)
{
    fake_log.reports.push_back(error);
}

std::int64_t log_clock_ms()
{
    return fake_log.now_ms;
}
