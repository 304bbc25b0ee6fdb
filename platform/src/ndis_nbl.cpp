// Packet lists: creation by the stack, references, clones, and their lifetimes.
//
// A list the stack created completes (and is freed) once the stack released it and no reference
// holds it. A clone shares its source's data and keeps the source alive; a source whose owner lets
// go while clones live is a breach (reported), and is freed with its last clone.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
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

// take_record starts reusing spares once more than this many of a kind wait: with 64 queued it
// still takes a fresh record, and with 65 it hands out the one freed longest ago. A freed list's
// address therefore stays dead for a while before it can name a new list.
constexpr size_t kSpareQuarantine = 64;

using Kind = NblPlatformState::Kind;

// The stride of a slab of this kind. It must match what make_list and the clone path construct
// there: a Room record is the plain state with its packet data directly behind it, and the default
// case covers clones.
constexpr size_t record_bytes(UINT32 kind) {
    switch (kind) {
        case Kind::Plain:
            return sizeof(NblPlatformState);
        case Kind::Room:
            return sizeof(NblPlatformState) + NblPlatformState::kInPlaceData;
        case Kind::Owned:
            return sizeof(NblOwnedState);
        default:
            return sizeof(NblCloneState);
    }
}

// Under the sanitizer a spare record's memory, and a slab's not yet handed out, is poisoned, so the
// driver touching a freed list is still caught there.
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

// A slab is aligned to its own size so that slab_base can find it from an address inside it by
// masking; this needs kBytes to be a power of two.
constexpr std::align_val_t kSlabAlign{NblSlab::kBytes};

NblSlab* new_slab(Kind kind) {
    void* mem = ::operator new(NblSlab::kBytes, kSlabAlign);
    auto* slab = new (mem) NblSlab{};
    slab->kind = kind;
    // The division rounds down, so a tail too short for a whole record stays unused. slab_of
    // rejects addresses in that tail by comparing the index with this count.
    slab->records = (UINT32)((NblSlab::kBytes - NblSlab::kHeader) / record_bytes(kind));
    poison(slab->record(0), NblSlab::kBytes - NblSlab::kHeader);
    nbls().slabs.insert(slab);
    return slab;
}

NblSlab* slab_base(const void* p) {
    // Clears the low bits of the address. Were kBytes 0x10000, a record at 0x7f0000012340 would
    // give the slab at 0x7f0000010000. This is arithmetic alone: the result may be no slab, so a
    // foreign pointer's result must be looked up before it is read.
    return reinterpret_cast<NblSlab*>(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t)(NblSlab::kBytes - 1));
}

// The index of the record at `offset` past the slab's header; false when no record starts there.
// Divided by each kind's constant size, which a compiler turns into a multiply: a packet's create
// and release each take this path.
template <UINT32 K>
bool record_index_of(size_t offset, size_t& index) {
    constexpr size_t bytes = record_bytes(K);
    index = offset / bytes;
    return offset % bytes == 0;
}

// Turns the slab's run-time kind into the template argument, so that each division is by a
// compile-time constant.
bool record_index(const NblSlab* slab, size_t offset, size_t& index) {
    switch (slab->kind) {
        case Kind::Plain:
            return record_index_of<Kind::Plain>(offset, index);
        case Kind::Room:
            return record_index_of<Kind::Room>(offset, index);
        case Kind::Owned:
            return record_index_of<Kind::Owned>(offset, index);
        default:
            return record_index_of<Kind::Clone>(offset, index);
    }
}

// The slab holding `p` and its record's index, when p is where one of its records starts.
NblSlab* slab_of(const void* p, size_t& index) {
    NblSlab* slab = slab_base(p);
    // The lookup comes before the slab's fields are read, because `p` comes from the driver and
    // the masked address may not be readable memory.
    if (!nbls().slabs.contains(slab)) return nullptr;
    const size_t offset = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(slab);
    // An address inside the header is refused first; the subtraction would otherwise wrap to a
    // huge offset.
    if (offset < NblSlab::kHeader || !record_index(slab, offset - NblSlab::kHeader, index)) return nullptr;
    return index < slab->records ? slab : nullptr;
}

