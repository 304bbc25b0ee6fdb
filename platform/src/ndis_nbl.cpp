// Packet lists: creation by the stack, references, clones, and their lifetimes.
//
// A list the stack created completes (and is freed) once the stack released it and no reference
// holds it. A clone shares its source's data and keeps the source alive; a source whose owner lets
// go while clones live is a breach (reported), and is freed with its last clone.
#include <cstring>
#include <new>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer through this macro, while Clang is asked through __has_feature. That
// query sits in its own nested #if because a compiler without __has_feature could not parse it as
// part of the outer condition.
#define MIRLTS_NBL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRLTS_NBL_ASAN 1
#endif
#endif
#ifdef MIRLTS_NBL_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "engine_core.h"
#include "engine_nbl.h"
#include "internal.h"

namespace platform::engine {
namespace {

// Freed memory is reused only while more than this many blocks of its kind wait. Reuse takes the
// oldest, so a block sits out at least 64 later frees of the same kind before a new list can get
// its address.
constexpr size_t kSpareQuarantine = 64;
constexpr size_t kSpareMax = 1024;

// Under the sanitizer a spare list's memory is poisoned, so the driver touching a freed list is
// still caught there.
size_t state_bytes(bool in_place) {
    // Must give the same answer for a block when it is allocated, poisoned and unpoisoned. That is
    // why the in_place flag is stored in the state and also selects the spare queue.
    return sizeof(NblPlatformState) + (in_place ? NblPlatformState::kInPlaceData : 0);
}

void poison(void* p, size_t bytes) {
#ifdef MIRLTS_NBL_ASAN
    ASAN_POISON_MEMORY_REGION(p, bytes);
#else
    (void)p, (void)bytes;
#endif
}

void unpoison(void* p, size_t bytes) {
#ifdef MIRLTS_NBL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, bytes);
#else
    (void)p, (void)bytes;
#endif
}

// Gives a default-constructed state, on recycled or fresh memory. Bytes behind the struct are not
// cleared here, so a recycled in-place area still holds the old packet until make_list zeroes it.
NblPlatformState* new_state(bool in_place) {
    auto& spare = nbls().spare[in_place];
    void* mem;
    if (spare.size() > kSpareQuarantine) {
        mem = spare.front();
        spare.pop_front();
        // Has to come before the placement new below, since constructing into poisoned memory
        // would itself be reported by the sanitizer.
        unpoison(mem, state_bytes(in_place));
    } else {
        mem = ::operator new(state_bytes(in_place));
    }
    auto* st = new (mem) NblPlatformState;
    st->in_place = in_place;
    return st;
}

// Ends the state's life but normally keeps its memory as a spare. Nothing may read the state
// afterwards, so callers copy out the fields they still need first.
void free_state(NblPlatformState* st) {
    // Read before the destructor runs, because the flag picks both the queue and the size to
    // poison.
    const bool in_place = st->in_place;
    st->~NblPlatformState();
    auto& spare = nbls().spare[in_place];
    if (spare.size() >= kSpareMax) {
        ::operator delete(st);
        return;
    }
    poison(st, state_bytes(in_place));
    spare.push_back(st);
}

// Builds an unregistered list with one net buffer. Small payloads live directly behind the state
// and save an allocation, larger ones get their own zeroed array, and an unbacked list has a
// length but a null Data pointer. The caller still has to insert it into the live map and mark it
// held.
NblPlatformState* make_list(ULONG length, UINT8 prio, UINT64 cookie, bool backed = true) {
    const bool small = backed && length <= NblPlatformState::kInPlaceData;
    auto* st = new_state(small);
    if (small)
        memset(st->in_place_data(), 0, length);
    else if (backed)
        st->data.reset(new UCHAR[length]());
    st->buffer.DataLength = length;
    st->buffer.Data = !backed ? nullptr : small ? st->in_place_data() : st->data.get();
    st->nbl.FirstNetBuffer = &st->buffer;
    NDIS_NET_BUFFER_LIST_8021Q_INFO info{};
    // The priority field is three bits wide, so only 0 to 7 survive: 5 stays 5, while 9 would
    // become 1.
    info.TagHeader.UserPriority = prio & 7;
    st->nbl.NetBufferListInfo[Ieee8021QNetBufferListInfo] = info.Value;
    st->nbl.PlatformState = st;
    st->cookie = cookie;
    return st;
}

}  // namespace

// Removes a list for good and then lets go of its source. Call it with the registry locked; the
// observer is only queued in after, and the caller runs it once the lock is dropped.
void destroy_list(NblPlatformState* st, AfterUnlock& after) {
    auto& r = nbls();
    r.live.erase(&st->nbl);
    if (!st->clone && r.observer) {
        // The observer is shared into after, so replacing it with set_completion_observer before
        // run_after gets there cannot destroy the function about to be called. Clones are not
        // observed, only the stack's own lists.
        after.observer = r.observer;
        // Queued before free_state because the cookie is read from the state here. By the time the
        // observer runs the list is gone, so its pointer serves as an identity and must not be
        // dereferenced.
        after.push({AfterUnlock::Kind::Observe, nullptr, nullptr, &st->nbl, st->cookie});
    }
    NblPlatformState* source = st->source;
    free_state(st);
    if (source) {
        --source->live_clones;
        // A source goes with its last clone only if its owner already let go. The recursion
        // handles clones of clones: with A cloned to B and B to C, and B already released,
        // destroying C destroys B, which in turn may destroy A.
        if (source->released && source->live_clones == 0 && source->refs == 0 && !source->held)
            destroy_list(source, after);
    }
}

NblRegistry& nbls() {
    // Allocated once and never deleted, so the registry stays usable while other static objects
    // are being torn down.
    static NblRegistry* r = new NblRegistry();
    return *r;
}

// Maps a list to its state by looking up the address, without reading the list itself, so a stale
// pointer is reported rather than followed. Callers in this file hold the registry lock and must
// handle the null result.
NblPlatformState* state_of(const NET_BUFFER_LIST* nbl, const char* fn) {
    if (!nbl) {
        violation(platform::Breach::Packet, std::string(fn) + ": null NET_BUFFER_LIST");
        return nullptr;
    }
    NblPlatformState** st = nbls().live.find(nbl);
    if (!st) {
        violation(platform::Breach::Packet, std::string(fn) + ": NET_BUFFER_LIST that is not a live packet list of this platform");
        return nullptr;
    }
    return *st;
}

namespace {

// The scope marks the time spent inside the driver's function. Its last argument tells the driver
// whether it is being called at DISPATCH_LEVEL or above.
void complete_send(FWPS_INJECT_COMPLETE0 fn, HANDLE ctx, NET_BUFFER_LIST* nbl) {
    DriverCallScope scope("injection completion function");
    fn(ctx, nbl, KeGetCurrentIrql() >= DISPATCH_LEVEL ? TRUE : FALSE);
}

void run_item(const AfterUnlock::Item& item, const CompletionObserver* observer) {
    switch (item.kind) {
        case AfterUnlock::Kind::Complete:
            complete_send(item.fn, item.ctx, item.nbl);
            break;
        case AfterUnlock::Kind::DeferComplete:
            // The item's fields are copied into the closure, because run_after clears the item
            // long before a deferred call may run.
            defer([fn = item.fn, ctx = item.ctx, nbl = item.nbl] { complete_send(fn, ctx, nbl); });
            break;
        case AfterUnlock::Kind::Observe:
            (*observer)(item.cookie, item.nbl);
            break;
    }
}

}  // namespace

// Runs the queued callbacks and must be called with the registry unlocked: a completion function
// may free its clone, and that takes the same non-recursive mutex.
void run_after(AfterUnlock& after) {
    for (size_t i = 0; i < after.count; ++i) run_item(after.in_place[i], after.observer.get());
    for (const auto& item : after.more) run_item(item, after.observer.get());
    after.count = 0;
    after.more.clear();
    after.observer.reset();
}

// Decides what happens once a list may have lost its last holder. Callers invoke it after dropping
// a reference or the stack's hold, with the registry locked, and it does nothing while either
// remains.
void settle(NblPlatformState* st, AfterUnlock& after, bool inline_completion) {
    if (st->refs > 0 || st->held) return;
    if (st->in_flight) {
        // Cleared before the completion is queued, so the send completes once and the driver can
        // free the clone from inside its completion function; FwpsFreeCloneNetBufferList0 refuses
        // a clone still in flight.
        st->in_flight = false;
        st->nbl.Status = st->send_status;
        after.push({inline_completion ? AfterUnlock::Kind::Complete : AfterUnlock::Kind::DeferComplete, st->completion,
                    st->completion_context, &st->nbl, 0});
        return;
    }
    if (st->clone) return;  // the driver frees it
    if (st->live_clones > 0) {
        // The list may get here again if it is referenced and dequeued once more while clones
        // live, so the released flag also keeps the breach from being reported twice.
        if (!st->released)
            violation(platform::Breach::Packet, "packet list completed while " + std::to_string(st->live_clones) + " clone(s) of it live");
        st->released = true;
        return;
    }
    destroy_list(st, after);
}

void nbl_reset() {
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    // free_state leaves the map entries dangling, so the map is cleared right after. The freed
    // blocks land in the spare queues, which is why those are drained second. No completion or
    // observer is run for these lists.
    r.live.for_each([](const void*, NblPlatformState* st) { free_state(st); });
    r.live.clear();
    for (bool in_place : {false, true}) {
        for (void* mem : r.spare[in_place]) {
            unpoison(mem, state_bytes(in_place));
            ::operator delete(mem);
        }
        r.spare[in_place].clear();
    }
    r.sends.clear();
    // The stack's handler and observer are the host's installation, not engine state: they stay.
}

// Counts clones and references the driver still owes. Lists merely held by the stack are not
// mentioned, as they are not the driver's to return.
std::vector<std::string> nbl_leftovers() {
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    size_t clones = 0, refs = 0;
    r.live.for_each([&](const void*, NblPlatformState* st) {
        if (st->clone) ++clones;
        refs += (size_t)st->refs;
    });
    std::vector<std::string> out;
    if (clones) out.push_back(std::to_string(clones) + " packet clone(s) never freed");
    if (refs) out.push_back(std::to_string(refs) + " packet reference(s) never dropped");
    return out;
}

}  // namespace platform::engine

