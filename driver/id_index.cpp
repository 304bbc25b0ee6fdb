/*
 * Each key hashes to a starting slot, and a walk goes forward from there, wrapping with the mask,
 * until it meets the key or a free slot. That free slot is what ends a search for an absent key,
 * so insertion grows the table before it passes three quarters full, and removal closes the hole
 * it makes instead of leaving a marker. Growing places every record again, since its slot depends
 * on the mask. No function here takes a lock.
 */
#include "driver/id_index.h"

#include <cstring>

#include "driver/records.h"

// Just the low bits survive the mask, so the shifts fold the high half of the key into them before
// and after the multiplication.
static UINT32 slot_of(const ID_INDEX* index, UINT64 key) {
    UINT64 x = key ^ (key >> 33);
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    return (UINT32)x & index->mask;
}

// At most three quarters full, so that a probe stays short.
static UINT32 slots_for(UINT32 records) {
    // For 11 records, 16 * 3 = 48 meets 11 * 4 + 4 = 48 and 16 slots do; 12 records need 52, which
    // gives 32. Doubling from 16 keeps a power of two, as the mask requires.
    UINT32 n = 16;
    while ((UINT64)n * 3 < (UINT64)records * 4 + 4) n <<= 1;
    return n;
}

static ID_INDEX_SLOT* slots_alloc(UINT32 n) {
    ID_INDEX_SLOT* slots =
        (ID_INDEX_SLOT*)ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)n * sizeof(ID_INDEX_SLOT), DRIVER_INDEX_TAG);
    if (slots != nullptr) memset(slots, 0, (SIZE_T)n * sizeof(ID_INDEX_SLOT));
    return slots;
}

static void place(ID_INDEX* index, UINT64 key, PVOID record) {
    UINT32 i = slot_of(index, key);
    while (index->slots[i].record != nullptr) i = (i + 1) & index->mask;
    index->slots[i].key = key;
    index->slots[i].record = record;
    ++index->count;
}

NTSTATUS id_index_init(ID_INDEX* index, UINT32 records) {
    UINT32 n = slots_for(records);
    index->slots = slots_alloc(n);
    index->mask = index->slots != nullptr ? n - 1 : 0;
    index->count = 0;
    return index->slots != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void id_index_free(ID_INDEX* index) {
    if (index->slots != nullptr) ExFreePoolWithTag(index->slots, DRIVER_INDEX_TAG);
    index->slots = nullptr;
    index->mask = 0;
    index->count = 0;
}

PVOID id_index_find(const ID_INDEX* index, UINT64 key) {
    if (index->slots == nullptr) return nullptr;
    for (UINT32 i = slot_of(index, key);; i = (i + 1) & index->mask) {
        const ID_INDEX_SLOT* s = &index->slots[i];
        if (s->record == nullptr) return nullptr;
        if (s->key == key) return s->record;
    }
}

bool id_index_insert(ID_INDEX* index, UINT64 key, PVOID record) {
    if (index->slots == nullptr) return false;
    UINT32 n = index->mask + 1;
    if ((UINT64)(index->count + 1) * 4 > (UINT64)n * 3) {
        // Only records beyond the preallocated ones get here; growing doubles, so it is rare.
        ID_INDEX_SLOT* slots = slots_alloc(n * 2);
        if (slots == nullptr) return false;
        ID_INDEX_SLOT* old = index->slots;
        // The new table is allocated before the old one is let go, so a refusal leaves the index
        // as it was.
        index->slots = slots;
        index->mask = n * 2 - 1;
        index->count = 0;
        for (UINT32 i = 0; i < n; ++i)
            if (old[i].record != nullptr) place(index, old[i].key, old[i].record);
        ExFreePoolWithTag(old, DRIVER_INDEX_TAG);
    }
    place(index, key, record);
    return true;
}

void id_index_remove(ID_INDEX* index, UINT64 key) {
    if (index->slots == nullptr) return;
    UINT32 i = slot_of(index, key);
    while (index->slots[i].record != nullptr && index->slots[i].key != key) i = (i + 1) & index->mask;
    if (index->slots[i].record == nullptr) return;
    // Backward shift: later members of the probe run move up, so no lookup stops at the hole.
    for (UINT32 j = (i + 1) & index->mask; index->slots[j].record != nullptr; j = (j + 1) & index->mask) {
        UINT32 home = slot_of(index, index->slots[j].key);
        // A record may fill hole i only if its home is not cyclically after i and up to j. With i
        // = 14, j = 1 and 16 slots, home 14 moves, but home 15 stays: a lookup starting at 15
        // would miss it in slot 14.
        bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
        if (!movable) continue;
        index->slots[i] = index->slots[j];
        i = j;
    }
    index->slots[i].key = 0;
    index->slots[i].record = nullptr;
    --index->count;
}

void id_index_clear(ID_INDEX* index) {
    if (index->slots != nullptr) memset(index->slots, 0, (SIZE_T)(index->mask + 1) * sizeof(ID_INDEX_SLOT));
    index->count = 0;
}
