// A connection opening, as both hosts put it to the engine: the flow is created at its connect or
// receive-accept layer, that layer classified, then the flow-established layer when it permits.
#pragma once

#include <cstdint>

#include "backend/address_type.h"
#include "backend/connection.h"
#include "platform/host.h"

namespace mirlts::net {

// The engine's tuple of a connection, the one conversion from this host's record: the loopback flag
// and the local address type follow from the local address; the direction is the flow's (it picks
// connect or receive-accept) and matters to the ALE layers only.
inline platform::fwp::Tuple engine_tuple(const ConnKey& k, Direction direction = Direction::Out) {
    platform::fwp::Tuple t;
    t.family = k.v6 ? AF_INET6 : AF_INET;
    t.protocol = k.protocol;
    t.local = k.local;
    t.remote = k.remote;
    t.local_port = k.local_port;
    t.remote_port = k.remote_port;
    t.flags = is_loopback(k.v6, k.local) ? FWP_CONDITION_FLAG_IS_LOOPBACK : 0;
    t.local_address_type = local_address_type(k.v6, k.local);
    t.direction = direction == Direction::Out ? FWP_DIRECTION_OUTBOUND : FWP_DIRECTION_INBOUND;
    return t;
}
inline platform::fwp::Tuple engine_tuple(const Connection& c) { return engine_tuple(c, c.direction); }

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
