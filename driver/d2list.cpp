/*
 * Links and unlinks caller-owned entries without allocating or locking. In an empty list both head
 * pointers are null, and the append and removal functions keep first and last in step so that
 * testing first alone is enough.
 */
#include "driver/d2list.h"

#include <platform/ke.h>

void d2list_init(d2list* head) {
    head->first = nullptr;
    head->last = nullptr;
}

bool d2list_empty(const d2list* head) { return head->first == nullptr; }

d2list_entry* d2list_first(const d2list* head) { return head->first; }

void d2list_append(d2list* head, d2list_entry* entry) {
    // A tail whose next is set means the list was corrupted before this append.
    ASSERT(head->last == nullptr || head->last->next == nullptr);
    entry->prev = head->last;
    entry->next = nullptr;
    if (head->last != nullptr)
        head->last->next = entry;
    else
        head->first = entry;
    head->last = entry;
}

void d2list_remove_head(d2list* head) {
    d2list_entry* old = head->first;
    ASSERT(old != nullptr);
    if (old == nullptr) return;
    head->first = old->next;
    if (head->first != nullptr)
        head->first->prev = nullptr;
    else
        head->last = nullptr;
}

void d2list_unlink(d2list* head, d2list_entry* entry) {
    // These two checks catch an entry that is not on this list, since its neighbours or the head
    // would not point back at it.
    ASSERT(entry->next != nullptr ? entry->next->prev == entry : head->last == entry);
    ASSERT(entry->prev != nullptr ? entry->prev->next == entry : head->first == entry);
    if (entry->next != nullptr)
        entry->next->prev = entry->prev;
    else
        head->last = entry->prev;
    if (entry->prev != nullptr)
        entry->prev->next = entry->next;
    else
        head->first = entry->next;
}

void d2list_move_all(d2list* dst, d2list* src) {
    ASSERT(dst->first == nullptr);
    // Entries hold no pointer to their head, so copying two pointers moves a list of any length.
    dst->first = src->first;
    dst->last = src->last;
}