namespace platform::fwp {

using namespace platform::engine;

// Makes a chain with one list per length, in order, and returns its head, or null for no lengths.
// All lists share the cookie, and each is held by the stack until nbl_release.
NET_BUFFER_LIST* nbl_create(std::span<const ULONG> lengths, UINT8 userPriority, UINT64 cookie) {
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    NET_BUFFER_LIST* first = nullptr;
    // Points at the place where the next list has to be linked: first the head, then the Next
    // field of the list just added.
    NET_BUFFER_LIST** link = &first;
    for (ULONG len : lengths) {
        auto* st = make_list(len, userPriority, cookie);
        st->held = true;
        r.live.insert(&st->nbl) = st;
        *link = &st->nbl;
        link = &st->nbl.Next;
    }
    return first;
}

NET_BUFFER_LIST* nbl_create(ULONG length, UINT8 userPriority, UINT64 cookie) {
    ULONG one[1] = {length};
    return nbl_create(one, userPriority, cookie);
}

// For tests that need only lengths: DataLength reports the full size while Data is null, so even a
// huge packet costs no payload memory.
NET_BUFFER_LIST* nbl_create_unbacked(ULONG length, UINT8 userPriority, UINT64 cookie) {
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    auto* st = make_list(length, userPriority, cookie, false);
    st->held = true;
    r.live.insert(&st->nbl) = st;
    return &st->nbl;
}

// Drops the stack's hold on each list of the chain. Lists without references, clones or a pending
// send are destroyed at once; referenced ones live on until the driver drops them.
void nbl_release(NET_BUFFER_LIST* chain) {
    auto& r = nbls();
    AfterUnlock after;
    {
        std::lock_guard lk(r.mu);
        while (chain) {
            // Taken before settle, which may destroy the list and poison its memory.
            NET_BUFFER_LIST* next = chain->Next;
            auto* st = state_of(chain, "nbl_release");
            if (!st) break;
            if (!st->held || st->clone) {
                violation(platform::Breach::Packet, "nbl_release: packet list not held by the stack");
            } else {
                st->held = false;
                settle(st, after, false);
            }
            chain = next;
        }
    }
    run_after(after);
}

UINT64 nbl_cookie(const NET_BUFFER_LIST* nbl) {
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    auto* st = state_of(nbl, "nbl_cookie");
    return st ? st->cookie : 0;
}

bool nbl_is_clone(const NET_BUFFER_LIST* nbl) {
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    auto* st = state_of(nbl, "nbl_is_clone");
    return st && st->clone;
}

UINT8 nbl_user_priority(const NET_BUFFER_LIST* nbl) {
    NDIS_NET_BUFFER_LIST_8021Q_INFO info{};
    info.Value = nbl->NetBufferListInfo[Ieee8021QNetBufferListInfo];
    return (UINT8)info.TagHeader.UserPriority;
}

// Adds up the data of every net buffer in every list, so a chain of 100, 200 and 300 bytes gives
// 600.
ULONG nbl_chain_length(const NET_BUFFER_LIST* chain) {
    ULONG total = 0;
    for (; chain; chain = chain->Next)
        for (const NET_BUFFER* nb = chain->FirstNetBuffer; nb; nb = nb->Next) total += nb->DataLength;
    return total;
}

void set_completion_observer(std::function<void(UINT64, NET_BUFFER_LIST*)> observer) {
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    // An empty function becomes a null pointer, which destroy_list tests to skip the notification.
    r.observer = observer ? std::make_shared<const CompletionObserver>(std::move(observer)) : nullptr;
}

NblCounts nbl_counts() {
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    NblCounts c;
    r.live.for_each([&](const void*, NblPlatformState* st) {
        if (st->clone)
            ++c.clones;
        else
            ++c.stack_lists;
        c.references += (size_t)st->refs;
        if (st->in_flight) ++c.sends_in_flight;
    });
    return c;
}

bool check_packet_leftovers() {
    auto problems = nbl_leftovers();
    // nbl_leftovers has returned and released the registry lock by now, so the breaches are
    // reported outside it.
    for (const auto& p : problems) violation(platform::Breach::Packet, p);
    return problems.empty();
}

}  // namespace platform::fwp

