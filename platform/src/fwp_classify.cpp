// Filter lookup and classify dispatch.
//
// Lookup: per layer and sublayer, each filter is indexed under one of its exact-match conditions
// (chosen at add time: the field whose bucket for the filter's value is smallest, addresses and
// ports before protocol, address type and flags), or scanned when it has none. A classify probes
// one bucket per indexed field, so its cost follows the number of candidate filters, not the number
// of filters at the layer.
#include <algorithm>
#include <cstring>
#include <deque>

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
        case FWP_UINT8: return v.uint8;
        case FWP_UINT16: return v.uint16;
        case FWP_UINT32: return v.uint32;
        case FWP_UINT64: return v.uint64 ? *v.uint64 : 0;
        default: return 0;
    }
}

void insert_sorted(std::vector<FilterPtr>& v, const FilterPtr& f) {
    auto at = std::upper_bound(v.begin(), v.end(), f,
                               [](const FilterPtr& a, const FilterPtr& b) { return runs_before(*a, *b); });
    v.insert(at, f);
}

void erase_from(std::vector<FilterPtr>& v, const FilterPtr& f) {
    auto it = std::find(v.begin(), v.end(), f);
    if (it != v.end()) v.erase(it);
}

struct ClassifyScope {
    ClassifyScope() { ++t_classify_depth; }
    ~ClassifyScope() { --t_classify_depth; }
};

}  // namespace

bool in_classify() { return t_classify_depth > 0; }
int t_depth() { return t_classify_depth; }

size_t Key128Hash::operator()(const Key128& k) const {
    return std::hash<UINT64>()(k.lo * 0x9E3779B97F4A7C15ull ^ (k.hi + 0x632BE59BD9B4E019ull));
}

std::optional<Key128> key_of(const FWP_VALUE0& v, FWP_DATA_TYPE type) {
    if (v.type != type) return std::nullopt;
    Key128 k;
    switch (type) {
        case FWP_UINT8:
        case FWP_UINT16:
        case FWP_UINT32:
        case FWP_UINT64:
            if (type == FWP_UINT64 && !v.uint64) return std::nullopt;
            k.lo = integer_of(v);
            return k;
        case FWP_BYTE_ARRAY16_TYPE:
            if (!v.byteArray16) return std::nullopt;
            std::memcpy(&k.lo, v.byteArray16->byteArray16, 8);
            std::memcpy(&k.hi, v.byteArray16->byteArray16 + 8, 8);
            return k;
        default: return std::nullopt;
    }
}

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
        case FWP_MATCH_EQUAL: return v == u;
        case FWP_MATCH_NOT_EQUAL: return v != u;
        case FWP_MATCH_GREATER: return v > u;
        case FWP_MATCH_LESS: return v < u;
        case FWP_MATCH_GREATER_OR_EQUAL: return v >= u;
        case FWP_MATCH_LESS_OR_EQUAL: return v <= u;
        case FWP_MATCH_FLAGS_ALL_SET: return (v & u) == u;
        case FWP_MATCH_FLAGS_ANY_SET: return (v & u) != 0;
        case FWP_MATCH_FLAGS_NONE_SET: return (v & u) == 0;
        default: return false;
    }
}

bool Filter::matches(const FWPS_INCOMING_VALUES0& values) const {
    for (const auto& c : conditions) {
        if (c.field >= values.valueCount || !values.incomingValue) return false;
        if (!c.holds(values.incomingValue[c.field].value)) return false;
    }
    return true;
}

void SublayerIndex::insert(const FilterPtr& f) {
    int best = -1;
    size_t best_size = 0;
    int best_rank = 0;
    for (size_t i = 0; i < f->conditions.size(); ++i) {
        const auto& c = f->conditions[i];
        if (c.match != FWP_MATCH_EQUAL) continue;
        size_t n = 0;
        auto fit = buckets.find(c.field);
        if (fit != buckets.end()) {
            auto bit = fit->second.find(c.key());
            if (bit != fit->second.end()) n = bit->second.size();
        }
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
        insert_sorted(buckets[c.field][f->bucket_key], f);
        ++bucket_counts[c.field];
    }
    ++size;
}

void SublayerIndex::erase(const FilterPtr& f) {
    if (f->bucket_field < 0) {
        erase_from(scanned, f);
    } else {
        auto field = (UINT32)f->bucket_field;
        auto& m = buckets[field];
        auto it = m.find(f->bucket_key);
        if (it != m.end()) {
            erase_from(it->second, f);
            if (it->second.empty()) m.erase(it);
        }
        if (--bucket_counts[field] == 0) {
            bucket_counts.erase(field);
            buckets.erase(field);
        }
    }
    --size;
}

void SublayerIndex::collect(const FWPS_INCOMING_VALUES0& values, std::vector<Filter*>& out) const {
    size_t start = out.size();
    for (const auto& f : scanned)
        if (f->matches(values)) out.push_back(f.get());
    int sources = out.size() > start ? 1 : 0;
    for (const auto& [field, m] : buckets) {
        if (field >= values.valueCount || !values.incomingValue) continue;
        const FWP_VALUE0& v = values.incomingValue[field].value;
        auto k = key_of(v, v.type);
        if (!k) continue;
        auto it = m.find(*k);
        if (it == m.end()) continue;
        size_t before = out.size();
        for (const auto& f : it->second)
            if (f->matches(values)) out.push_back(f.get());
        if (out.size() > before) ++sources;
    }
    // Each list is in run order already; only results from several lists need merging.
    if (sources > 1)
        std::sort(out.begin() + (long)start, out.end(), [](const Filter* a, const Filter* b) { return runs_before(*a, *b); });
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

struct Planned {
    Filter* filter;
    size_t sublayer;  // position among the layer's sublayers
    FWPS_CALLOUT_CLASSIFY_FN0 fn;  // null: no callout registered (or a plain action)
    UINT32 callout_id;
    UINT32 callout_flags;
    UINT64 flow_context;
    bool has_flow_context;
};

}  // namespace

