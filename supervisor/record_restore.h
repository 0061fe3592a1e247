// Rebuilding the service table from a saved picture of it: the handover of
// an upgrade in place (handover.h), or the last published picture of an
// earlier supervisor whose processes are adopted (adoption.h). Either way
// the records arrive whole, in table order (newest first), and their links
// as two lists per record, each in its chain's order, so that both chains
// of every link come back exactly as they were (the status file lists
// them in that order).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct Service;

// Positions in the table, in one chain's order (newest link first).
struct IndexList {
    uint32_t* at = nullptr;
    size_t count = 0;
};

struct RestoredRecord {
    Service* record = nullptr;   // allocated (allocate_service), not yet on the list
    bool manual = false;         // started by hand
    IndexList needs;             // the records it needs
    IndexList needed_by;         // the records that need it
};

// Puts the records on service_list in their order, behind no others (the
// table is empty at start-up), and makes their links, the want counts
// included. False when the two sides of the links disagree (a link one
// record lists that its other record does not, a position out of range, a
// pair listed twice) or a link cannot be allocated: then nothing is linked
// or made, and the records stay the caller's.
bool restore_records(RestoredRecord* records, size_t count);

// Frees what the caller still owns: the index lists, and the records
// themselves when with_records is set (restore_records failed).
void free_restored(RestoredRecord* records, size_t count, bool with_records);

// Appends a position to a list; false when the heap is exhausted.
bool append_index(IndexList& list, uint32_t index);