// A record of ours: its slab needs no looking up.
void mark_live(NblPlatformState* st, bool live) {
    NblSlab* slab = slab_base(st);
    size_t i = 0;
    record_index(slab, (size_t)(reinterpret_cast<uintptr_t>(st) - reinterpret_cast<uintptr_t>(slab)) - NblSlab::kHeader,
                 i);
    // One bit per record, 64 to a word: record 70 is bit 6 of word 1.
    const UINT64 bit = UINT64{1} << (i % 64);
    slab->live[i / 64] = live ? slab->live[i / 64] | bit : slab->live[i / 64] & ~bit;
}

// Returns raw memory for one record, from the spare queue or from the newest slab. The caller
// constructs the state in it, and the record does not count as a live list until mark_live sets
// its bit.
void* take_record(Kind kind) {
    auto& rec = nbls().records[kind];
    const size_t bytes = record_bytes(kind);
    void* mem;
    if (rec.spare.size() > kSpareQuarantine) {
        mem = rec.spare.front();
        rec.spare.pop_front();
    } else {
        // `used` counts the records handed out of the newest slab alone. Older slabs are used up
        // by then, and their records come back through the spare queue.
        if (!rec.newest || rec.used == rec.newest->records) {
            rec.newest = new_slab(kind);
            rec.used = 0;
        }
        mem = rec.newest->record(rec.used++);
    }
    // Must precede the construction in new_state, which writes to memory that was poisoned when
    // the slab was made or the record was freed.
    unpoison(mem, bytes);
    return mem;
}

template <typename State>
State* new_state(Kind kind) {
    auto* st = new (take_record(kind)) State;
    st->kind = kind;
    return st;
}

void free_state(NblPlatformState* st) {
    // Read before the destructor ends the object's lifetime; the kind is needed afterwards for the
    // record's size and its queue. It also picks the destructor that matches the constructed type,
    // which is how an Owned record gives back its data.
    const auto kind = (Kind)st->kind;
    if (kind == Kind::Owned)
        static_cast<NblOwnedState*>(st)->~NblOwnedState();
    else if (kind == Kind::Clone)
        static_cast<NblCloneState*>(st)->~NblCloneState();
    else
        st->~NblPlatformState();
    poison(st, record_bytes(kind));
    nbls().records[kind].spare.push_back(st);
}

// Fills the parts that stack lists and clones have in common: one buffer, the priority tag, the
// back pointer and the cookie. The mask keeps the three bits of an 802.1Q priority, so 9 would be
// stored as 1.
void init_list(NblPlatformState* st, ULONG length, UCHAR* data, UINT8 prio, UINT64 cookie) {
    st->buffer.DataLength = length;
    st->buffer.Data = data;
    st->nbl.FirstNetBuffer = &st->buffer;
    NDIS_NET_BUFFER_LIST_8021Q_INFO info{};
    info.TagHeader.UserPriority = prio & 7;
    st->nbl.NetBufferListInfo[Ieee8021QNetBufferListInfo] = info.Value;
    st->nbl.PlatformState = st;
    st->cookie = cookie;
}

// Chooses the record by where the data lives: none for an unbacked list, behind the state up to
// kInPlaceData bytes, and in a separate allocation beyond that. An unbacked list still reports its
// length while its Data is null. The caller holds the registry's lock and marks the result live.
NblPlatformState* make_list(ULONG length, UINT8 prio, UINT64 cookie, bool backed = true) {
    NblPlatformState* st;
    UCHAR* data = nullptr;
    if (!backed) {
        st = new_state<NblPlatformState>(Kind::Plain);
    } else if (length <= NblPlatformState::kInPlaceData) {
        st = new_state<NblPlatformState>(Kind::Room);
        data = st->in_place_data();
        // The record may be a reused one, so the bytes of its last packet are cleared. The
        // separate allocation below is zeroed by its initializer.
        memset(data, 0, length);
    } else {
        auto* owned = new_state<NblOwnedState>(Kind::Owned);
        owned->data.reset(new UCHAR[length]());
        data = owned->data.get();
        st = owned;
    }
    init_list(st, length, data, prio, cookie);
    return st;
}

}  // namespace