using namespace platform;
using namespace platform::engine;

void FwpsReferenceNetBufferList0(NET_BUFFER_LIST* netBufferList, BOOLEAN intendToModify) {
    (void)intendToModify;
    require_irql_at_most(DISPATCH_LEVEL, "FwpsReferenceNetBufferList0");
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    // Works on clones as well as the stack's lists. While refs is above zero, settle neither
    // completes nor destroys the list.
    if (auto* st = state_of(netBufferList, "FwpsReferenceNetBufferList0")) ++st->refs;
}

void FwpsDereferenceNetBufferList0(NET_BUFFER_LIST* netBufferList, BOOLEAN dispatchLevel) {
    (void)dispatchLevel;
    require_irql_at_most(DISPATCH_LEVEL, "FwpsDereferenceNetBufferList0");
    auto& r = nbls();
    AfterUnlock after;
    {
        std::lock_guard lk(r.mu);
        auto* st = state_of(netBufferList, "FwpsDereferenceNetBufferList0");
        if (!st) return;
        if (st->refs == 0) {
            violation(platform::Breach::Packet, "FwpsDereferenceNetBufferList0: packet list has no reference to drop");
            return;
        }
        --st->refs;
        // Asks for deferred completion, so the driver's completion function is handed to defer
        // rather than called from within its own dereference.
        settle(st, after, false);
    }
    run_after(after);
}

