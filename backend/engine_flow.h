// A connection opening, as both hosts put it to the engine: the flow is created at its connect or
// receive-accept layer, that layer classified, then the flow-established layer when it permits.
#pragma once

#include <cstdint>

#include "platform/host.h"

namespace mirlts::net {

struct EngineFlowOpen {
    platform::fwp::Tuple tuple;  // direction included: it picks connect or receive-accept
    uint64_t pid = 0;
    uint32_t compartment = 0;
    uint64_t endpoint_handle = 0;
};

struct EngineFlow {
    uint64_t flow_handle = 0;
    bool established = false;  // false: a layer blocked it, and the flow is deleted again
};

// Creates the flow and classifies it in.
EngineFlow open_engine_flow(const EngineFlowOpen& open);
// Only creates it: a connection that was there before the host started, which no check may refuse.
uint64_t create_engine_flow(const EngineFlowOpen& open);

}  // namespace mirlts::net
