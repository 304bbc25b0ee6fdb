// Flows as the host's stack makes them (connect or accept, then flow established, then the end) and
// the controller's reads of flow records.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "driver/ale_established.h"
#include "driver_fixture.h"

namespace mirlts_test {

namespace fwp = platform::fwp;

inline std::array<UINT8, 16> V4(UINT8 a, UINT8 b, UINT8 c, UINT8 d) { return {a, b, c, d}; }

inline std::array<UINT8, 16> V6(std::initializer_list<UINT8> bytes) {
    std::array<UINT8, 16> a{};
    size_t i = 0;
    for (UINT8 b : bytes) a[i++] = b;
    return a;
}

inline fwp::Tuple FlowTuple(ADDRESS_FAMILY family, UINT8 protocol, std::array<UINT8, 16> local, UINT16 local_port,
                            std::array<UINT8, 16> remote, UINT16 remote_port) {
    fwp::Tuple t;
    t.family = family;
    t.protocol = protocol;
    t.local = local;
    t.local_port = local_port;
    t.remote = remote;
    t.remote_port = remote_port;
    return t;
}

// A TCP over IPv4 flow from 192.168.1.10 whose ports tell flows apart.
inline fwp::Tuple TcpV4(UINT16 local_port, UINT16 remote_port = 443) {
    return FlowTuple(AF_INET, 6, V4(192, 168, 1, 10), local_port, V4(10, 0, 0, 2), remote_port);
}

// A flow record's 32-bit port field: the port in network order in its first two bytes.
inline UINT32 PortField(UINT16 port) { return (UINT32)__builtin_bswap16(port); }

// The engine's filters that carry `name`, in the engine's order.
inline std::vector<fwp::FilterInfo> FiltersNamed(const std::string& name) {
    std::vector<fwp::FilterInfo> out;
    for (const auto& f : fwp::engine_snapshot().filters)
        if (f.name == name) out.push_back(f);
    return out;
}

// A filter's conditions as (field, match, type, value) rows.
using ConditionRow = std::tuple<std::string, std::string, std::string, UINT64>;
inline std::vector<ConditionRow> ConditionRows(const fwp::FilterInfo& f) {
    std::vector<ConditionRow> rows;
    for (const auto& c : f.conditions) rows.emplace_back(c.field, c.match, c.type, c.value);
    return rows;
}

// What a flow filter of the driver is besides its conditions: in the driver's sublayer, without a
// weight of its own, inspecting through `callout_key`, with no raw context.
inline void ExpectFlowFilter(const fwp::FilterInfo& f, UINT64 id, UINT16 layer, const std::string& description,
                             const GUID& callout_key) {
    EXPECT_EQ(f.id, id);
    EXPECT_EQ(f.layer_id, layer);
    EXPECT_EQ(f.description, description);
    EXPECT_EQ(f.sublayer, MIRLTS_SUBLAYER_KEY);
    EXPECT_FALSE(f.weight.has_value());
    EXPECT_EQ(f.action_type, FWP_ACTION_CALLOUT_INSPECTION);
    EXPECT_EQ(f.callout_key, callout_key);
    EXPECT_EQ(f.raw_context, 0u);
}

struct ReadReply {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<uint8_t> bytes;  // the whole user buffer after the read

    UINT32 count() const {
        UINT32 n = 0;
        memcpy(&n, bytes.data(), sizeof(n));
        return n;
    }
    FLOW_RECORD record(UINT32 i) const {
        FLOW_RECORD r;
        memcpy(&r, bytes.data() + FLOW_READ_COUNT_SIZE + i * sizeof(FLOW_RECORD), sizeof(r));
        return r;
    }
    std::vector<uint8_t> record_bytes(UINT32 i) const {
        auto start = bytes.begin() + FLOW_READ_COUNT_SIZE + i * sizeof(FLOW_RECORD);
        return {start, start + sizeof(FLOW_RECORD)};
    }
};

// A read that may still be parked in the driver; its user buffer lives until the object goes.
class PendingRead {
public:
    PendingRead(HANDLE h, ULONG length) : length_(length) {
        buffer_ = pu::Alloc(length);
        std::vector<uint8_t> fill(length, 0xA5);
        pu::WriteMemory(buffer_, fill.data(), length);
        request_ = pu::ReadAsync(h, buffer_, length);
    }
    ~PendingRead() {
        if (request_.Done()) pu::Free(buffer_);  // a request still outstanding keeps its buffer
    }
    PendingRead(const PendingRead&) = delete;
    PendingRead& operator=(const PendingRead&) = delete;

