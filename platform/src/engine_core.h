// Internal state of the filtering engine, shared by fwp_*.cpp. One engine per process; everything
// here is guarded by Engine::mu (a reader/writer lock: classifies read, management writes), and
// management calls are serialised among themselves by Engine::mgmt_mu.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fwp.h"
#include "platform/host.h"

namespace platform::engine {

// ---------------------------------------------------------------------------------------------
// Layers

struct LayerField {
    const GUID* key;     // condition key
    FWP_DATA_TYPE type;  // type of the incoming value and of conditions on it
    const char* name;
};

struct LayerSchema {
    UINT16 id;
    const GUID* key;
    const char* name;  // without the platform's prefix
    ADDRESS_FAMILY family;
    bool transport;  // classified at DISPATCH_LEVEL
    bool ale_auth;   // connect / receive-accept: adding a filter here re-authorizes connections
    std::vector<LayerField> fields;

    int field_of(const GUID& conditionKey) const;  // -1 when the layer has no such field
};

const LayerSchema* schema_by_id(UINT16 layerId);
const LayerSchema* schema_by_key(const GUID& layerKey);
const char* field_name(const GUID& conditionKey);  // nullptr when unknown
const char* match_name(FWP_MATCH_TYPE match);
const char* type_name(FWP_DATA_TYPE type);
const char* action_name(FWP_ACTION_TYPE action);

struct GuidHash {
    size_t operator()(const GUID& g) const;
};
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const;
};
bool is_null_guid(const GUID& g);

// ---------------------------------------------------------------------------------------------
// Filters

// A value as an index key: integers in lo, 16-byte arrays in lo/hi.
struct Key128 {
    UINT64 lo = 0;
    UINT64 hi = 0;
    // Member by member: a 16-byte compare right after the two 8-byte stores that built the key
    // would stall on store forwarding.
    bool operator==(const Key128& o) const { return lo == o.lo && hi == o.hi; }
};

struct Condition {
    GUID field_key{};
    UINT32 field = 0;  // index among the layer's incoming values
    FWP_MATCH_TYPE match = FWP_MATCH_EQUAL;
    FWP_DATA_TYPE type = FWP_EMPTY;
    UINT64 u = 0;
    FWP_BYTE_ARRAY16 bytes{};
    // Nonzero for an equality on an 8-, 16- or 32-bit integer, the usual condition: the mask of the
    // value's bytes, so a classify compares them without going through holds().
    UINT32 eq_mask = 0;

    bool holds(const FWP_VALUE0& incoming) const;
    Key128 key() const;
};

struct Filter {
    UINT64 id = 0;
    GUID key{};
    std::string name, description;
    const LayerSchema* layer = nullptr;
    GUID sublayer{};
    std::optional<UINT64> given_weight;
    UINT64 weight = 0;  // effective
    FWP_ACTION_TYPE action = 0;
    GUID callout_key{};
    UINT64 raw_context = 0;
    std::vector<Condition> conditions;
    UINT64 session = 0;  // adding session

    int bucket_field = -1;  // condition field this filter is indexed under, -1: scanned
    Key128 bucket_key{};

    // The registered callout, resolved when the filter is indexed and again whenever a callout of
    // its key is registered or unregistered (both under mu exclusively): a classify looks up nothing.
    FWPS_CALLOUT_CLASSIFY_FN0 classify_fn = nullptr;
    UINT32 callout_id = 0;
    UINT32 callout_flags = 0;

    UINT64 weight_storage = 0;
    FWPS_FILTER0 fwps{};  // what callouts see

    bool matches(const FWPS_INCOMING_VALUES0& values) const;
};
using FilterPtr = std::shared_ptr<Filter>;

// Highest weight first, then the older filter.
inline bool runs_before(const Filter& a, const Filter& b) {
    return a.weight != b.weight ? a.weight > b.weight : a.id < b.id;
}

