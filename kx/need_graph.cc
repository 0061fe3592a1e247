#include "need_graph.h"

#include <stdlib.h>

namespace {

// Index of the record with the name, or -1.
long index_of(const StatusPicture& picture, std::string_view name)
{
    for (size_t i = 0; i < picture.count; ++i)
        if (picture.records[i].name == name)
            return static_cast<long>(i);
    return -1;
}

// Scratch arrays of one answer, one slot per record.
struct Marks {
    long* slot;
    explicit Marks(size_t count)
        : slot(static_cast<long*>(reallocate_or_exit(nullptr, (count + 1) * sizeof(long))))
    {
    }
    ~Marks() { free(slot); }
    Marks(const Marks&) = delete;
    Marks& operator=(const Marks&) = delete;
    long& operator[](size_t i) { return slot[i]; }
};

// The number of links that keep each record.
void count_links(const StatusPicture& picture, Marks& links)
{
    for (size_t i = 0; i < picture.count; ++i) {
        links[i] = 0;
        for (std::string_view user : picture.records[i].needed_by) {
            (void)user;
            ++links[i];
        }
    }
}

// What the supervisor does once the records marked in gone (a value of 1)
// that are in the queue end: each of their links goes, and a service whose
// last link went and that is not wanted by hand (unwanted, whose mark is
// being cleared, counts as not wanted) gets SIGTERM and ends in turn.
// Records that had ended already keep their links. Marks every record that
// ends.
void propagate_ends(const StatusPicture& picture, Marks& links, Marks& gone, Marks& queue,
                    size_t queued, size_t unwanted)
{
    for (size_t next = 0; next < queued; ++next) {
        const StatusLine& ending = picture.records[queue[next]];
        for (std::string_view dependency : ending.needs) {
            long d = index_of(picture, dependency);
            if (d < 0 || --links[static_cast<size_t>(d)] > 0 || gone[static_cast<size_t>(d)])
                continue;
            size_t di = static_cast<size_t>(d);
            if (picture.records[di].manual && di != unwanted)
                continue;
            gone[di] = 1;
            queue[queued++] = d;
        }
    }
}

void mark_ended(const StatusPicture& picture, Marks& gone)
{
    for (size_t i = 0; i < picture.count; ++i)
        gone[i] = picture.records[i].ended ? 1 : 0;
}

// A name without a record (a picture that is not the supervisor's) counts
// as a service that runs and keeps it.
bool all_needers_gone(const StatusPicture& picture, const StatusLine& service, Marks& gone)
{
    for (std::string_view user : service.needed_by) {
        long u = index_of(picture, user);
        if (u < 0 || !gone[static_cast<size_t>(u)])
            return false;
    }
    return true;
}

}  // namespace

bool closes_circle(const StatusPicture& picture, std::string_view name,
                   std::string_view dependency, Text& chain)
{
    if (name == dependency) {
        appendf(chain, "%.*s needs %.*s", static_cast<int>(name.size()), name.data(),
                static_cast<int>(name.size()), name.data());
        return true;
    }
    long from = index_of(picture, dependency);
    if (from < 0)
        return false;
    // Breadth first from the dependency along its needs; parent leads back.
    Marks parent(picture.count), queue(picture.count);
    for (size_t i = 0; i < picture.count; ++i)
        parent[i] = -2;
    parent[static_cast<size_t>(from)] = -1;
    queue[0] = from;
    for (size_t next = 0, queued = 1; next < queued; ++next) {
        const StatusLine& r = picture.records[queue[next]];
        for (std::string_view needed : r.needs) {
            if (needed == name) {
                // The links from the dependency to here, then this one.
                long path[64];
                size_t length = 0;
                for (long at = queue[next]; at >= 0 && length < 64; at = parent[static_cast<size_t>(at)])
                    path[length++] = at;
                for (size_t i = length; i-- > 0;) {
                    std::string_view a = picture.records[path[i]].name;
                    std::string_view b = i > 0 ? picture.records[path[i - 1]].name : name;
                    appendf(chain, "%s%.*s needs %.*s", i + 1 < length ? ", " : "",
                            static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
                            b.data());
                }
                return true;
            }
            long n = index_of(picture, needed);
            if (n >= 0 && parent[static_cast<size_t>(n)] == -2) {
                parent[static_cast<size_t>(n)] = queue[next];
                queue[queued++] = n;
            }
        }
    }
    return false;
}

namespace {

// Marks in gone what ends were the service to end: it, and what only it
// kept (and what only those kept).
void end_of(const StatusPicture& picture, size_t s, Marks& gone)
{
    Marks links(picture.count), queue(picture.count);
    count_links(picture, links);
    mark_ended(picture, gone);
    gone[s] = 1;
    queue[0] = static_cast<long>(s);
    propagate_ends(picture, links, gone, queue, 1, s);
}

}  // namespace

bool kept_only_through_itself(const StatusPicture& picture, const StatusLine& service)
{
    long s = index_of(picture, service.name);
    if (s < 0 || service.needed_by.empty())
        return false;
    Marks gone(picture.count);
    end_of(picture, static_cast<size_t>(s), gone);
    return all_needers_gone(picture, service, gone);
}

// The needers that matter are those that would outlive it: one that it
// keeps itself (a circle) ends only after it, and is no reason to stop.
bool stops_when_needers_end(const StatusPicture& picture, const StatusLine& service)
{
    long s = index_of(picture, service.name);
    if (s < 0)
        return false;
    size_t si = static_cast<size_t>(s);
    Marks after_it(picture.count);
    end_of(picture, si, after_it);
    Marks links(picture.count), gone(picture.count), queue(picture.count);
    count_links(picture, links);
    mark_ended(picture, gone);
    size_t queued = 0;
    for (std::string_view user : service.needed_by) {
        long u = index_of(picture, user);
        if (u < 0 && --links[si] == 0) {
            // A needer without a record: its link goes when it ends.
            gone[si] = 1;
            queue[queued++] = s;
        } else if (u >= 0 && !after_it[static_cast<size_t>(u)]) {
            gone[static_cast<size_t>(u)] = 1;
            queue[queued++] = u;
        }
    }
    propagate_ends(picture, links, gone, queue, queued, si);
    return gone[si] != 0;
}
