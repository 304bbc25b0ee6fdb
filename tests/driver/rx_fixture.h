// Helpers of the rx, batch and match-rule tests: rules, batch requests with id destinations in the
// controller's memory, inbound packets through the engine, and the engine's view of the driver's
// filters.
#pragma once

#include <array>
#include <functional>

#include "driver/device.h"
#include "driver/rx_filter.h"
#include "driver_fixture.h"

namespace mirlts_test {

namespace fwp = platform::fwp;

// The flags word of a rule: family 1 is IPv4, transport 1 is TCP.
inline uint32_t RuleFlags(uint32_t bits, uint32_t family, uint32_t transport) {
    return bits | (family << RULE_IP_FAMILY_SHIFT) | (transport << RULE_TRANSPORT_SHIFT);
}

// A valid IPv4 TCP rule on a remote port, for the common case.
inline TRAFFIC_RULE TcpRemotePortRule(uint16_t remote_port, uint32_t family = RULE_IP_FAMILY_V4) {
    TRAFFIC_RULE r{};
    r.flags = RuleFlags(RULE_VALID | RULE_HAS_PROTOCOL | RULE_HAS_REMOTE_PORT, family, RULE_TRANSPORT_TCP);
    r.remote_port[0] = (uint8_t)(remote_port >> 8);
    r.remote_port[1] = (uint8_t)remote_port;
    return r;
}

inline FLT_SET_ITEM AddItem(uint32_t kinds, const TRAFFIC_RULE& rule) {
    FLT_SET_ITEM item{};
    item.add = 1;
    item.kinds = kinds;
    item.rule = rule;
    return item;
}

inline FLT_SET_ITEM DelItem(uint32_t kinds, uint64_t rx, uint64_t tx_prio = 0, uint64_t tx_lowq = 0,
                            uint64_t statis = 0) {
    FLT_SET_ITEM item{};
    item.kinds = kinds;
    item.del.rx_id = rx;
    item.del.tx_prio_id = tx_prio;
    item.del.tx_lowq_id = tx_lowq;
    item.del.statis_id = statis;
    return item;
}

// What a batch request left behind: the request's result, the count field and, per item, the four
// id destinations (rx, tx prio, tx lowq, statis) read back; untouched destinations keep kUnwritten.
struct BatchResult {
    NTSTATUS status = STATUS_PENDING;
    uint32_t count = 0;
    std::vector<std::array<uint64_t, 4>> ids;
};

inline constexpr uint64_t kUnwritten = 0xA5A5A5A5A5A5A5A5ull;
inline constexpr uint32_t kCountUnwritten = 0xA5A5A5A5u;

class RxFixture : public DriverFixture {
protected:
    // One GEN_TERVANE_FLTS_SET with the items; item_count is items.size() unless given. `edit` may
    // change the output record (the id addresses) before it is sent.
    BatchResult Batch(const std::vector<FLT_SET_ITEM>& items, std::optional<uint32_t> item_count = std::nullopt,
                      const std::function<void(FLT_SET_OUT&)>& edit = nullptr) {
        FLT_SET_IN in{};
        in.item_count = item_count.value_or((uint32_t)items.size());
        for (size_t i = 0; i < items.size() && i < MAX_ITEM_PER_QUERY; ++i) in.items[i] = items[i];

        size_t slots = std::max<size_t>(items.size(), 1) * 4;
        uint64_t* ids = (uint64_t*)pu::Alloc(slots * sizeof(uint64_t));
        std::vector<uint64_t> fill(slots, kUnwritten);
        pu::WriteMemory(ids, fill.data(), slots * sizeof(uint64_t));

        FLT_SET_OUT out{};
        out.count = kCountUnwritten;
        for (size_t i = 0; i < items.size() && i < MAX_ITEM_PER_QUERY; ++i) {
            out.results[i].rx_id_addr = (uint64_t)(uintptr_t)&ids[i * 4 + 0];
            out.results[i].tx_prio_id_addr = (uint64_t)(uintptr_t)&ids[i * 4 + 1];
            out.results[i].tx_lowq_id_addr = (uint64_t)(uintptr_t)&ids[i * 4 + 2];
            out.results[i].statis_id_addr = (uint64_t)(uintptr_t)&ids[i * 4 + 3];
        }
        if (edit) edit(out);

        void* in_buf = pu::Alloc(sizeof(in));
        pu::WriteMemory(in_buf, &in, sizeof(in));
        void* out_buf = pu::Alloc(sizeof(out));
        pu::WriteMemory(out_buf, &out, sizeof(out));
        pu::IoResult r =
            pu::DeviceIoControl(Controller(), GEN_TERVANE_FLTS_SET, in_buf, sizeof(in), out_buf, sizeof(out));

        BatchResult result;
        result.status = r.status;
        EXPECT_EQ(r.information, 0u);
        FLT_SET_OUT after{};
        pu::ReadMemory(out_buf, &after, sizeof(after));
        result.count = after.count;
        std::vector<uint64_t> back(slots);
        pu::ReadMemory(ids, back.data(), slots * sizeof(uint64_t));
        for (size_t i = 0; i < items.size(); ++i)
            result.ids.push_back({back[i * 4], back[i * 4 + 1], back[i * 4 + 2], back[i * 4 + 3]});
        pu::Free(in_buf);
        pu::Free(out_buf);
        pu::Free(ids);
        return result;
    }

