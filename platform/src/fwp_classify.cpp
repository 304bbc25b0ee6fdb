// Filter lookup and classify dispatch.
//
// Lookup: per layer and sublayer, each filter is indexed under one of its exact-match conditions
// (chosen at add time: the field whose bucket for the filter's value is smallest, addresses and
// ports before protocol, address type and flags), or scanned when it has none. A classify probes
// one bucket per indexed field, so its cost follows the number of candidate filters, not the number
// of filters at the layer.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "engine_core.h"
#include "internal.h"

namespace platform::engine {
namespace {

thread_local int t_classify_depth = 0;

// Fields whose values tell filters apart best come first when a tie must be broken.
int selectivity_rank(const GUID& key) {
    if (key == FWPM_CONDITION_IP_REMOTE_PORT) return 0;
    if (key == FWPM_CONDITION_IP_LOCAL_PORT) return 1;
    if (key == FWPM_CONDITION_IP_REMOTE_ADDRESS) return 2;
    if (key == FWPM_CONDITION_IP_LOCAL_ADDRESS) return 3;
    return 9;
}

UINT64 integer_of(const FWP_VALUE0& v) {
    switch (v.type) {
        case FWP_UINT8:
            return v.uint8;
        case FWP_UINT16:
            return v.uint16;
        case FWP_UINT32:
            return v.uint32;
        case FWP_UINT64:
            return v.uint64 ? *v.uint64 : 0;
        default:
            return 0;
    }
}

void insert_sorted(std::vector<Filter*>& v, Filter* f) {
    auto at =
        std::upper_bound(v.begin(), v.end(), f, [](const Filter* x, const Filter* y) { return runs_before(*x, *y); });
    v.insert(at, f);
}

void erase_from(std::vector<Filter*>& v, Filter* f) {
    auto it = std::find(v.begin(), v.end(), f);
    if (it != v.end()) v.erase(it);
}

// The index key of an incoming value, without the optional: this runs once per indexed field per
// classify.
inline bool key_into(const FWP_VALUE0& v, Key128& k) {
    switch (v.type) {
        case FWP_UINT8:
            k.lo = v.uint8;
            return true;
        case FWP_UINT16:
            k.lo = v.uint16;
            return true;
        case FWP_UINT32:
            k.lo = v.uint32;
            return true;
        case FWP_UINT64:
            if (!v.uint64) return false;
            k.lo = *v.uint64;
            return true;
        case FWP_BYTE_ARRAY16_TYPE:
            if (!v.byteArray16) return false;
            std::memcpy(&k.lo, v.byteArray16->byteArray16, 8);
            std::memcpy(&k.hi, v.byteArray16->byteArray16 + 8, 8);
            return true;
        default:
            return false;
    }
}

// What one thread's classifies hold, published for deletes instead of a shared counter per filter:
// a classify writes only to its own thread's slot. seq is odd while the thread's outermost classify
// runs; held[0..top) are the filters its classifies (nested ones too) took from the index. Entries
// are written while the engine is read-locked, so a delete that removed the filter under the write
// lock afterwards sees every classify that could have taken it.
constexpr size_t kHeldSlots = 64;

// A matching filter and what its callout needs, gathered while the engine is read-locked.
// Half a cache line, so the dispatch loop's index arithmetic is a shift.
struct Planned {
    Filter* filter;
    FWPS_CALLOUT_CLASSIFY_FN0 fn;  // null: no callout registered (or a plain action)
    UINT64 flow_context;
    UINT32 sublayer;  // position among the layer's sublayers
    bool skip;        // the callout is conditional on a flow context the packet's flow lacks
};
static_assert(sizeof(Planned) == 32);

struct ClassifySlot {
    alignas(64) std::atomic<bool> reading{false};  // the engine's read flag of this thread
    std::atomic<UINT64> seq{0};
    std::atomic<size_t> top{0};  // beyond kHeldSlots: the filters past the array are not recorded
    std::array<std::atomic<const Filter*>, kHeldSlots> held{};
    bool in_use = false;  // the registry's mu
    // The owning thread's scratch, kept for the next classify.
    std::vector<Filter*> matched;
    // One plan per nesting depth: the usual depths in place, deeper ones in a deque, which keeps
    // references.
    std::array<std::vector<Planned>, 4> near_plans;
    std::deque<std::vector<Planned>> deep_plans;
    std::vector<Planned>& plan_at(size_t depth) {
        if (depth < near_plans.size()) return near_plans[depth];
        depth -= near_plans.size();
        if (deep_plans.size() <= depth) deep_plans.resize(depth + 1);
        return deep_plans[depth];
    }
};

struct SlotRegistry {
    std::mutex mu;
    std::vector<ClassifySlot*> slots;  // never freed: a slot outlives its thread for reuse
};

SlotRegistry& registry() {
    static SlotRegistry* r = new SlotRegistry;
    return *r;
}

struct SlotOwner {
    ClassifySlot* slot = nullptr;
    ClassifySlot& get() {
        if (!slot) {
            auto& r = registry();
            std::lock_guard lk(r.mu);
            for (ClassifySlot* s : r.slots)
                if (!s->in_use) {
                    slot = s;
                    break;
                }
            if (!slot) {
                slot = new ClassifySlot;
                r.slots.push_back(slot);
                instance().mu.add_reader_flag(&slot->reading);
            }
            slot->in_use = true;
        }
        return *slot;
    }
    ~SlotOwner() {
        if (!slot) return;
        auto& r = registry();
        std::lock_guard lk(r.mu);
        slot->in_use = false;
    }
};

thread_local SlotOwner t_slot_owner;
thread_local ClassifySlot* t_slot = nullptr;  // trivial, so the packet path pays no TLS guard

ClassifySlot& my_slot() {
    if (!t_slot) t_slot = &t_slot_owner.get();
    return *t_slot;
}

struct ClassifyScope {
    ClassifyScope() { ++t_classify_depth; }
    ~ClassifyScope() { --t_classify_depth; }
};

// The filters one classify holds, from its first hold until its callouts have run.
class Holds {
public:
    explicit Holds(ClassifySlot& slot)
        : slot_(slot), base_(slot.top.load(std::memory_order_relaxed)), top_(base_), outer_(t_classify_depth == 0) {}
    // Caller holds mu shared.
    void begin() {
        if (outer_) slot_.seq.store(slot_.seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    void hold(const Filter* f) {
        if (top_ < kHeldSlots) slot_.held[top_].store(f, std::memory_order_release);
        ++top_;
        slot_.top.store(top_, std::memory_order_release);
    }
    ~Holds() {
        if (top_ != base_) slot_.top.store(base_, std::memory_order_release);
        if (outer_) slot_.seq.store(slot_.seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

private:
    ClassifySlot& slot_;
    size_t base_, top_;
    bool outer_;
};

}  // namespace

bool in_classify() { return t_classify_depth > 0; }

void wait_until_unheld(const Filter* f) {
    std::vector<ClassifySlot*> slots;
    {
        auto& r = registry();
        std::lock_guard lk(r.mu);
        slots = r.slots;
    }
    for (ClassifySlot* s : slots) {
        UINT64 seq = s->seq.load(std::memory_order_acquire);
        if ((seq & 1) == 0) continue;
        size_t top = s->top.load(std::memory_order_acquire);
        bool held = top > kHeldSlots;  // not all recorded: assume it
        for (size_t i = 0; !held && i < top; ++i) held = s->held[i].load(std::memory_order_acquire) == f;
        if (!held) continue;
        while (s->seq.load(std::memory_order_acquire) == seq) std::this_thread::yield();
    }
}
int t_depth() { return t_classify_depth; }

Key128 Condition::key() const {
    Key128 k;
    if (type == FWP_BYTE_ARRAY16_TYPE) {
        std::memcpy(&k.lo, bytes.byteArray16, 8);
        std::memcpy(&k.hi, bytes.byteArray16 + 8, 8);
    } else {
        k.lo = u;
    }
    return k;
}

bool Condition::holds(const FWP_VALUE0& in) const {
    if (in.type != type) return false;
    if (type == FWP_BYTE_ARRAY16_TYPE) {
        if (!in.byteArray16) return false;
        bool eq = std::memcmp(in.byteArray16->byteArray16, bytes.byteArray16, 16) == 0;
        return match == FWP_MATCH_NOT_EQUAL ? !eq : eq;
    }
    if (type == FWP_UINT64 && !in.uint64) return false;
    UINT64 v = integer_of(in);
    switch (match) {
        case FWP_MATCH_EQUAL:
            return v == u;
        case FWP_MATCH_NOT_EQUAL:
            return v != u;
        case FWP_MATCH_GREATER:
            return v > u;
        case FWP_MATCH_LESS:
            return v < u;
        case FWP_MATCH_GREATER_OR_EQUAL:
            return v >= u;
        case FWP_MATCH_LESS_OR_EQUAL:
            return v <= u;
        case FWP_MATCH_FLAGS_ALL_SET:
            return (v & u) == u;
        case FWP_MATCH_FLAGS_ANY_SET:
            return (v & u) != 0;
        case FWP_MATCH_FLAGS_NONE_SET:
            return (v & u) == 0;
        default:
            return false;
    }
}

bool Filter::matches(const FWPS_INCOMING_VALUES0& values) const {
    if (conditions.empty()) return true;
    const FWPS_INCOMING_VALUE0* incoming = values.incomingValue;
    if (!incoming) return false;
    for (const auto& c : conditions) {
        if (c.field >= values.valueCount) return false;
        const FWP_VALUE0& v = incoming[c.field].value;
        if (c.eq_mask) {
            // The narrow members share the union's first bytes; the mask keeps the value's own.
            static_assert(std::endian::native == std::endian::little);
            UINT32 low;
            std::memcpy(&low, &v.uint32, sizeof low);
            if (v.type != c.type || (low & c.eq_mask) != c.u) return false;
            continue;
        }
        if (!c.holds(v)) return false;
    }
    return true;
}

const std::vector<Filter*>* KeyBuckets::find(Key128 k) const {
    if (slots_.empty()) return nullptr;
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(k) & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (!s.used) return nullptr;
        if (s.key == k) return &s.filters;
    }
}

std::vector<Filter*>& KeyBuckets::get_or_add(const Key128& k) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(k) & mask;; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (s.used && s.key == k) return s.filters;
        if (!s.used) {
            s.used = true;
            s.key = k;
            ++used_;
            return s.filters;
        }
    }
}

void KeyBuckets::erase(const Key128& k) {
    if (slots_.empty()) return;
    size_t mask = slots_.size() - 1;
    size_t i = hash(k) & mask;
    while (slots_[i].used && !(slots_[i].key == k)) i = (i + 1) & mask;
    if (!slots_[i].used) return;
    // Backward shift: later members of the probe run move up, so no probe ever stops short.
    for (size_t j = (i + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
        size_t home = hash(slots_[j].key) & mask;
        bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
        if (!movable) continue;
        slots_[i].key = slots_[j].key;
        slots_[i].filters = std::move(slots_[j].filters);
        i = j;
    }
    slots_[i].used = false;
    slots_[i].key = {};
    slots_[i].filters.clear();
    slots_[i].filters.shrink_to_fit();
    --used_;
}

void KeyBuckets::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.clear();
    slots_.resize(old.empty() ? 16 : old.size() * 2);
    used_ = 0;
    for (auto& s : old)
        if (s.used) get_or_add(s.key) = std::move(s.filters);
}

SublayerIndex::Field* SublayerIndex::field_of(UINT32 field) {
    for (auto& f : fields)
        if (f.field == field) return &f;
    return nullptr;
}

void SublayerIndex::insert(Filter* f) {
    int best = -1;
    size_t best_size = 0;
    int best_rank = 0;
    for (size_t i = 0; i < f->conditions.size(); ++i) {
        const auto& c = f->conditions[i];
        if (c.match != FWP_MATCH_EQUAL) continue;
        size_t n = 0;
        if (const Field* fb = field_of(c.field))
            if (const auto* bucket = fb->buckets.find(c.key())) n = bucket->size();
        int rank = selectivity_rank(c.field_key);
        if (best < 0 || n < best_size || (n == best_size && rank < best_rank)) {
            best = (int)i;
            best_size = n;
            best_rank = rank;
        }
    }
    if (best < 0) {
        f->bucket_field = -1;
        insert_sorted(scanned, f);
    } else {
        const auto& c = f->conditions[best];
        f->bucket_field = (int)c.field;
        f->bucket_key = c.key();
        Field* fb = field_of(c.field);
        if (!fb) {
            auto at = std::find_if(fields.begin(), fields.end(), [&](const Field& x) { return x.field > c.field; });
            Field fresh;
            fresh.field = c.field;
            fb = &*fields.insert(at, std::move(fresh));
        }
        insert_sorted(fb->buckets.get_or_add(f->bucket_key), f);
        ++fb->count;
    }
    ++size;
}

void SublayerIndex::erase(Filter* f) {
    if (f->bucket_field < 0) {
        erase_from(scanned, f);
    } else {
        Field* fb = field_of((UINT32)f->bucket_field);
        if (!fb) return;
        auto& bucket = fb->buckets.get_or_add(f->bucket_key);
        erase_from(bucket, f);
        if (bucket.empty()) fb->buckets.erase(f->bucket_key);
        if (--fb->count == 0) fields.erase(fields.begin() + (fb - fields.data()));
    }
    --size;
}

void SublayerIndex::collect(const FWPS_INCOMING_VALUES0& values, std::vector<Filter*>& out) const {
    size_t start = out.size();
    for (Filter* f : scanned)
        if (f->matches(values)) out.push_back(f);
    int sources = out.size() > start ? 1 : 0;
    if (values.incomingValue) {
        for (const auto& fb : fields) {
            if (fb.field >= values.valueCount) continue;
            Key128 k;
            if (!key_into(values.incomingValue[fb.field].value, k)) continue;
            const auto* bucket = fb.buckets.find(k);
            if (!bucket) continue;
            size_t before = out.size();
            for (Filter* f : *bucket)
                if (f->matches(values)) out.push_back(f);
            if (out.size() > before) ++sources;
        }
    }
    // Each list is in run order already; only results from several lists need merging (a handful).
    if (sources > 1) {
        // Element by element: a pairwise swap becomes a 16-byte load of what was just stored in 8-byte
        // halves, which stalls on store forwarding.
        for (size_t i = start + 1; i < out.size(); ++i) {
            Filter* f = out[i];
            size_t j = i;
            for (; j > start && runs_before(*f, *out[j - 1]); --j) out[j] = out[j - 1];
            out[j] = f;
        }
    }
}

SublayerIndex& LayerIndex::sublayer(const GUID& key, UINT16 weight) {
    for (auto& s : sublayers)
        if (s.key == key) return s;
    auto at = std::find_if(sublayers.begin(), sublayers.end(), [&](const SublayerIndex& s) {
        return s.weight < weight || (s.weight == weight && GuidLess()(key, s.key));
    });
    SublayerIndex fresh;
    fresh.key = key;
    fresh.weight = weight;
    return *sublayers.insert(at, std::move(fresh));
}

}  // namespace platform::engine

namespace platform::fwp {

using namespace platform::engine;

namespace {

// The steps of a classify, inlined into it: a packet's path pays for no call between them.

// Collects the matching filters and what their callouts need while the engine is read-locked;
// false when the layer has no sublayer.
[[gnu::always_inline]] inline bool plan_classify(Engine& e, ClassifySlot& slot, std::vector<Planned>& plan,
                                                 Holds& holds, const FWPS_INCOMING_VALUES0& values,
                                                 const FWPS_INCOMING_METADATA_VALUES0& meta) {
    std::vector<Filter*>& matched = slot.matched;
    struct ReadLock {
        RwLock& mu;
        std::atomic<bool>& flag;
        bool fast;
        ReadLock(RwLock& m, std::atomic<bool>& f) : mu(m), flag(f), fast(m.lock_shared_fast(f)) {}
        ~ReadLock() { mu.unlock_shared_fast(flag, fast); }
    } lk(e.mu, slot.reading);
    holds.begin();
    const auto& sublayers = e.layers[values.layerId].sublayers;
    if (sublayers.empty()) return false;
    const Flow* flow = nullptr;
    if (FWPS_IS_METADATA_FIELD_PRESENT(&meta, FWPS_METADATA_FIELD_FLOW_HANDLE)) {
        auto fit = e.flow_by_handle.find(meta.flowHandle);
        if (fit != e.flow_by_handle.end()) flow = fit->second;
    }
    const size_t sublayer_count = sublayers.size();
    for (size_t si = 0; si < sublayer_count; ++si) {
        matched.clear();
        sublayers[si].collect(values, matched);
        for (Filter* f : matched) {
            holds.hold(f);
            // Filled in place: a copy built on the stack costs a store-forwarding stall per filter.
            Planned& p = plan.emplace_back();
            p.filter = f;
            p.fn = f->classify_fn;
            p.flow_context = 0;
            p.sublayer = (UINT32)si;
            bool has_flow_context = false;
            if (p.fn && flow && !flow->contexts.empty()) {
                auto ctx = flow->contexts.find({values.layerId, f->callout_id});
                if (ctx != flow->contexts.end()) {
                    p.flow_context = ctx->second;
                    has_flow_context = true;
                }
            }
            p.skip = (f->callout_flags & FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW) && !has_flow_context;
        }
    }
    return true;
}

// What one sublayer's filters decided.
struct SublayerOutcome {
    std::optional<FWP_ACTION_TYPE> decision;
    bool absorb = false;
    bool hard = false;  // decided with the write right cleared
    UINT64 decider = 0;
};

// Runs the plan's entries of the sublayer that starts at planned[i]; returns where the next starts.
[[gnu::always_inline]] inline size_t run_sublayer(const Planned* planned, size_t i, size_t count, UINT32& rights,
                                                  const FWPS_INCOMING_VALUES0& values,
                                                  const FWPS_INCOMING_METADATA_VALUES0& meta, void* layerData,
                                                  SublayerOutcome& o) {
    UINT32 si = planned[i].sublayer;
    for (; i < count && planned[i].sublayer == si; ++i) {
        if (o.decision) continue;  // the sublayer has ended; the rest are skipped
        const Planned& p = planned[i];
        Filter* f = p.filter;
        if (f->action == FWP_ACTION_PERMIT || f->action == FWP_ACTION_BLOCK) {
            o.decision = f->action;
            o.decider = f->id;
            continue;
        }
        if (!p.fn) {
            // A terminating filter whose callout is not registered blocks, as the platform does.
            if (f->action == FWP_ACTION_CALLOUT_TERMINATING) {
                o.decision = FWP_ACTION_BLOCK;
                o.decider = f->id;
            }
            continue;
        }
        if (p.skip) continue;
        FWPS_CLASSIFY_OUT0 out{};
        out.actionType = FWP_ACTION_CONTINUE;
        out.rights = rights;
        out.filterId = f->id;
        bool could_write = (rights & FWPS_RIGHT_ACTION_WRITE) != 0;
        {
            DriverCallScope call("classify function");
            p.fn(&values, &meta, layerData, &f->fwps, p.flow_context, &out);
        }
        rights &= out.rights;
        if (f->action != FWP_ACTION_CALLOUT_INSPECTION && could_write &&
            (out.actionType == FWP_ACTION_PERMIT || out.actionType == FWP_ACTION_BLOCK)) {
            o.decision = out.actionType;
            o.decider = f->id;
            o.absorb = out.actionType == FWP_ACTION_BLOCK && (out.flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB);
            o.hard = (rights & FWPS_RIGHT_ACTION_WRITE) == 0;
        }
    }
    return i;
}

// A sublayer's decision into the verdict: a block overrides an earlier permit, unless that was hard.
[[gnu::always_inline]] inline void apply_outcome(const SublayerOutcome& o, Verdict& verdict, bool& decided,
                                                 bool& hard) {
    if (!o.decision || hard) return;
    if (*o.decision == FWP_ACTION_BLOCK) {
        if (!decided || verdict.action != FWP_ACTION_BLOCK) {
            verdict.action = FWP_ACTION_BLOCK;
            verdict.absorbed = o.absorb;
            verdict.filter_id = o.decider;
        }
    } else if (!decided) {
        verdict.action = FWP_ACTION_PERMIT;
        verdict.filter_id = o.decider;
    }
    decided = true;
    hard = o.hard;
}

}  // namespace

Verdict classify(const FWPS_INCOMING_VALUES0& values, const FWPS_INCOMING_METADATA_VALUES0& meta, void* layerData) {
    Verdict verdict;
    auto& e = instance();
    if (values.layerId >= kLayerSlots || !e.layers[values.layerId].schema) [[unlikely]] {
        violation("classify at unknown layer " + std::to_string(values.layerId));
        return verdict;
    }

    // The callouts run with no engine lock held, so they may call back into it.
    ClassifySlot& slot = my_slot();
    std::vector<Planned>& plan = slot.plan_at((size_t)t_depth());
    plan.clear();
    Holds holds(slot);
    if (!plan_classify(e, slot, plan, holds, values, meta)) return verdict;

    // Every layer's callouts run at DISPATCH_LEVEL, the highest level the platform may call them at,
    // so a passive-only call in any of them is caught.
    KIRQL old = KeGetCurrentIrql();
    bool raised = old < DISPATCH_LEVEL;
    if (raised) KeRaiseIrql(DISPATCH_LEVEL, &old);

    ClassifyScope scope;
    UINT32 rights = FWPS_RIGHT_ACTION_WRITE;
    bool decided = false;  // some sublayer reached PERMIT or BLOCK
    bool hard = false;     // a decision made with the write right cleared: later sublayers cannot override
    // The plan is this depth's own: nested classifies in the callouts plan at the next depth.
    const Planned* const planned = plan.data();
    const size_t count = plan.size();
    for (size_t i = 0; i < count;) {
        SublayerOutcome o;
        i = run_sublayer(planned, i, count, rights, values, meta, layerData, o);
        apply_outcome(o, verdict, decided, hard);
    }
    verdict.rights = rights;

    if (raised) KeLowerIrql(old);
    return verdict;
}

Verdict classify(const ClassifyValues& values, void* layerData) {
    return classify(*values.values(), values.meta, layerData);
}

}  // namespace platform::fwp
