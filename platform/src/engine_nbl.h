// Internal bookkeeping of packet lists (references, clones, injection) shared by ndis_nbl.cpp and
// fwp_inject.cpp. Guarded by NblRegistry::mu; driver code is never called with it held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "address_table.h"
#include "platform/fwp.h"
#include "platform/host.h"

// What the platform keeps of a list. A list the stack made without data (a held real packet) is
// just this: the clone and injection fields are a clone's alone, and a list with data keeps it
// right behind the record (NblPlatformState::Room) or, when too big for that, owned beside it.
struct NblPlatformState {
    enum Kind : UINT32 { Plain, Room, Owned, Clone, kKinds };
    static constexpr ULONG kInPlaceData = 256;  // a Room list's data follows the record
    static constexpr UINT32 kMaxClones = (1u << 24) - 1;

    NET_BUFFER_LIST nbl{};  // first: a list's address is its state's
    NET_BUFFER buffer{};    // the one net buffer every list of this platform carries
    UINT64 cookie = 0;
    UINT32 refs = 0;  // FwpsReferenceNetBufferList0 not yet dropped
    UINT32 live_clones : 24 = 0;
    UINT32 kind : 2 = Plain;
    UINT32 held : 1 = false;       // the stack (or an injected send) still has it
    UINT32 released : 1 = false;   // its owner let go while clones still live: freed with the last clone
    UINT32 in_flight : 1 = false;  // injected, completion not yet run (only a clone is sent)

    bool clone() const { return kind == Clone; }
    UCHAR* in_place_data() { return reinterpret_cast<UCHAR*>(this + 1); }
};
static_assert(std::is_standard_layout_v<NblPlatformState> && offsetof(NblPlatformState, nbl) == 0);
static_assert(sizeof(NblPlatformState) == 96, "a held packet's list costs 96 bytes");

// A list whose data is too big to keep in place.
struct NblOwnedState : NblPlatformState {
    std::unique_ptr<UCHAR[]> data;
};

struct NblCloneState : NblPlatformState {
    NblPlatformState* source = nullptr;  // what it was made from; outlives it
    HANDLE injected_by = nullptr;
    HANDLE inject_context = nullptr;
    FWPS_INJECT_COMPLETE0 completion = nullptr;
    HANDLE completion_context = nullptr;
    NTSTATUS send_status = STATUS_SUCCESS;
};

inline NblCloneState* as_clone(NblPlatformState* st) { return st->clone() ? static_cast<NblCloneState*>(st) : nullptr; }

namespace platform::engine {

struct PendingSend {
    NblCloneState* st = nullptr;
    fwp::TransportSend send;
};

// Queued sends by serial, in the order sent. They normally go in that order, but destroying a handle
// finishes its own first, so one may leave from the middle: it stays as a gap until those before it
// go. The storage is kept, so a steady stream of sends allocates nothing.
class SendQueue {
public:
    void push(UINT64 serial, PendingSend ps) { entries_.push_back({serial, false, std::move(ps)}); }

    // Moves the send out and forgets it; false when it is not (or no longer) queued.
    bool take(UINT64 serial, PendingSend& out) {
        auto it = std::lower_bound(entries_.begin() + (ptrdiff_t)head_, entries_.end(), serial,
                                   [](const Entry& e, UINT64 s) { return e.serial < s; });
        if (it == entries_.end() || it->serial != serial || it->gone) return false;
        out = std::move(it->send);
        it->gone = true;
        while (head_ < entries_.size() && entries_[head_].gone) ++head_;
        if (head_ == entries_.size()) {
            clear();
        } else if (head_ >= 64 && head_ * 2 >= entries_.size()) {
            entries_.erase(entries_.begin(), entries_.begin() + (ptrdiff_t)head_);
            head_ = 0;
        }
        return true;
    }

    template <typename F>
    void for_each(F f) const {
        for (size_t i = head_; i < entries_.size(); ++i)
            if (!entries_[i].gone) f(entries_[i].serial, entries_[i].send);
    }