    // Adds one rx filter through the batch request and returns its id.
    uint64_t AddRx(const TRAFFIC_RULE& rule) {
        BatchResult r = Batch({AddItem(FLT_KIND_RX, rule)});
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        return r.ids.at(0)[0];
    }

    // The driver's filters in the engine at a layer.
    static std::vector<fwp::FilterInfo> FiltersAt(const GUID& layer) {
        std::vector<fwp::FilterInfo> out;
        for (const fwp::FilterInfo& f : fwp::engine_snapshot().filters)
            if (f.layer_key == layer) out.push_back(f);
        return out;
    }

    static std::optional<fwp::FilterInfo> FilterById(uint64_t id) {
        for (const fwp::FilterInfo& f : fwp::engine_snapshot().filters)
            if (f.id == id) return f;
        return std::nullopt;
    }

    // An IPv4 TCP tuple from 10.0.0.1:1000 to 10.0.0.2:<remote_port>, as the inbound layer sees it.
    static fwp::Tuple InboundTuple(uint16_t remote_port, ADDRESS_FAMILY family = AF_INET) {
        fwp::Tuple t;
        t.family = family;
        t.protocol = 6;
        t.local = {10, 0, 0, 1};
        t.remote = {10, 0, 0, 2};
        t.local_port = 1000;
        t.remote_port = remote_port;
        t.direction = FWP_DIRECTION_INBOUND;
        return t;
    }

    // One inbound classification of a chain of lists with the given lengths and user priority;
    // returns the verdict and the priority the first list left with.
    struct Inbound {
        fwp::Verdict verdict;
        UINT8 priority = 0;
    };
    static Inbound Receive(const fwp::Tuple& tuple, std::vector<ULONG> lengths, UINT8 priority = 0) {
        UINT16 layer = tuple.family == AF_INET ? FWPS_LAYER_INBOUND_TRANSPORT_V4 : FWPS_LAYER_INBOUND_TRANSPORT_V6;
        NET_BUFFER_LIST* nbl = fwp::nbl_create(lengths, priority);
        Inbound r;
        r.verdict = fwp::classify(fwp::make_values(layer, tuple), nbl);
        r.priority = fwp::nbl_user_priority(nbl);
        fwp::nbl_release(nbl);
        return r;
    }

    static FRAME_STATISTICS Stats() { return Tervane_flt.frame_statistics; }
};

}  // namespace mirlts_test