// Ends a list under the registry's lock. The live bit goes first, so later calls with this pointer
// are refused, and the observer's call is queued for run_after. Clones are not reported to the
// observer; their source is, when its own turn comes.
void destroy_list(NblPlatformState* st, AfterUnlock& after) {
    auto& r = nbls();
    mark_live(st, false);
    if (!st->clone() && r.observer) {
        // The shared pointer is copied so that the observer outlives a replacement made between
        // unlocking and the call. The cookie is copied too, since the record is already spare by
        // then.
        after.observer = r.observer;
        after.push({AfterUnlock::Kind::Observe, nullptr, nullptr, &st->nbl, st->cookie});
    }
    auto* clone = as_clone(st);
    // Fetched before free_state, which destroys the clone that holds the pointer.
    NblPlatformState* source = clone ? clone->source : nullptr;
    free_state(st);
    if (source) {
        // The last clone takes a source along that was let go earlier. With two clones the first
        // free takes the count from 2 to 1 and leaves the source, and the second takes it to 0 and
        // destroys it. As a source can itself be a clone, the recursion may climb several levels.
        --source->live_clones;
        if (source->released && source->live_clones == 0 && source->refs == 0 && !source->held)
            destroy_list(source, after);
    }
}

NblRegistry& nbls() {
    // Allocated once and not deleted, so the registry remains usable while static objects are
    // being destroyed at exit.
    static NblRegistry* r = new NblRegistry();
    return *r;
}

size_t NblSlab::bytes() const { return record_bytes(kind); }

bool is_live(const NET_BUFFER_LIST* nbl) {
    size_t i = 0;
    NblSlab* slab = slab_of(nbl, i);
    return slab && (slab->live[i / 64] >> (i % 64) & 1);
}

// Turns a driver's pointer into our state, or reports a breach in the name of `fn` and returns
// null. The callers here hold the registry's lock, which keeps the answer true while they use the
// state.
NblPlatformState* state_of(const NET_BUFFER_LIST* nbl, const char* fn) {
    if (!nbl) {
        violation(platform::Breach::Packet, std::string(fn) + ": null NET_BUFFER_LIST");
        return nullptr;
    }
    if (!is_live(nbl)) {
        violation(platform::Breach::Packet,
                  std::string(fn) + ": NET_BUFFER_LIST that is not a live packet list of this platform");
        return nullptr;
    }
    // The cast relies on the NET_BUFFER_LIST lying at the very start of the record, which is also
    // the address that slab_of accepts.
    return reinterpret_cast<NblPlatformState*>(const_cast<NET_BUFFER_LIST*>(nbl));
}

namespace {

void complete_send(FWPS_INJECT_COMPLETE0 fn, HANDLE ctx, NET_BUFFER_LIST* nbl) {
    DriverCallScope scope("injection completion function");
    // The level is read at the time of the call, so a deferred completion reports the level it
    // really runs at and not the one at which it was queued.
    fn(ctx, nbl, KeGetCurrentIrql() >= DISPATCH_LEVEL ? TRUE : FALSE);
}

void run_item(const AfterUnlock::Item& item, const CompletionObserver* observer) {
    switch (item.kind) {
        case AfterUnlock::Kind::Complete:
            complete_send(item.fn, item.ctx, item.nbl);
            break;
        case AfterUnlock::Kind::DeferComplete:
            // The fields are captured by value because run_after clears the items before the
            // deferred call needs them.
            defer([fn = item.fn, ctx = item.ctx, nbl = item.nbl] { complete_send(fn, ctx, nbl); });
            break;
        // destroy_list sets the observer whenever it queues such an item, so the pointer is not
        // null here.
        case AfterUnlock::Kind::Observe:
            (*observer)(item.cookie, item.nbl);
            break;
    }
}

}  // namespace

// Call this after the registry's lock is released: a completion function may free its clone
// through FwpsFreeCloneNetBufferList0, which takes that lock itself.
void run_after(AfterUnlock& after) {
    for (size_t i = 0; i < after.count; ++i) run_item(after.in_place[i], after.observer.get());
    for (const auto& item : after.more) run_item(item, after.observer.get());
    after.count = 0;
    after.more.clear();
    after.observer.reset();
}

// Decides what happens to a list after a reference or the stack's hold was dropped; while either
// remains, nothing does. An in-flight clone is completed, an idle clone waits for the driver, and
// a stack list is destroyed or, with clones live, marked released. The caller holds the lock and
// calls run_after later.
void settle(NblPlatformState* st, AfterUnlock& after, bool inline_completion) {
    if (st->refs > 0 || st->held) return;
    if (auto* clone = as_clone(st); clone && clone->in_flight) {
        // Cleared before the completion is queued, because the completion function may free the
        // clone and FwpsFreeCloneNetBufferList0 refuses one still in flight.
        clone->in_flight = false;
        clone->nbl.Status = clone->send_status;
        after.push({inline_completion ? AfterUnlock::Kind::Complete : AfterUnlock::Kind::DeferComplete,
                    clone->completion, clone->completion_context, &clone->nbl, 0});
        return;
    }
    if (st->clone()) return;  // the driver frees it
    if (st->live_clones > 0) {
        // Settling can come here more than once, for instance when the driver references and
        // dereferences a list already released. The flag keeps the breach from being reported
        // again.
        if (!st->released)
            violation(platform::Breach::Packet, "packet list completed while " +
                                                    std::to_string((UINT32)st->live_clones) + " clone(s) of it live");
        st->released = true;
        return;
    }
    destroy_list(st, after);
}