NTSTATUS FwpsAllocateCloneNetBufferList0(NET_BUFFER_LIST* originalNetBufferList, NDIS_HANDLE netBufferListPoolHandle,
                                         NDIS_HANDLE netBufferPoolHandle, ULONG allocateCloneFlags,
                                         NET_BUFFER_LIST** netBufferList) {
    (void)netBufferListPoolHandle;
    (void)netBufferPoolHandle;
    require_irql_at_most(DISPATCH_LEVEL, "FwpsAllocateCloneNetBufferList0");
    NTSTATUS status;
    // An armed fault wins over the argument checks, and it leaves the output pointer untouched.
    if (fault_hit("FwpsAllocateCloneNetBufferList0", &status)) return status;
    if (!netBufferList || allocateCloneFlags != 0) return STATUS_INVALID_PARAMETER;
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    auto* src = state_of(originalNetBufferList, "FwpsAllocateCloneNetBufferList0");
    if (!src) return STATUS_INVALID_PARAMETER;
    // Never in-place, since a clone carries no payload of its own and only points at its source's
    // data.
    auto* st = new_state(false);
    st->clone = true;
    st->source = src;
    // The shared cookie lets a later send of the clone be traced to the packet it came from.
    st->cookie = src->cookie;
    st->buffer.DataLength = src->buffer.DataLength;
    st->buffer.Data = src->buffer.Data;  // the source lives until its last clone goes
    st->nbl.FirstNetBuffer = &st->buffer;
    // Copies the priority slot along with the rest, so the clone starts with its source's user
    // priority and can be changed on its own.
    for (int i = 0; i < MaxNetBufferListInfo; ++i) st->nbl.NetBufferListInfo[i] = src->nbl.NetBufferListInfo[i];
    st->nbl.PlatformState = st;
    ++src->live_clones;
    r.live.insert(&st->nbl) = st;
    *netBufferList = &st->nbl;
    return STATUS_SUCCESS;
}