// Filters indexed under one exact-match value: open addressing with linear probing, so a classify's
// probe is one hash and, mostly, one cache line.
class KeyBuckets {
public:
    const std::vector<Filter*>* find(Key128 k) const;
    std::vector<Filter*>& get_or_add(const Key128& k);
    void erase(const Key128& k);  // the bucket must be empty

private:
    struct Slot {
        Key128 key{};
        bool used = false;
        std::vector<Filter*> filters;  // run order
    };
    static size_t hash(Key128 k) {
        UINT64 x = k.lo ^ (k.hi * 0x9E3779B97F4A7C15ull);
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 29;
        return (size_t)x;
    }
    void grow();

    std::vector<Slot> slots_;
    size_t used_ = 0;
};

// The filters of one sublayer at one layer, bucketed by one exact-match field each.
struct SublayerIndex {
    struct Field {
        UINT32 field = 0;
        size_t count = 0;  // filters indexed under this field
        KeyBuckets buckets;
    };

    GUID key{};
    UINT16 weight = 0;
    std::vector<Filter*> scanned;  // filters without an indexable condition, in run order
    std::vector<Field> fields;     // by field
    size_t size = 0;

    void insert(Filter* f);
    void erase(Filter* f);
    // Appends the filters whose conditions hold, in run order.
    void collect(const FWPS_INCOMING_VALUES0& values, std::vector<Filter*>& out) const;

private:
    Field* field_of(UINT32 field);
};

struct LayerIndex {
    const LayerSchema* schema = nullptr;                    // null: no layer has this id
    std::vector<SublayerIndex> sublayers;                   // highest sublayer weight first
    std::unordered_map<GUID, size_t, GuidHash> by_callout;  // filters with a callout action, by its key
    SublayerIndex& sublayer(const GUID& key, UINT16 weight);
};

// Layer ids are small: the index is an array by id.
constexpr UINT16 kLayerSlots = 64;

// ---------------------------------------------------------------------------------------------
// Other objects

struct Sublayer {
    GUID key{};
    std::string name, description;
    UINT16 weight = 0;
    UINT64 session = 0;
};

struct RuntimeCallout {
    UINT32 id = 0;
    FWPS_CALLOUT0 fns{};
};

struct MgmtCallout {
    GUID key{};
    std::string name, description;
    GUID layer{};
    UINT64 session = 0;
};

// One undo step of a transaction.
struct UndoStep {
    enum Kind { AddedFilter, AddedSublayer, AddedCallout, DeletedFilter, DeletedSublayer, DeletedCallout } kind;
    UINT64 filter_id = 0;
    GUID key{};
    FilterPtr filter;
    std::optional<Sublayer> sublayer;
    std::optional<MgmtCallout> callout;
};

struct Session {
    UINT64 id = 0;
    bool dynamic = false;
    bool in_txn = false;
    std::vector<UndoStep> undo;
};

struct Flow {
    UINT64 handle = 0;
    std::unique_ptr<fwp::ClassifyValues> auth;             // connect / receive-accept values for re-authorization
    std::map<std::pair<UINT16, UINT32>, UINT64> contexts;  // (layer, callout) -> context
};

struct InjectionHandle {
    ADDRESS_FAMILY family = AF_UNSPEC;
    UINT32 flags = 0;
};

