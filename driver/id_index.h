// An index from a 64-bit id to a record, kept beside a list that holds the order: open addressing
// with linear probing in one pool block, sized at load so that adding up to the preallocated records
// never allocates. The owner of the list guards its index with the list's lock.
#pragma once

#include <platform/ke.h>

typedef struct _ID_INDEX_SLOT {
    UINT64 key;
    PVOID record;  // null: the slot is free
} ID_INDEX_SLOT;

typedef struct _ID_INDEX {
    ID_INDEX_SLOT* slots;
    UINT32 mask;  // slot count - 1, a power of two less one
    UINT32 count;
} ID_INDEX;

// Room for `records` without growing. STATUS_INSUFFICIENT_RESOURCES when the pool refuses.
NTSTATUS id_index_init(ID_INDEX* index, UINT32 records);
void id_index_free(ID_INDEX* index);
PVOID id_index_find(const ID_INDEX* index, UINT64 key);
// The key must not be indexed yet. False when the index had to grow and the pool refused; the
// index is unchanged then.
bool id_index_insert(ID_INDEX* index, UINT64 key, PVOID record);
// Nothing happens when the key is not indexed.
void id_index_remove(ID_INDEX* index, UINT64 key);
void id_index_clear(ID_INDEX* index);