Verdict classify(const FWPS_INCOMING_VALUES0& values, const FWPS_INCOMING_METADATA_VALUES0& meta, void* layerData) {
    Verdict verdict;
    const LayerSchema* schema = schema_by_id(values.layerId);
    if (!schema) {
        violation("classify at unknown layer " + std::to_string(values.layerId));
        return verdict;
    }
    auto& e = instance();

    // Collect the matching filters and what their callouts need while the engine is read-locked;
    // the callouts themselves run with no engine lock held, so they may call back into it.
    thread_local std::vector<Filter*> matched;
    thread_local std::deque<std::vector<Planned>> plans;  // one per nesting depth; deque keeps references
    if (plans.size() <= (size_t)t_depth()) plans.resize((size_t)t_depth() + 1);
    std::vector<Planned>& plan = plans[(size_t)t_depth()];
    plan.clear();
    {
        std::shared_lock lk(e.mu);
        auto lit = e.layers.find(values.layerId);
        if (lit == e.layers.end()) return verdict;
        const Flow* flow = nullptr;
        if (FWPS_IS_METADATA_FIELD_PRESENT(&meta, FWPS_METADATA_FIELD_FLOW_HANDLE)) {
            auto fit = e.flows.find(meta.flowHandle);
            if (fit != e.flows.end()) flow = &fit->second;
        }
        const auto& sublayers = lit->second.sublayers;
        for (size_t si = 0; si < sublayers.size(); ++si) {
            matched.clear();
            sublayers[si].collect(values, matched);
            for (Filter* f : matched) {
                Planned p{f, si, nullptr, 0, 0, 0, false};
                if (f->action & FWP_ACTION_FLAG_CALLOUT) {
                    auto cit = e.callout_by_key.find(f->callout_key);
                    if (cit != e.callout_by_key.end()) {
                        const auto& c = e.callouts.at(cit->second);
                        p.fn = c.fns.classifyFn;
                        p.callout_id = c.id;
                        p.callout_flags = c.fns.flags;
                        if (flow) {
                            auto ctx = flow->contexts.find({values.layerId, c.id});
                            if (ctx != flow->contexts.end()) {
                                p.flow_context = ctx->second;
                                p.has_flow_context = true;
                            }
                        }
                    }
                }
                f->inflight.fetch_add(1, std::memory_order_acq_rel);
                plan.push_back(p);
            }
        }
    }

    // Every layer's callouts run at DISPATCH_LEVEL, the highest level the platform may call them at,
    // so a passive-only call in any of them is caught.
    KIRQL old = KeGetCurrentIrql();
    bool raised = old < DISPATCH_LEVEL;
    if (raised) KeRaiseIrql(DISPATCH_LEVEL, &old);

    ClassifyScope scope;
    UINT32 rights = FWPS_RIGHT_ACTION_WRITE;
    bool decided = false;  // some sublayer reached PERMIT or BLOCK
    bool hard = false;  // a decision made with the write right cleared: later sublayers cannot override
    size_t i = 0;
    while (i < plan.size()) {
        size_t si = plan[i].sublayer;
        std::optional<FWP_ACTION_TYPE> decision;
        bool absorb = false, decision_hard = false;
        UINT64 decider = 0;
        for (; i < plan.size() && plan[i].sublayer == si; ++i) {
            if (decision) continue;  // the sublayer has ended; the rest are skipped
            const Planned& p = plan[i];
            Filter* f = p.filter;
            if (f->action == FWP_ACTION_PERMIT || f->action == FWP_ACTION_BLOCK) {
                decision = f->action;
                decider = f->id;
                continue;
            }
            if (!p.fn) {
                // A terminating filter whose callout is not registered blocks, as the platform does.
                if (f->action == FWP_ACTION_CALLOUT_TERMINATING) {
                    decision = FWP_ACTION_BLOCK;
                    decider = f->id;
                }
                continue;
            }
            if ((p.callout_flags & FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW) && !p.has_flow_context) continue;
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
                decision = out.actionType;
                decider = f->id;
                absorb = out.actionType == FWP_ACTION_BLOCK && (out.flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB);
                decision_hard = (rights & FWPS_RIGHT_ACTION_WRITE) == 0;
            }
        }
        if (decision && !hard) {
            if (*decision == FWP_ACTION_BLOCK) {
                if (!decided || verdict.action != FWP_ACTION_BLOCK) {
                    verdict.action = FWP_ACTION_BLOCK;
                    verdict.absorbed = absorb;
                    verdict.filter_id = decider;
                }
            } else if (!decided) {
                verdict.action = FWP_ACTION_PERMIT;
                verdict.filter_id = decider;
            }
            decided = true;
            hard = decision_hard;
        }
    }
    verdict.rights = rights;

    if (raised) KeLowerIrql(old);
    for (const auto& p : plan) p.filter->inflight.fetch_sub(1, std::memory_order_acq_rel);
    return verdict;
}

Verdict classify(const ClassifyValues& values, void* layerData) { return classify(*values.values(), values.meta, layerData); }

}  // namespace platform::fwp