    void clear() {
        entries_.clear();
        head_ = 0;
    }

private:
    struct Entry {
        UINT64 serial;
        bool gone;
        PendingSend send;
    };
    std::vector<Entry> entries_;
    size_t head_ = 0;  // entries before it are gone
};

using CompletionObserver = std::function<void(UINT64, NET_BUFFER_LIST*)>;

// Records of one kind of list, carved from a slab aligned to its size: a list's slab is found from
// its address alone, and the slab's header says which of its records are live lists, so a pointer
// from the driver is checked without touching what it points to.
struct NblSlab {
    static constexpr size_t kBytes = 16u << 10;
    static constexpr size_t kHeader = 64;
    static constexpr size_t kMaxRecords = (kBytes - kHeader) / sizeof(NblPlatformState);
    UINT32 kind;
    UINT32 records;  // it has room for
    UINT64 live[(kMaxRecords + 63) / 64];
    char* record(size_t i) { return reinterpret_cast<char*>(this) + kHeader + i * bytes(); }
    size_t bytes() const;  // of one record
};
static_assert(sizeof(NblSlab) <= NblSlab::kHeader);

struct NblRegistry {
    std::mutex mu;
    AddressSet slabs;  // every slab, by its address
    SendQueue sends;
    // Each kind's newest slab and its records not yet handed out; freed records are reused oldest
    // first and only once kSpareQuarantine are waiting, so a stale pointer to a list just freed
    // still names no live list.
    struct Records {
        NblSlab* newest = nullptr;
        size_t used = 0;
        std::deque<void*> spare;
    } records[NblPlatformState::kKinds];
    UINT64 next_send = 1;
    std::shared_ptr<const CompletionObserver> observer;  // shared, so a call after the unlock copies no function
    fwp::TransportSendHandler handler;
};

NblRegistry& nbls();

// Whether `nbl` is a live list of this platform, without touching it. Caller holds mu.
bool is_live(const NET_BUFFER_LIST* nbl);

// Every live list. Caller holds mu; `f` may not free lists.
template <typename F>
void for_each_list(F f) {
    nbls().slabs.for_each([&](const void* key, Present&) {
        auto* slab = static_cast<NblSlab*>(const_cast<void*>(key));
        for (size_t i = 0; i < slab->records; ++i)
            if (slab->live[i / 64] >> (i % 64) & 1) f(reinterpret_cast<NblPlatformState*>(slab->record(i)));
    });
}

// The state of a list the platform made, or nullptr (with a violation naming `fn`). Caller holds mu.
NblPlatformState* state_of(const NET_BUFFER_LIST* nbl, const char* fn);

// Work to run once mu is released: driver completions (now, or deferred) and observer calls. Kept
// in place for the few a call collects, so the packet path does not allocate for them.
struct AfterUnlock {
    enum class Kind : UINT8 { Complete, DeferComplete, Observe };
    struct Item {
        Kind kind;
        FWPS_INJECT_COMPLETE0 fn;
        HANDLE ctx;
        NET_BUFFER_LIST* nbl;
        UINT64 cookie;
    };
    static constexpr size_t kInPlace = 4;
    Item in_place[kInPlace];
    size_t count = 0;
    std::vector<Item> more;
    // The observer in force when the items were collected (under one hold of the registry's lock).
    std::shared_ptr<const CompletionObserver> observer;

    void push(Item item) {
        if (count < kInPlace)
            in_place[count++] = item;
        else
            more.push_back(item);
    }
};
void run_after(AfterUnlock& after);

// Called whenever a list may have lost its last holder. `inline_completion`: a send completion may
// run right after the unlock (the caller is deferred work already); otherwise it is deferred.
void settle(NblPlatformState* st, AfterUnlock& after, bool inline_completion);
// Frees a list now (its clones' source follows when it was only waiting for them). Caller holds mu.
void destroy_list(NblPlatformState* st, AfterUnlock& after);

}  // namespace platform::engine
