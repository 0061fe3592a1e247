#include "writer.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "cut.h"

namespace {

// A record takes at most three slots: stamp, bytes, added newline.
constexpr int record_slots = 3;
constexpr char newline[] = "\n";

void push(Writer& w, const char* data, std::size_t n)
{
    if (w.slots) {
        iovec& last = w.iov[w.slots - 1];
        if (static_cast<const char*>(last.iov_base) + last.iov_len == data) {
            last.iov_len += n;
            return;
        }
    }
    w.iov[w.slots++] = {const_cast<char*>(data), n};
}

void block(Writer& w, int error)
{
    w.blocked = true;
    w.error = error;
    w.retry_at = log_clock_ms() + retry_ms;
    if (!w.reported)
        log_report(error);
    w.reported = true;
}

struct Whole {
    std::size_t bytes = 0;
    std::uint64_t records = 0;
};

// The records among the first written bytes of the batch that went in
// whole: every record ends with its only newline.
Whole whole_records(const Writer& w, std::size_t written)
{
    Whole whole;
    std::size_t at = 0;
    for (int i = 0; i < w.slots && at < written; ++i) {
        const auto* p = static_cast<const char*>(w.iov[i].iov_base);
        const std::size_t n = std::min(w.iov[i].iov_len, written - at);
        for (std::size_t k = 0; k < n; ++k) {
            if (p[k] == '\n') {
                ++whole.records;
                whole.bytes = at + k + 1;
            }
        }
        at += n;
    }
    return whole;
}

// Appends the batch. When the log takes only part of it, the part of a
// record at its end is cut off again, so that current still ends on a whole
// line, and every record not in whole is dropped.
void flush(Writer& w)
{
    if (!w.slots)
        return;
    std::size_t written = 0;
    if (log_append(w.iov, w.slots, written)) {
        w.size += w.bytes;
    } else {
        const int error = errno;
        const Whole whole = whole_records(w, written);
        if (whole.bytes == written || log_truncate(w.size + whole.bytes)) {
            w.size += whole.bytes;
        } else {
            // The piece stays; the next record goes into a new file rather
            // than onto the end of it.
            w.size += written;
            w.rotate_pending = true;
        }
        w.dropped += w.records - whole.records;
        block(w, error);
    }
    w.slots = 0;
    w.bytes = 0;
    w.records = 0;
}

void new_file(Writer& w)
{
    if (log_rotate()) {
        w.size = 0;
        w.rotate_pending = false;
    } else {
        const int error = errno;
        w.rotate_pending = true;
        block(w, error);
    }
}

void add_record(Writer& w, const char* stamp, const char* data, std::size_t n, bool add_newline)
{
    const std::size_t bytes = (stamp ? stamp_size : 0) + n + add_newline;
    if (!w.blocked) {
        const std::uint64_t filled = w.size + w.bytes;
        if (filled > 0 && filled + bytes > w.max_size) {
            flush(w);
            if (!w.blocked)
                new_file(w);
        } else if (w.slots + record_slots > batch_slots) {
            flush(w);
        }
    }
    if (w.blocked) {
        ++w.dropped;
        return;
    }
    if (stamp)
        push(w, stamp, stamp_size);
    push(w, data, n);
    if (add_newline)
        push(w, newline, 1);
    w.bytes += bytes;
    ++w.records;
}

// The line that counts the dropped records, cut to the line limit so that
// it fits into a file like any record.
std::size_t format_notice(Writer& w, std::uint64_t dropped)
{
    const int n = snprintf(w.notice, sizeof w.notice, "kxlog: %llu lines dropped: %s",
                           static_cast<unsigned long long>(dropped), strerror(w.error));
    std::size_t len = n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof w.notice - 2);
    len = std::min(len, w.line_limit);
    w.notice[len] = '\n';
    return len + 1;
}

}  // namespace

void writer_start(Writer& w, std::uint64_t max_size, std::size_t line_limit, bool stamping,
                  std::uint64_t size, int current_error)
{
    w.max_size = max_size;
    w.line_limit = line_limit;
    w.stamping = stamping;
    w.size = size;
    if (current_error) {
        w.rotate_pending = true;
        block(w, current_error);
    }
}

std::size_t writer_feed(Writer& w, std::span<const char> data, std::size_t held, bool final)
{
    std::size_t at = 0;
    while (at < data.size()) {
        const Cut c = cut_record(data.subspan(at), w.line_limit, final);
        if (!c.take)
            break;
        const char* stamp = !w.stamping ? nullptr : at < held ? w.held_stamp : w.read_stamp;
        add_record(w, stamp, data.data() + at, c.take, c.add_newline);
        at += c.take;
    }
    flush(w);
    // What is left began in this read (unless it is all held over still).
    if (at >= held)
        memcpy(w.held_stamp, w.read_stamp, stamp_size);
    return at;
}

bool writer_retry(Writer& w, bool at_once)
{
    if (!w.blocked)
        return true;
    if (!at_once && log_clock_ms() < w.retry_at)
        return false;
    w.blocked = false;
    if (w.rotate_pending)
        new_file(w);
    if (!w.blocked && w.dropped) {
        const std::uint64_t dropped = w.dropped;
        w.dropped = 0;
        const std::size_t n = format_notice(w, dropped);
        add_record(w, w.stamping ? w.read_stamp : nullptr, w.notice, n, false);
        flush(w);
        if (w.blocked)
            w.dropped = dropped;  // not the notice itself
    }
    if (!w.blocked)
        w.reported = false;
    return !w.blocked;
}

void writer_rotate(Writer& w)
{
    flush(w);
    if (writer_retry(w, true) && w.size > 0)
        new_file(w);
}

std::uint64_t writer_finish(Writer& w)
{
    flush(w);
    writer_retry(w, true);
    return w.blocked ? w.dropped : 0;
}
