// Intrusive doubly-linked list on which every queue and table of the driver is built.
// No count and no lock in the head: the owner of each list keeps both.
#pragma once

typedef struct d2list_entry {
    struct d2list_entry* next;
    struct d2list_entry* prev;
} d2list_entry;

typedef struct d2list {
    d2list_entry* first;
    d2list_entry* last;
} d2list;

static_assert(sizeof(d2list_entry) == 16 && sizeof(d2list) == 16, "two pointers each");

void d2list_init(d2list* head);
bool d2list_empty(const d2list* head);
d2list_entry* d2list_first(const d2list* head);
void d2list_append(d2list* head, d2list_entry* entry);
// Only on a non-empty list. The removed entry's own pointers are left as they were.
void d2list_remove_head(d2list* head);
// The entry's own pointers are left as they were.
void d2list_unlink(d2list* head, d2list_entry* entry);
// dst must be empty; the caller re-initialises src afterwards.
void d2list_move_all(d2list* dst, d2list* src);