void nbl_reset() {
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    // The lists are gathered first and freed afterwards, since freeing clears the live bits and
    // poisons the records that the walk is reading. free_state is used directly, so a reset calls
    // no observer and no completion function.
    std::vector<NblPlatformState*> lists;
    for_each_list([&](NblPlatformState* st) { lists.push_back(st); });
    for (auto* st : lists) {
        mark_live(st, false);
        free_state(st);
    }
    r.slabs.for_each([](const void* slab, Present&) {
        // Lifts the poison from the whole slab, spare and unused records included, before the
        // memory goes back to the allocator.
        unpoison(const_cast<void*>(slab), NblSlab::kBytes);
        ::operator delete(const_cast<void*>(slab), kSlabAlign);
    });
    r.slabs.clear();
    // Drops the spare queues and the newest-slab pointers, which would otherwise point into the
    // slabs just deleted.
    for (auto& rec : r.records) rec = {};
    r.sends.clear();
    // The stack's handler and observer are the host's installation, not engine state: they stay.
}

// Describes what the driver still holds: three live clones and one list with two references give
// "3 packet clone(s) never freed" and "2 packet reference(s) never dropped". Stack lists that are
// merely alive are not mentioned.
std::vector<std::string> nbl_leftovers() {
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    size_t clones = 0, refs = 0;
    for_each_list([&](NblPlatformState* st) {
        if (st->clone()) ++clones;
        refs += st->refs;
    });
    std::vector<std::string> out;
    if (clones) out.push_back(std::to_string(clones) + " packet clone(s) never freed");
    if (refs) out.push_back(std::to_string(refs) + " packet reference(s) never dropped");
    return out;
}

}  // namespace platform::engine

namespace platform::fwp {

using namespace platform::engine;

// Builds one list per length, linked in the order given and sharing one priority and cookie.
// Lengths {100, 200} give a 100-byte list whose Next is a 200-byte one; an empty span gives null.
NET_BUFFER_LIST* nbl_create(std::span<const ULONG> lengths, UINT8 userPriority, UINT64 cookie) {
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    NET_BUFFER_LIST* first = nullptr;
    NET_BUFFER_LIST** link = &first;
    for (ULONG len : lengths) {
        auto* st = make_list(len, userPriority, cookie);
        // The hold stands for the stack's ownership. Until nbl_release clears it, settle leaves
        // the list alone however often the driver references and dereferences it.
        st->held = true;
        mark_live(st, true);
        *link = &st->nbl;
        // `link` points at the place where the next list's address belongs, so the first list
        // needs no special case.
        link = &st->nbl.Next;
    }
    return first;
}

NET_BUFFER_LIST* nbl_create(ULONG length, UINT8 userPriority, UINT64 cookie) {
    ULONG one[1] = {length};
    return nbl_create(one, userPriority, cookie);
}

NET_BUFFER_LIST* nbl_create_unbacked(ULONG length, UINT8 userPriority, UINT64 cookie) {
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    auto* st = make_list(length, userPriority, cookie, false);
    st->held = true;
    mark_live(st, true);
    return &st->nbl;
}

void nbl_release(NET_BUFFER_LIST* chain) {
    auto& r = nbls();
    AfterUnlock after;
    {
        std::lock_guard lk(r.mu);
        while (chain) {
            // Read ahead because settle may destroy this list and poison its record.
            NET_BUFFER_LIST* next = chain->Next;
            auto* st = state_of(chain, "nbl_release");
            // The walk ends at a pointer that is not a live list, but what the earlier lists
            // queued still runs below.
            if (!st) break;
            if (!st->held || st->clone()) {
                violation(platform::Breach::Packet, "nbl_release: packet list not held by the stack");
            } else {
                st->held = false;
                // The last argument matters to clones alone, and the test above has excluded
                // those.
                settle(st, after, false);
            }
            chain = next;
        }
    }
    run_after(after);
}

// A clone answers with its source's cookie. A pointer that is not a live list gives 0, after the
// breach is reported.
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
    return st && st->clone();
}

