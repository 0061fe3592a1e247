/*
 * Turns records and their index lists into a linked table. restore_records first checks that the
 * lists mirror each other, then allocates every link, and only then touches service_list and the
 * chains. The needs chains of all records are built before the first needed_by chain, because the
 * second pass finds its links by searching them. The index lists stay the caller's, to be freed
 * with free_restored.
 */
#include "record_restore.h"

#include <string.h>

#include "need_links.h"
#include "service_table.h"
#include "system.h"
#include "want.h"

namespace {

bool lists(const IndexList& list, uint32_t index)
{
    for (size_t i = 0; i < list.count; ++i)
        if (list.at[i] == index)
            return true;
    return false;
}

bool listed_twice(const IndexList& list)
{
    for (size_t i = 0; i < list.count; ++i)
        for (size_t j = i + 1; j < list.count; ++j)
            if (list.at[i] == list.at[j])
                return true;
    return false;
}

// Every link one side names, the other names too, once.
bool sides_agree(const RestoredRecord* records, size_t count)
{
    // With no duplicates and every need mirrored, equal totals prove that no needed_by entry lacks
    // its need. Among three records where 0 needs 1 and 1 is needed by 0 and 2, each need is
    // mirrored, but the totals are 1 and 2: refused.
    size_t needs = 0, users = 0;
    for (size_t i = 0; i < count; ++i) {
        const RestoredRecord& r = records[i];
        if (listed_twice(r.needs) || listed_twice(r.needed_by))
            return false;
        for (size_t k = 0; k < r.needs.count; ++k) {
            uint32_t d = r.needs.at[k];
            if (d >= count || !lists(records[d].needed_by, static_cast<uint32_t>(i)))
                return false;
        }
        // restore_records indexes records with these positions unchecked.
        for (size_t k = 0; k < r.needed_by.count; ++k)
            if (r.needed_by.at[k] >= count)
                return false;
        needs += r.needs.count;
        users += r.needed_by.count;
    }
    return needs == users;
}

// Finds a link only once the first pass of restore_records has pushed it; sides_agree has made
// sure that the pair has one.
NeedLink* link_between(Service* service, const Service* dependency)
{
    for (NeedLink* l = service->needs; l; l = l->next_need)
        if (l->dependency == dependency)
            return l;
    return nullptr;
}

}  // namespace

bool append_index(IndexList& list, uint32_t index)
{
    // The old block is left alone until the new one exists, so a failed append keeps the list as
    // it was.
    auto* grown = static_cast<uint32_t*>(allocate_block((list.count + 1) * sizeof *list.at));
    if (!grown)
        return false;
    if (list.count)
        memcpy(grown, list.at, list.count * sizeof *list.at);
    free_block(list.at);
    grown[list.count++] = index;
    list.at = grown;
    return true;
}

bool restore_records(RestoredRecord* records, size_t count)
{
    if (!sides_agree(records, count))
        return false;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += records[i].needs.count;
    // Every link is allocated before anything is linked, so a heap that
    // runs out leaves nothing half made.
    NeedLink** links = nullptr;
    if (total) {
        links = static_cast<NeedLink**>(allocate_block(total * sizeof *links));
        if (!links)
            return false;
    }
    for (size_t made = 0; made < total; ++made) {
        links[made] = static_cast<NeedLink*>(allocate_block(sizeof(NeedLink)));
        if (!links[made]) {
            // If the third allocation fails, made is 2: links 1 and 0 are freed, then the array.
            while (made > 0)
                free_block(links[--made]);
            free_block(links);
            return false;
        }
    }

    // Pushed to the front in reverse, so each list ends up in its order.
    for (size_t i = count; i-- > 0;)
        link_service(records[i].record);
    size_t next = 0;
    for (size_t i = 0; i < count; ++i) {
        Service* s = records[i].record;
        if (records[i].manual)
            want_by_hand(s);
        for (size_t k = records[i].needs.count; k-- > 0;) {
            NeedLink* l = links[next++];
            l->service = s;
            l->dependency = records[records[i].needs.at[k]].record;
            NeedChain::push_front(s->needs, l);
        }
    }
    for (size_t i = 0; i < count; ++i) {
        Service* d = records[i].record;
        for (size_t k = records[i].needed_by.count; k-- > 0;) {
            UserChain::push_front(d->needed_by,
                                  link_between(records[records[i].needed_by.at[k]].record, d));
            // Once per needed_by entry, to keep needed_by_count equal to the chain's length.
            want_by_link(d);
        }
    }
    // Only the array of pointers goes; the links now belong to the chains.
    free_block(links);
    return true;
}

void free_restored(RestoredRecord* records, size_t count, bool with_records)
{
    for (size_t i = 0; i < count; ++i) {
        free_block(records[i].needs.at);
        free_block(records[i].needed_by.at);
        records[i].needs = {};
        records[i].needed_by = {};
        // Not for records already linked: service_list would point at freed blocks.
        if (with_records) {
            free_block(records[i].record);
            records[i].record = nullptr;
        }
    }
}
