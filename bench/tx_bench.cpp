// Outbound path costs: one packet through a priority filter among many tx filters, and the low
// queue's hold-and-resend cycle on the virtual clock.
#include <cstdio>
#include <cstdlib>

#include "bench_world.h"
#include "driver/rx_filter.h"
#include "driver/tx_filter.h"
#include "driver/tx_lowq_filter.h"

namespace {

namespace pt = platform::testing;
namespace fwp = platform::fwp;

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "tx_bench: %s\n", what);
        abort();
    }
}

TRAFFIC_RULE port_rule(UINT32 priority, UINT16 remote_port, UINT32 extra_flags = 0) {
    TRAFFIC_RULE r = bench_world::tcp_port_rule(remote_port, RULE_TAG_PRIORITY | extra_flags);
    r.priority = priority;
    return r;
}

void load() { check(bench_world::load_driver(), "load failed"); }

void unload() { check(pt::UnloadDriver().clean(), "unload left something behind"); }

fwp::ClassifyValues outbound(UINT16 remote_port) {
    fwp::Tuple t;
    t.family = AF_INET;
    t.protocol = 6;
    t.local = {10, 0, 0, 1};
    t.remote = {192, 168, 1, 10};
    t.local_port = 50000;
    t.remote_port = remote_port;
    fwp::ClassifyValues v = fwp::make_values(FWPS_LAYER_OUTBOUND_TRANSPORT_V4, t);
    v.meta.currentMetadataValues |= FWPS_METADATA_FIELD_COMPARTMENT_ID | FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE |
                                    FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE;
    v.meta.compartmentId = 1;
    v.meta.transportEndpointHandle = 0x5000;
    v.meta.transportHeaderSize = 20;
    return v;
}

// N tx filters, one of which (priority 4) matches the packet; the others each name a port of their own.
void BM_OutboundTagged(benchmark::State& state) {
    load();
    const int n = (int)state.range(0);
    for (int i = 1; i < n; ++i) {
        TRAFFIC_RULE r = port_rule(2 + 2 * (i % 3), (UINT16)(1000 + i));
        UINT64 id;
        check(tx_filter_add(&r, &id, 0) == STATUS_SUCCESS, "tx filter add");
    }
    TRAFFIC_RULE match = port_rule(4, 443);
    UINT64 id;
    check(tx_filter_add(&match, &id, 0) == STATUS_SUCCESS, "tx filter add");

    fwp::ClassifyValues v = outbound(443);
    for (auto _ : state) {
        NET_BUFFER_LIST* nbl = fwp::nbl_create(120);
        fwp::Verdict verdict = fwp::classify(v, nbl);
        benchmark::DoNotOptimize(verdict);
        fwp::nbl_release(nbl);
    }
    state.SetItemsProcessed(state.iterations());
    unload();
}
BENCHMARK(BM_OutboundTagged)->Arg(1)->Arg(10240);

// Per iteration: 20 packets held by the classify, then one worker cycle (after an idle spell long
// enough for a quota of 20) that re-sends all of them, and their completions.
void BM_LowQueueCycle(benchmark::State& state) {
    load();
    TRAFFIC_RULE rx = port_rule(0, 1, RULE_VALID);
    UINT64 id;
    check(rx_filter_add(&rx, &id) == STATUS_SUCCESS, "rx filter add");
    TRAFFIC_RULE lowq = port_rule(0, 443);
    check(tx_filter_add(&lowq, &id, 1) == STATUS_SUCCESS, "lowq filter add");
    const LONGLONG interval = Tervane_flt.shaping.lowq_tx_interval;

    fwp::ClassifyValues v = outbound(443);
    for (auto _ : state) {
        pt::Advance(LOWQ_MAX_PER_CYCLE * interval);
        for (int i = 0; i < LOWQ_MAX_PER_CYCLE; ++i) {
            NET_BUFFER_LIST* nbl = fwp::nbl_create(120);
            fwp::Verdict verdict = fwp::classify(v, nbl);
            benchmark::DoNotOptimize(verdict);
            fwp::nbl_release(nbl);
        }
        pt::Advance(interval);
    }
    check(fwp::nbl_counts().stack_lists == 0, "packets left in the low queue");
    state.SetItemsProcessed(state.iterations() * LOWQ_MAX_PER_CYCLE);
    state.counters["ns_per_packet"] = benchmark::Counter(
        (double)state.iterations() * LOWQ_MAX_PER_CYCLE, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    unload();
}
BENCHMARK(BM_LowQueueCycle);

}  // namespace

BENCHMARK_MAIN();
