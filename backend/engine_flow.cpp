/*
 * Puts a connection to the engine as ALE classifies. Both entry points build the same values
 * through auth_values() and create the flow from them; open_engine_flow() then classifies it and
 * deletes it again unless both layers permit.
 */
#include "backend/engine_flow.h"

namespace mirlts::net {

namespace fwp = platform::fwp;

namespace {

fwp::ClassifyValues auth_values(const EngineFlowOpen& open) {
    bool v6 = open.tuple.family == AF_INET6;
    UINT16 layer = open.tuple.direction == FWP_DIRECTION_OUTBOUND
                       ? (v6 ? FWPS_LAYER_ALE_AUTH_CONNECT_V6 : FWPS_LAYER_ALE_AUTH_CONNECT_V4)
                       : (v6 ? FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6 : FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4);
    auto auth = fwp::make_values(layer, open.tuple);
    // The mask announces exactly the three fields filled in below; a field added here needs its
    // bit as well.
    auth.meta.currentMetadataValues = FWPS_METADATA_FIELD_PROCESS_ID | FWPS_METADATA_FIELD_COMPARTMENT_ID |
                                      FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE;
    auth.meta.processId = open.pid;
    auth.meta.compartmentId = open.compartment;
    auth.meta.transportEndpointHandle = open.endpoint_handle;
    return auth;
}

}  // namespace

uint64_t create_engine_flow(const EngineFlowOpen& open) {
    auto auth = auth_values(open);
    return fwp::flow_create(auth);
}

EngineFlow open_engine_flow(const EngineFlowOpen& open) {
    auto auth = auth_values(open);
    EngineFlow out;
    out.flow_handle = fwp::flow_create(auth);
    // Any action but permit skips the second layer and leaves established false, which leads to
    // the delete below. The handle is still returned then, so callers must check established
    // before using it.
    if (fwp::classify(auth, nullptr).action == FWP_ACTION_PERMIT) {
        bool v6 = open.tuple.family == AF_INET6;
        auto est =
            fwp::make_values(v6 ? FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6 : FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, open.tuple);
        est.meta = auth.meta;
        out.established = fwp::classify(est, nullptr).action == FWP_ACTION_PERMIT;
    }
    if (!out.established) fwp::flow_delete(out.flow_handle);
    return out;
}

}  // namespace mirlts::net
