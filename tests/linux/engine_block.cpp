/*
 * Opens a filter engine session, adds a sublayer and puts in it one filter that blocks IPv4
 * connects to the given remote port. If the engine does not open or the filter is refused, id_
 * stays zero and ok() is false, so a test must check it before relying on the block.
 */
#include "tests/linux/engine_block.h"

#include "platform/fwp.h"

namespace linux_test {

namespace {
constexpr GUID kSublayer = {0x7e570001, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
}

ConnectBlock::ConnectBlock(uint16_t remote_port) {
    FWPM_SESSION0 session{};
    // Objects of a dynamic session go when it closes, which is what removes the sublayer; the
    // destructor deletes only the filter by name.
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    HANDLE engine = nullptr;
    if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine) != STATUS_SUCCESS) return;
    engine_ = engine;
    FWPM_SUBLAYER0 sl{};
    sl.subLayerKey = kSublayer;
    sl.displayData.name = u"test block sublayer";
    sl.weight = 0xFFFF;
    FwpmSubLayerAdd0(engine, &sl, nullptr);
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
    c.matchType = FWP_MATCH_EQUAL;
    c.conditionValue.type = FWP_UINT16;
    c.conditionValue.uint16 = remote_port;
    FWPM_FILTER0 f{};
    f.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
    f.subLayerKey = kSublayer;
    f.action.type = FWP_ACTION_BLOCK;
    f.numFilterConditions = 1;
    f.filterCondition = &c;
    f.displayData.name = u"test connect block";
    UINT64 id = 0;
    if (FwpmFilterAdd0(engine, &f, nullptr, &id) == STATUS_SUCCESS) id_ = id;
}

ConnectBlock::~ConnectBlock() {
    if (!engine_) return;
    if (id_) FwpmFilterDeleteById0((HANDLE)engine_, id_);
    FwpmEngineClose0((HANDLE)engine_);
}

}  // namespace linux_test