void FwpsFreeCloneNetBufferList0(NET_BUFFER_LIST* netBufferList, ULONG freeCloneFlags) {
    (void)freeCloneFlags;
    require_irql_at_most(DISPATCH_LEVEL, "FwpsFreeCloneNetBufferList0");
    auto& r = nbls();
    AfterUnlock after;
    {
        std::lock_guard lk(r.mu);
        auto* st = state_of(netBufferList, "FwpsFreeCloneNetBufferList0");
        if (!st) return;
        if (!st->clone) {
            violation(platform::Breach::Packet, "FwpsFreeCloneNetBufferList0: packet list is not a clone");
            return;
        }
        if (st->in_flight) {
            violation(platform::Breach::Packet, "FwpsFreeCloneNetBufferList0: clone freed while its send is in flight");
            return;
        }
        // Reported but not fatal: the clone is still freed below, unlike one whose send is in
        // flight.
        if (st->refs > 0) violation(platform::Breach::Packet, "FwpsFreeCloneNetBufferList0: clone freed with references outstanding");
        if (st->live_clones > 0) {
            violation(platform::Breach::Packet, "FwpsFreeCloneNetBufferList0: clone freed while clones of it live");
            // The clone must stay because its own clones count on their source. Marking it
            // released and zeroing refs meets the test in destroy_list, so it goes with the last
            // of them.
            st->released = true;
            st->refs = 0;
        } else {
            destroy_list(st, after);
        }
    }
    run_after(after);
}
