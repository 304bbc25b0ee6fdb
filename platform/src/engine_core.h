// Internal state of the filtering engine, shared by fwp_*.cpp. One engine per process; everything
// here is guarded by Engine::mu (a reader/writer lock: classifies read, management writes), and
// management calls are serialised among themselves by Engine::mgmt_mu.
#pragma once

#include <atomic>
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
#include "platform/testing_fwp.h"

namespace platform::engine {

// ---------------------------------------------------------------------------------------------
// Layers

struct LayerField {
    const GUID* key;  // condition key
    FWP_DATA_TYPE type;  // type of the incoming value and of conditions on it
    const char* name;
};

struct LayerSchema {
    UINT16 id;
    const GUID* key;
    const char* name;  // without the platform's prefix
    ADDRESS_FAMILY family;
    bool transport;  // classified at DISPATCH_LEVEL
    bool ale_auth;  // connect / receive-accept: adding a filter here re-authorizes connections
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
    bool operator==(const Key128&) const = default;
};
struct Key128Hash {
    size_t operator()(const Key128& k) const;
};

struct Condition {
    GUID field_key{};
    UINT32 field = 0;  // index among the layer's incoming values
    FWP_MATCH_TYPE match = FWP_MATCH_EQUAL;
    FWP_DATA_TYPE type = FWP_EMPTY;
    UINT64 u = 0;
    FWP_BYTE_ARRAY16 bytes{};

    bool holds(const FWP_VALUE0& incoming) const;
    Key128 key() const;
};

// The index key of an incoming value of `type`, or nothing when it has another type.
std::optional<Key128> key_of(const FWP_VALUE0& v, FWP_DATA_TYPE type);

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

    UINT64 weight_storage = 0;
    FWPS_FILTER0 fwps{};  // what callouts see

    // Classifies that hold this filter; a delete waits for them, so once FwpmFilterDeleteById0
    // returns no callout runs for it any more.
    std::atomic<int> inflight{0};

    bool matches(const FWPS_INCOMING_VALUES0& values) const;
};
using FilterPtr = std::shared_ptr<Filter>;

// Highest weight first, then the older filter.
inline bool runs_before(const Filter& a, const Filter& b) {
    return a.weight != b.weight ? a.weight > b.weight : a.id < b.id;
}

// The filters of one sublayer at one layer, bucketed by one exact-match field each.
struct SublayerIndex {
    GUID key{};
    UINT16 weight = 0;
    std::vector<FilterPtr> scanned;  // filters without an indexable condition, in run order
    std::map<UINT32, std::unordered_map<Key128, std::vector<FilterPtr>, Key128Hash>> buckets;
    std::map<UINT32, size_t> bucket_counts;  // filters indexed per field
    size_t size = 0;

    void insert(const FilterPtr& f);
    void erase(const FilterPtr& f);
    // Appends the filters whose conditions hold, in run order.
    void collect(const FWPS_INCOMING_VALUES0& values, std::vector<Filter*>& out) const;
};

struct LayerIndex {
    std::vector<SublayerIndex> sublayers;  // highest sublayer weight first
    SublayerIndex& sublayer(const GUID& key, UINT16 weight);
};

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
    std::unique_ptr<fwp::ClassifyValues> auth;  // connect / receive-accept values for re-authorization
    std::map<std::pair<UINT16, UINT32>, UINT64> contexts;  // (layer, callout) -> context
};

struct InjectionHandle {
    ADDRESS_FAMILY family = AF_UNSPEC;
    UINT32 flags = 0;
};

// A reader/writer lock that lets a waiting writer in ahead of new readers, so that management calls
// are not starved by a steady stream of classifies.
class RwLock {
public:
    void lock() {
        writers_waiting_.fetch_add(1, std::memory_order_acq_rel);
        mu_.lock();
        writers_waiting_.fetch_sub(1, std::memory_order_acq_rel);
    }
    void unlock() { mu_.unlock(); }
    void lock_shared() {
        while (writers_waiting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
        mu_.lock_shared();
    }
    void unlock_shared() { mu_.unlock_shared(); }

private:
    std::shared_mutex mu_;
    std::atomic<int> writers_waiting_{0};
};

struct Engine {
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
    std::map<UINT16, LayerIndex> layers;
    std::map<UINT64, Flow> flows;
    std::map<UINT64, InjectionHandle> injections;

    // Re-authorization waiting to run, by layer id.
    std::set<UINT16> reauth_pending;
    bool reauth_scheduled = false;
};

// The engine, created (and registered with the stand-in's reset and unload checks) on first use.
Engine& instance();

// Session of a handle, or nullptr. Caller holds mgmt_mu.
Session* session_of(HANDLE h);

// Removes a filter from the engine and waits until no classify holds it; calls the callout's notify
// function. Caller holds mgmt_mu and not mu. The filter stays in the session's undo log if `undo`.
void remove_filter(const FilterPtr& f, Session* undo);
void insert_filter(const FilterPtr& f);  // caller holds mu exclusively

// Schedules a re-authorization of the connections classified at `layerId`. Caller holds mu.
void schedule_reauthorization(UINT16 layerId);

// Packet lists
void nbl_reset();
std::vector<std::string> nbl_leftovers();

// True while the calling thread runs callouts of a classify.
bool in_classify();
int t_depth();  // how deeply the calling thread is nested in classifies

std::string utf8_of(const WCHAR* text);

}  // namespace platform::engine
