// What the driver benchmarks share: the driver loaded on the virtual clock, IPv4 TCP rules on one
// remote port each, and the inbound packet that the first of those rules matches.
#pragma once

#include <benchmark/benchmark.h>

#include <platform/testing.h>
#include "platform/host.h"

#include "driver/init.h"

namespace bench_world {

namespace pt = platform::testing;
namespace fwp = platform::fwp;

constexpr uint16_t kMatchingPort = 443;

// An IPv4 TCP rule on one remote port.
inline TRAFFIC_RULE tcp_port_rule(uint16_t port, uint32_t extra_flags) {
    TRAFFIC_RULE r{};
    r.flags = RULE_HAS_PROTOCOL | RULE_HAS_REMOTE_PORT | (RULE_IP_FAMILY_V4 << RULE_IP_FAMILY_SHIFT) |
              (RULE_TRANSPORT_TCP << RULE_TRANSPORT_SHIFT) | extra_flags;
    r.remote_port[0] = (uint8_t)(port >> 8);
    r.remote_port[1] = (uint8_t)port;
    return r;
}

// 10.0.0.2:kMatchingPort to 10.0.0.1:50000 over TCP, at the inbound layer.
inline fwp::Tuple inbound_tuple() {
    fwp::Tuple t;
    t.family = AF_INET;
    t.protocol = 6;
    t.local = {10, 0, 0, 1};
    t.remote = {10, 0, 0, 2};
    t.local_port = 50000;
    t.remote_port = kMatchingPort;
    t.direction = FWP_DIRECTION_INBOUND;
    return t;
}

// A fresh stand-in on the virtual clock with the driver loaded; false when the load fails.
inline bool load_driver() {
    pt::Reset();
    pt::UseVirtualClock();
    return pt::LoadDriver(DriverEntry) == STATUS_SUCCESS;
}

// Loads the driver and adds n rules through `add`, on distinct remote ports, the first on
// kMatchingPort. False, with the run marked failed, when the load or an add fails.
inline bool load_with_rules(benchmark::State& state, int n, TRAFFIC_RULE (*rule_of)(uint16_t port),
                            NTSTATUS (*add)(const TRAFFIC_RULE* rule, UINT64* id), const char* add_failed) {
    if (!load_driver()) {
        state.SkipWithError("load failed");
        return false;
    }
    for (int i = 0; i < n; ++i) {
        TRAFFIC_RULE rule = rule_of(i == 0 ? kMatchingPort : (uint16_t)(10000 + i));
        UINT64 id = 0;
        if (add(&rule, &id) != STATUS_SUCCESS) {
            state.SkipWithError(add_failed);
            return false;
        }
    }
    return true;
}

inline void unload() {
    pt::UnloadDriver();
    pt::Reset();
}

// Times the engine's inbound classify of one packet of `length` bytes from inbound_tuple().
inline void time_inbound_classify(benchmark::State& state, ULONG length) {
    fwp::ClassifyValues values = fwp::make_values(FWPS_LAYER_INBOUND_TRANSPORT_V4, inbound_tuple());
    NET_BUFFER_LIST* nbl = fwp::nbl_create(length);
    for (auto _ : state) {
        fwp::Verdict v = fwp::classify(values, nbl);
        benchmark::DoNotOptimize(v);
    }
    fwp::nbl_release(nbl);
}

}  // namespace bench_world
