// What the filters in force could do to a flow, and who hears of their changes.
#include <mutex>
#include <shared_mutex>

#include "engine_core.h"
#include "internal.h"

namespace platform::engine {
namespace {

bool is_callout(FWP_ACTION_TYPE a) { return (a & FWP_ACTION_FLAG_CALLOUT) != 0; }

// Caller holds mu.
bool dormant_now(const LayerIndex& layer, const Filter& f, std::span<const fwp::DormantCallout> dormant) {
    if (!is_callout(f.action)) return false;
    for (const auto& d : dormant) {
        if (!(d.callout == f.callout_key)) continue;
        for (const GUID& other : d.active_with)
            if (layer.by_callout.count(other)) return false;
        return true;
    }
    return false;
}

}  // namespace
}  // namespace platform::engine

namespace platform::fwp {

using namespace platform::engine;

bool may_match(const FWPS_INCOMING_VALUES0& values, std::span<const DormantCallout> dormant) {
    auto& e = instance();
    if (values.layerId >= kLayerSlots || !e.layers[values.layerId].schema) return false;
    thread_local std::vector<Filter*> matched;
    std::shared_lock lk(e.mu);
    const LayerIndex& layer = e.layers[values.layerId];
    for (const SublayerIndex& sublayer : layer.sublayers) {
        matched.clear();
        sublayer.collect(values, matched);
        for (const Filter* f : matched)
            if (!dormant_now(layer, *f, dormant)) return true;
    }
    return false;
}

bool flow_may_match(UINT16 layerId, const Tuple& flow, std::span<const DormantCallout> dormant) {
    return may_match(*make_values(layerId, flow).values(), dormant);
}

void set_filter_change_observer(std::function<void(const FilterChange&)> observer) {
    auto& e = instance();
    std::lock_guard mg(e.mgmt_mu);
    e.filter_observer = std::move(observer);
}

UINT64 transport_filter_generation() { return instance().transport_generation.load(std::memory_order_seq_cst); }

}  // namespace platform::fwp