// A reader/writer lock that lets a waiting writer in ahead of new readers, so that management calls
// are not starved by a steady stream of classifies.
//
// Classifies read through a flag of their own thread instead (lock_shared_fast): a store and a load
// on a line no other reader writes. A writer raises its flag, then waits until no thread's read flag
// is up; a reader that sees the writer's flag lowers its own and takes the shared lock instead.
class RwLock {
public:
    void lock() {
        writers_waiting_.fetch_add(1, std::memory_order_acq_rel);
        mu_.lock();
        writers_waiting_.fetch_sub(1, std::memory_order_acq_rel);
        writer_.store(true, std::memory_order_seq_cst);
        std::vector<std::atomic<bool>*> flags;
        {
            std::lock_guard lk(flags_mu_);
            flags = flags_;
        }
        for (auto* f : flags)
            while (f->load(std::memory_order_seq_cst)) std::this_thread::yield();
    }
    void unlock() {
        writer_.store(false, std::memory_order_release);
        mu_.unlock();
    }
    void lock_shared() {
        while (writers_waiting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
        mu_.lock_shared();
    }
    void unlock_shared() { mu_.unlock_shared(); }

    // A thread's read flag, registered once and for good (flags are never freed).
    void add_reader_flag(std::atomic<bool>* flag) {
        std::lock_guard lk(flags_mu_);
        flags_.push_back(flag);
    }
    // True: read under the flag, release with unlock_shared_fast. False: the shared lock is held.
    bool lock_shared_fast(std::atomic<bool>& flag) {
        flag.store(true, std::memory_order_seq_cst);
        if (!writer_.load(std::memory_order_seq_cst)) return true;
        flag.store(false, std::memory_order_release);
        lock_shared();
        return false;
    }
    void unlock_shared_fast(std::atomic<bool>& flag, bool fast) {
        if (fast)
            flag.store(false, std::memory_order_release);
        else
            unlock_shared();
    }

private:
    std::shared_mutex mu_;
    std::atomic<int> writers_waiting_{0};
    std::atomic<bool> writer_{false};
    std::mutex flags_mu_;
    std::vector<std::atomic<bool>*> flags_;
};

struct Engine {
    Engine() {
        for (UINT16 id = 0; id < kLayerSlots; ++id) layers[id].schema = schema_by_id(id);
    }

    std::recursive_mutex mgmt_mu;
    RwLock mu;

    UINT64 next_session = 1;
    UINT64 next_filter = 1;
    UINT32 next_callout = 1;
    UINT64 next_flow = 1;
    UINT64 next_injection = 1;
    UINT64 filter_key_serial = 1;

    std::map<UINT64, Session> sessions;
    std::map<GUID, Sublayer, GuidLess> sublayers;
    std::map<GUID, MgmtCallout, GuidLess> mgmt_callouts;
    std::map<UINT32, RuntimeCallout> callouts;
    std::unordered_map<GUID, UINT32, GuidHash> callout_by_key;
    std::map<UINT64, FilterPtr> filters;
    std::unordered_map<GUID, UINT64, GuidHash> filter_by_key;
    std::array<LayerIndex, kLayerSlots> layers;
    std::map<UINT64, Flow> flows;                      // in creation order, for re-authorization
    std::unordered_map<UINT64, Flow*> flow_by_handle;  // the packet path's lookup
    std::map<UINT64, InjectionHandle> injections;

    // Re-authorization waiting to run, by layer id.
    std::set<UINT16> reauth_pending;
    bool reauth_scheduled = false;

    std::atomic<UINT64> transport_generation{0};                    // raised under mu exclusively
    std::function<void(const fwp::FilterChange&)> filter_observer;  // under mgmt_mu
};

// The engine, created (and registered with the stand-in's reset and unload checks) on first use.
Engine& instance();

// Session of a handle, or nullptr. Caller holds mgmt_mu.
Session* session_of(HANDLE h);

// Removes a filter from the engine and waits until no classify holds it; calls the callout's notify
// function. Caller holds mgmt_mu and not mu. The filter stays in the session's undo log if `undo`.
void remove_filter(const FilterPtr& f, Session* undo);
void insert_filter(const FilterPtr& f);  // caller holds mu exclusively
// Tells the filter-change observer, if any, of a transport layer's filter added or removed.
// Caller holds mgmt_mu and not mu.
void report_filter_change(const Filter& f, bool added);

// Schedules a re-authorization of the connections classified at `layerId`. Caller holds mu.
void schedule_reauthorization(UINT16 layerId);

// Packet lists
void nbl_reset();
std::vector<std::string> nbl_leftovers();

// Waits until no classify on another thread still holds `f` (taken from the index before the caller
// removed it under mu), so once a delete returns no callout runs for it any more. Caller holds no
// engine lock.
void wait_until_unheld(const Filter* f);

// True while the calling thread runs callouts of a classify.
bool in_classify();
int t_depth();  // how deeply the calling thread is nested in classifies

std::string utf8_of(const WCHAR* text);

}  // namespace platform::engine
