// Statistics tests: the outbound stack of the tx tests, inbound packets on the same flows, and the
// statistics commands as the controller sends them.
#pragma once

#include "driver/device.h"
#include "driver/statistics.h"
#include "tx_fixture.h"

namespace mirlts_test {

// A rule crediting `pid` with the TCP traffic of one remote port; IPv4 unless family says otherwise.
inline TRAFFIC_RULE StatisRule(UINT16 remote_port, UINT64 pid, UINT32 extra_flags = 0,
                               UINT32 family = RULE_IP_FAMILY_V4) {
    TRAFFIC_RULE r = {};
    r.flags = RULE_HAS_PROTOCOL | RULE_HAS_REMOTE_PORT | (RULE_TRANSPORT_TCP << RULE_TRANSPORT_SHIFT) |
              (family << RULE_IP_FAMILY_SHIFT) | extra_flags;
    r.remote_port[0] = (UINT8)(remote_port >> 8);
    r.remote_port[1] = (UINT8)remote_port;
    r.process_id = pid;
    return r;
}

inline UINT64 MaskPid(UINT64 pid) { return pid ^ 0xFFFFFFFFull; }

struct PidQuery {
    NTSTATUS status = STATUS_PENDING;
    UINT64 rx = 0;
    UINT64 tx = 0;
};

class StatisFixture : public TxFixture {
protected:
    UINT64 AddStatis(const TRAFFIC_RULE& rule) {
        UINT64 id = 0;
        EXPECT_EQ(statis_filter_add(&rule, &id), STATUS_SUCCESS);
        EXPECT_NE(id, 0u);
        return id;
    }

    // One inbound packet of `length` bytes on the flow, as the stack receives it.
    fwp::Verdict Receive(const Flow& f, ULONG length = 1000) {
        UINT16 layer = f.tuple.family == AF_INET ? FWPS_LAYER_INBOUND_TRANSPORT_V4 : FWPS_LAYER_INBOUND_TRANSPORT_V6;
        NET_BUFFER_LIST* nbl = fwp::nbl_create(length);
        fwp::Verdict v = fwp::classify(fwp::make_values(layer, f.tuple), nbl);
        fwp::nbl_release(nbl);
        return v;
    }

    // GEN_TERVANE_STATIS_QUERY_PID for a process id, masked as the controller sends it.
    PidQuery Query(UINT64 pid) {
        UINT64 masked = MaskPid(pid);
        IoctlCall r = Ioctl(GEN_TERVANE_STATIS_QUERY_PID, Bytes(masked), sizeof(STATIS_PID_COUNTERS));
        PidQuery q;
        q.status = r.status;
        if (r.status == STATUS_SUCCESS) {
            STATIS_PID_COUNTERS c;
            memcpy(&c, r.out.data(), sizeof(c));
            q.rx = c.rx_bytes;
            q.tx = c.tx_bytes;
        }
        return q;
    }

    UINT64 Nic() {
        IoctlCall r = Ioctl(GEN_TERVANE_STATIS_QUERY_NIC, {}, 8);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        UINT64 v = 0;
        memcpy(&v, r.out.data(), sizeof(v));
        return v;
    }

    NTSTATUS DelAll() { return Ioctl(GEN_TERVANE_STATIS_DEL_ALL, {}, 0).status; }

    // No pair in use: every entry free, no process, no statistics filter in the engine.
    static void ExpectNothingInUse() {
        EXPECT_THAT(StatisFilters(), ::testing::IsEmpty());
        EXPECT_EQ(Tervane_flt.statis_entries_in_use_cnt, 0u);
        EXPECT_EQ(Tervane_flt.statis_entries_free_cnt, STATIS_PREALLOC_ENTRIES);
        EXPECT_TRUE(d2list_empty(&Tervane_flt.statis_pid_list));
    }

    // The statistics filters in the engine (weight 17).
    static std::vector<fwp::FilterInfo> StatisFilters() {
        std::vector<fwp::FilterInfo> out;
        for (const fwp::FilterInfo& f : fwp::engine_snapshot().filters)
            if (f.weight == std::optional<UINT64>(statis_filter_weight)) out.push_back(f);
        return out;
    }
};

}  // namespace mirlts_test
