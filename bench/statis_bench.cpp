// Cost of one inbound packet with N statistics filter pairs installed (distinct remote ports, one of
// them matching): the engine's inbound transport classify, which runs the matching statistics
// filter and the two gate filters. The driver's own share is measured by calling the statistics
// classify directly.
#include <benchmark/benchmark.h>

#include <platform/testing.h>
#include <platform/testing_fwp.h>

#include "driver/init.h"
#include "driver/statistics.h"

namespace pt = platform::testing;
namespace fwp = platform::fwp;

namespace {

constexpr uint16_t kMatchingPort = 443;
constexpr uint64_t kPid = 4;

TRAFFIC_RULE port_rule(uint16_t port) {
    TRAFFIC_RULE r{};
    r.flags = RULE_HAS_PROTOCOL | RULE_HAS_REMOTE_PORT | RULE_COUNT_NIC | (RULE_IP_FAMILY_V4 << RULE_IP_FAMILY_SHIFT) |
              (RULE_TRANSPORT_TCP << RULE_TRANSPORT_SHIFT);
    r.remote_port[0] = (uint8_t)(port >> 8);
    r.remote_port[1] = (uint8_t)port;
    r.process_id = kPid;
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

bool load_with_pairs(benchmark::State& state, int n) {
    pt::Reset();
    pt::UseVirtualClock();
    if (pt::LoadDriver(DriverEntry) != STATUS_SUCCESS) {
        state.SkipWithError("load failed");
        return false;
    }
    for (int i = 0; i < n; ++i) {
        TRAFFIC_RULE rule = port_rule(i == 0 ? kMatchingPort : (uint16_t)(10000 + i));
        UINT64 id = 0;
        if (statis_filter_add(&rule, &id) != STATUS_SUCCESS) {
            state.SkipWithError("statistics filter add failed");
            return false;
        }
    }
    return true;
}

void unload() {
    pt::UnloadDriver();
    pt::Reset();
}

constexpr ULONG kLength = 1460;

void BM_InboundWithStatistics(benchmark::State& state) {
    if (!load_with_pairs(state, (int)state.range(0))) return;
    fwp::ClassifyValues values = fwp::make_values(FWPS_LAYER_INBOUND_TRANSPORT_V4, inbound_tuple());
    NET_BUFFER_LIST* nbl = fwp::nbl_create(kLength);
    for (auto _ : state) {
        fwp::Verdict v = fwp::classify(values, nbl);
        benchmark::DoNotOptimize(v);
    }
    // Exactly one pair matched each packet.
    if (Tervane_flt.statis_nic_bytes != (uint64_t)state.iterations() * kLength) state.SkipWithError("not counted");
    fwp::nbl_release(nbl);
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