    bool Done() const { return request_.Done(); }
    ReadReply Reply(LONGLONG timeout100ns = -1) const {
        pu::IoResult r = request_.Wait(timeout100ns);
        ReadReply reply{r.status, r.information, std::vector<uint8_t>(length_)};
        pu::ReadMemory(buffer_, reply.bytes.data(), length_);
        return reply;
    }

private:
    ULONG length_;
    void* buffer_ = nullptr;
    pu::Request request_;
};

class FlowFixture : public DriverFixture {
protected:
    // The stack's side of a new flow: the connect (or receive-accept) classify, then the
    // flow-established classify. Returns the platform's flow handle.
    UINT64 OpenFlow(const fwp::Tuple& tuple, UINT64 pid = 1234, bool inbound = false) {
        FWPS_INCOMING_METADATA_VALUES0 meta;
        UINT64 handle = Authorize(tuple, pid, inbound, &meta);
        Established(tuple, meta);
        return handle;
    }

    // The first half of a new flow: the connect (or receive-accept) classify alone. Returns the
    // platform's flow handle, and the classify's metadata in `meta_out` when given.
    static UINT64 Authorize(const fwp::Tuple& tuple, UINT64 pid, bool inbound,
                            FWPS_INCOMING_METADATA_VALUES0* meta_out = nullptr) {
        bool v4 = tuple.family == AF_INET;
        UINT16 auth_layer = inbound ? (v4 ? FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4 : FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6)
                                    : (v4 ? FWPS_LAYER_ALE_AUTH_CONNECT_V4 : FWPS_LAYER_ALE_AUTH_CONNECT_V6);
        fwp::ClassifyValues auth = fwp::make_values(auth_layer, tuple);
        auth.meta.processId = pid;
        auth.meta.currentMetadataValues |= FWPS_METADATA_FIELD_PROCESS_ID;
        UINT64 handle = fwp::flow_create(auth);
        fwp::classify(auth, nullptr);
        if (meta_out != nullptr) *meta_out = auth.meta;
        return handle;
    }

    // A flow the stack knows but whose flow-established classify has not run (yet).
    UINT64 CreateFlowOnly(const fwp::Tuple& tuple, UINT64 pid, fwp::ClassifyValues* auth_out = nullptr) {
        UINT16 auth_layer = tuple.family == AF_INET ? FWPS_LAYER_ALE_AUTH_CONNECT_V4 : FWPS_LAYER_ALE_AUTH_CONNECT_V6;
        fwp::ClassifyValues auth = fwp::make_values(auth_layer, tuple);
        auth.meta.processId = pid;
        auth.meta.currentMetadataValues |= FWPS_METADATA_FIELD_PROCESS_ID;
        UINT64 handle = fwp::flow_create(auth);
        if (auth_out != nullptr) *auth_out = auth;
        return handle;
    }

    static fwp::ClassifyValues EstablishedValues(const fwp::Tuple& tuple, const FWPS_INCOMING_METADATA_VALUES0& meta) {
        UINT16 layer =
            tuple.family == AF_INET ? FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4 : FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6;
        fwp::ClassifyValues est = fwp::make_values(layer, tuple);
        est.meta = meta;
        return est;
    }

    static void Established(const fwp::Tuple& tuple, const FWPS_INCOMING_METADATA_VALUES0& meta) {
        fwp::classify(EstablishedValues(tuple, meta), nullptr);
    }

    static void CloseFlow(UINT64 handle) { EXPECT_TRUE(fwp::flow_delete(handle)); }

    ReadReply ReadOn(HANDLE h, ULONG length = FLOW_READ_MIN_LENGTH) {
        PendingRead read(h, length);
        EXPECT_TRUE(read.Done()) << "the read was parked";
        return read.Reply(0);
    }
    ReadReply Read(ULONG length = FLOW_READ_MIN_LENGTH) { return ReadOn(Controller(), length); }

    // The "mirl" pool in use, in bytes.
    static size_t PoolBytes() { return pt::PoolOutstanding("mirl").bytes; }
};

}  // namespace mirlts_test