UINT8 nbl_user_priority(const NET_BUFFER_LIST* nbl) {
    NDIS_NET_BUFFER_LIST_8021Q_INFO info{};
    // Reads the list directly, with no lock and no liveness check, so the caller must pass a list
    // it knows to be alive.
    info.Value = nbl->NetBufferListInfo[Ieee8021QNetBufferListInfo];
    return (UINT8)info.TagHeader.UserPriority;
}

ULONG nbl_chain_length(const NET_BUFFER_LIST* chain) {
    ULONG total = 0;
    for (; chain; chain = chain->Next)
        for (const NET_BUFFER* nb = chain->FirstNetBuffer; nb; nb = nb->Next) total += nb->DataLength;
    return total;
}

void set_completion_observer(std::function<void(UINT64, NET_BUFFER_LIST*)> observer) {
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    // An empty function removes the observer. Work already queued keeps its own share of the old
    // one and still calls it.
    r.observer = observer ? std::make_shared<const CompletionObserver>(std::move(observer)) : nullptr;
}

NblCounts nbl_counts() {
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    NblCounts c;
    for_each_list([&](NblPlatformState* st) {
        if (st->clone())
            ++c.clones;
        else
            ++c.stack_lists;
        c.references += st->refs;
        if (st->in_flight) ++c.sends_in_flight;
    });
    return c;
}

bool check_packet_leftovers() {
    // nbl_leftovers has released the registry's lock by the time it returns, so the breaches are
    // reported without it.
    auto problems = nbl_leftovers();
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
    // The count alone keeps the list: settle returns early while it is above zero, even after the
    // stack has released the list.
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
        // Checked before the decrement, which would otherwise take the count below zero.
        if (st->refs == 0) {
            violation(platform::Breach::Packet, "FwpsDereferenceNetBufferList0: packet list has no reference to drop");
            return;
        }
        --st->refs;
        // If this was the last reference to a clone whose send is in flight, the send completes
        // now. Passing false defers the completion function, so it does not run inside the
        // driver's dereference call.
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
    // An injected failure comes before the parameter checks and leaves the output pointer and the
    // source untouched.
    if (fault_hit("FwpsAllocateCloneNetBufferList0", &status)) return status;
    if (!netBufferList || allocateCloneFlags != 0) return STATUS_INVALID_PARAMETER;
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    auto* src = state_of(originalNetBufferList, "FwpsAllocateCloneNetBufferList0");
    if (!src) return STATUS_INVALID_PARAMETER;
    if (src->live_clones == NblPlatformState::kMaxClones) return STATUS_INSUFFICIENT_RESOURCES;
    auto* st = new_state<NblCloneState>(Kind::Clone);
    st->source = src;
    // The clone gets the source's data pointer and no copy, so bytes changed through one are seen
    // through the other.
    init_list(st, src->buffer.DataLength, src->buffer.Data, 0,
              src->cookie);  // the source lives until its last clone goes
    // Copies the source's per-list information, which also replaces the zero priority that
    // init_list has just stored.
    for (int i = 0; i < MaxNetBufferListInfo; ++i) st->nbl.NetBufferListInfo[i] = src->nbl.NetBufferListInfo[i];
    ++src->live_clones;
    mark_live(st, true);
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
        if (!st->clone()) {
            violation(platform::Breach::Packet, "FwpsFreeCloneNetBufferList0: packet list is not a clone");
            return;
        }
        // The clone stays allocated and in flight, as its completion still has to hand it to the
        // driver.
        if (st->in_flight) {
            violation(platform::Breach::Packet, "FwpsFreeCloneNetBufferList0: clone freed while its send is in flight");
            return;
        }
        if (st->refs > 0)
            violation(platform::Breach::Packet, "FwpsFreeCloneNetBufferList0: clone freed with references outstanding");
        if (st->live_clones > 0) {
            violation(platform::Breach::Packet, "FwpsFreeCloneNetBufferList0: clone freed while clones of it live");
            // Other clones still point at this one as their source, so it is kept and marked. The
            // references are zeroed because destroy_list frees a released source with its last
            // clone only when none remain.
            st->released = true;
            st->refs = 0;
        } else {
            destroy_list(st, after);
        }
    }
    run_after(after);
}
