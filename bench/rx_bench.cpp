// Cost of one inbound packet with the driver loaded: the engine's inbound transport classify with
// N rx filters on distinct remote ports (one of them matching) and the two gate filters, metering
// on, no statistics filters. The driver's own share is measured by calling its two classify
// functions directly with the same packet.
#include <benchmark/benchmark.h>

#include <platform/testing.h>
#include <platform/testing_fwp.h>

#include "driver/init.h"
#include "driver/rx_filter.h"

namespace pt = platform::testing;
namespace fwp = platform::fwp;

namespace {

constexpr uint16_t kMatchingPort = 443;

TRAFFIC_RULE port_rule(uint16_t port) {
    TRAFFIC_RULE r{};
    r.flags = RULE_VALID | RULE_HAS_PROTOCOL | RULE_HAS_REMOTE_PORT | (RULE_IP_FAMILY_V4 << RULE_IP_FAMILY_SHIFT) |
              (RULE_TRANSPORT_TCP << RULE_TRANSPORT_SHIFT);
    r.remote_port[0] = (uint8_t)(port >> 8);
    r.remote_port[1] = (uint8_t)port;
    return r;
}

fwp::Tuple inbound_tuple() {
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

// Loads the driver with n rx filters and a throttle window that stays open during the run.
bool load_with_filters(benchmark::State& state, int n) {
    pt::Reset();
    pt::UseVirtualClock();
    if (pt::LoadDriver(DriverEntry) != STATUS_SUCCESS) {
        state.SkipWithError("load failed");
        return false;
    }
    for (int i = 0; i < n; ++i) {
        TRAFFIC_RULE rule = port_rule(i == 0 ? kMatchingPort : (uint16_t)(10000 + i));
        UINT64 id = 0;
        if (rx_filter_add(&rule, &id) != STATUS_SUCCESS) {
            state.SkipWithError("rx filter add failed");
            return false;
        }
    }
    SHAPING_STATE& s = Tervane_flt.shaping;
    s.step = 5;
    s.threshold_sample = 10000000;
    s.threshold_max = 1u << 30;
    return true;
}

void unload() {
    pt::UnloadDriver();
    pt::Reset();
}

void BM_InboundPacket(benchmark::State& state) {
    if (!load_with_filters(state, (int)state.range(0))) return;
    fwp::ClassifyValues values = fwp::make_values(FWPS_LAYER_INBOUND_TRANSPORT_V4, inbound_tuple());
    NET_BUFFER_LIST* nbl = fwp::nbl_create(1460);
    for (auto _ : state) {
        fwp::Verdict v = fwp::classify(values, nbl);
        benchmark::DoNotOptimize(v);
    }
    if (Tervane_flt.frame_statistics.highq_frames != (uint64_t)state.iterations()) state.SkipWithError("not metered");
    fwp::nbl_release(nbl);
    unload();
}
BENCHMARK(BM_InboundPacket)->Arg(1)->Arg(10240);

// The driver's part of the same packet: the high-queue mark and the gate's metering.
void BM_DriverClassifies(benchmark::State& state) {
    if (!load_with_filters(state, 1)) return;
    fwp::ClassifyValues values = fwp::make_values(FWPS_LAYER_INBOUND_TRANSPORT_V4, inbound_tuple());
    NET_BUFFER_LIST* nbl = fwp::nbl_create(1460);
    FWPS_FILTER0 filter{};
    KIRQL irql;
    // The engine calls them at DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    for (auto _ : state) {
        FWPS_CLASSIFY_OUT0 out{};
        out.rights = FWPS_RIGHT_ACTION_WRITE;
        rx_highq_classify(values.values(), &values.meta, nbl, &filter, 0, &out);
        rx_gate_classify(values.values(), &values.meta, nbl, &filter, 0, &out);
        benchmark::DoNotOptimize(out);
    }
    KeLowerIrql(irql);
    fwp::nbl_release(nbl);
    unload();
}
BENCHMARK(BM_DriverClassifies);

}  // namespace

BENCHMARK_MAIN();
