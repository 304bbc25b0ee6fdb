// Cost of one inbound packet with the driver loaded: the engine's inbound transport classify with
// N rx filters on distinct remote ports (one of them matching) and the two gate filters, metering
// on, no statistics filters. The driver's own share is measured by calling its two classify
// functions directly with the same packet. Deleting an rx filter and adding it back must cost the
// same among 10,240 filters as alone.
#include "bench_world.h"
#include "driver/rx_filter.h"

namespace fwp = platform::fwp;
using namespace bench_world;

namespace {

TRAFFIC_RULE rx_rule(uint16_t port) { return tcp_port_rule(port, RULE_VALID); }

// Loads the driver with n rx filters and a throttle window that stays open during the run.
bool load_with_filters(benchmark::State& state, int n) {
    if (!load_with_rules(state, n, rx_rule, rx_filter_add, "rx filter add failed")) return false;
    SHAPING_STATE& s = Tervane_flt.shaping;
    s.step = 5;
    s.threshold_sample = 10000000;
    s.threshold_max = 1u << 30;
    return true;
}

void BM_InboundPacket(benchmark::State& state) {
    if (!load_with_filters(state, (int)state.range(0))) return;
    time_inbound_classify(state, 1460);
    if (Tervane_flt.frame_statistics.highq_frames != (uint64_t)state.iterations()) state.SkipWithError("not metered");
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

// The rx filter added last deleted by its id, then added again: the delete must not walk the table.
void BM_RxFilterDelete(benchmark::State& state) {
    const int n = (int)state.range(0);
    if (!load_with_filters(state, n - 1)) return;
    const TRAFFIC_RULE last = rx_rule(9);
    UINT64 id = 0;
    if (rx_filter_add(&last, &id) != STATUS_SUCCESS) {
        state.SkipWithError("rx filter add failed");
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        ok &= rx_filter_del(id) == STATUS_SUCCESS;
        ok &= rx_filter_add(&last, &id) == STATUS_SUCCESS;
    }
    if (!ok) state.SkipWithError("a delete or an add failed");
    unload();
}
BENCHMARK(BM_RxFilterDelete)->Arg(1)->Arg(10240)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
