// Internal bookkeeping of packet lists (references, clones, injection) shared by ndis_nbl.cpp and
// fwp_inject.cpp. Guarded by NblRegistry::mu; driver code is never called with it held.
#pragma once

#include <functional>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "address_table.h"
#include "platform/fwp.h"
#include "platform/testing_fwp.h"

struct NblPlatformState {
    NET_BUFFER_LIST nbl{};
    NET_BUFFER buffer{};  // the one net buffer every list of this platform carries
    // Owned by the list the stack made; its clones point into it, and it outlives them. A packet
    // that fits is kept in place, right behind the record, so making one costs no allocation; clones
    // and lists without data carry no such room (a held real packet is a source and a clone).
    static constexpr ULONG kInPlaceData = 256;
    bool in_place = false;  // kInPlaceData bytes follow the record; only the packet's length is cleared
    UCHAR* in_place_data() { return reinterpret_cast<UCHAR*>(this + 1); }
    std::unique_ptr<UCHAR[]> data;
    bool clone = false;
    NblPlatformState* source = nullptr;  // what a clone was made from
    UINT64 cookie = 0;
    int refs = 0;  // FwpsReferenceNetBufferList0 not yet dropped
    bool held = false;  // the stack (or an injected send) still has it
    int live_clones = 0;
    bool released = false;  // its owner let go while clones still live: freed with the last clone
    HANDLE injected_by = nullptr;
    HANDLE inject_context = nullptr;
    bool in_flight = false;  // injected, completion not yet run
    FWPS_INJECT_COMPLETE0 completion = nullptr;
    HANDLE completion_context = nullptr;
    NTSTATUS send_status = STATUS_SUCCESS;
};

namespace platform::engine {

struct PendingSend {
    NblPlatformState* st = nullptr;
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

struct NblRegistry {
    std::mutex mu;
    AddressTable<NblPlatformState*> live;  // by list: looked up without touching the list
    SendQueue sends;
    // Memory of freed lists, reused oldest first and only once kSpareQuarantine are waiting, so a
    // stale pointer to a list just freed still names no live list.
    std::deque<void*> spare[2];  // by size: [1] with in-place room
    UINT64 next_send = 1;
    std::shared_ptr<const CompletionObserver> observer;  // shared, so a call after the unlock copies no function
    fwp::TransportSendHandler handler;
};

NblRegistry& nbls();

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
