// Cost of one inbound packet with N statistics filter pairs installed (distinct remote ports, one of
// them matching): the engine's inbound transport classify, which runs the matching statistics
// filter and the two gate filters. The driver's own share is measured by calling the statistics
// classify directly.
#include "bench_world.h"
#include "driver/statistics.h"

namespace fwp = platform::fwp;
using namespace bench_world;

namespace {

constexpr uint64_t kPid = 4;

TRAFFIC_RULE statis_rule(uint16_t port) {
    TRAFFIC_RULE r = tcp_port_rule(port, RULE_COUNT_NIC);
    r.process_id = kPid;
    return r;
}

bool load_with_pairs(benchmark::State& state, int n) {
    return load_with_rules(state, n, statis_rule, statis_filter_add, "statistics filter add failed");
}

constexpr ULONG kLength = 1460;

void BM_InboundWithStatistics(benchmark::State& state) {
    if (!load_with_pairs(state, (int)state.range(0))) return;
    time_inbound_classify(state, kLength);
    // Exactly one pair matched each packet.
    if (Tervane_flt.statis_nic_bytes != (uint64_t)state.iterations() * kLength) state.SkipWithError("not counted");
    unload();
}
BENCHMARK(BM_InboundWithStatistics)->Arg(1)->Arg(5000);

// The driver's part: the statistics classify of the matching pair alone.
void BM_StatisRxClassify(benchmark::State& state) {
    if (!load_with_pairs(state, 1)) return;
    fwp::ClassifyValues values = fwp::make_values(FWPS_LAYER_INBOUND_TRANSPORT_V4, inbound_tuple());
    NET_BUFFER_LIST* nbl = fwp::nbl_create(kLength);
    const STATIS_ENTRY* entry =
        D2LIST_RECORD(d2list_first(&D2LIST_RECORD(d2list_first(&Tervane_flt.statis_pid_list), PID_ENTRY, link)->entries),
                      STATIS_ENTRY, link);
    FWPS_FILTER0 filter{};
    filter.context = (UINT64)(uintptr_t)entry;
    KIRQL irql;
    // The engine calls it at DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    for (auto _ : state) {
        FWPS_CLASSIFY_OUT0 out{};
        out.rights = FWPS_RIGHT_ACTION_WRITE;
        statis_rx_classify(values.values(), &values.meta, nbl, &filter, 0, &out);
        benchmark::DoNotOptimize(out);
    }
    KeLowerIrql(irql);
    fwp::nbl_release(nbl);
    unload();
}
BENCHMARK(BM_StatisRxClassify);

}  // namespace

BENCHMARK_MAIN();
