// Per-process statistics: one inbound packet with N statistics filter pairs of N processes installed
// (distinct remote ports, one of them matching) and an rx filter, so that the gate meters it too; the
// driver's own share of the counting; and the requests that look a process up, delete a pair and add
// it again, which must not slow down with the number of processes.
#include "bench_world.h"
#include "driver/rx_filter.h"
#include "driver/statistics.h"

namespace fwp = platform::fwp;
using namespace bench_world;

namespace {

constexpr uint64_t kFirstPid = 4000;

// Pair i belongs to process kFirstPid + i; the port says which pair a packet matches.
TRAFFIC_RULE statis_rule(uint16_t port, uint64_t pid) {
    TRAFFIC_RULE r = tcp_port_rule(port, RULE_COUNT_NIC);
    r.process_id = pid;
    return r;
}

uint16_t port_of(int i) { return i == 0 ? kMatchingPort : (uint16_t)(10000 + i); }

// Loads the driver with n pairs, one process each; the id of the pair added last goes to *last.
bool load_with_pairs(benchmark::State& state, int n, UINT64* last = nullptr) {
    if (!load_driver()) {
        state.SkipWithError("load failed");
        return false;
    }
    for (int i = 0; i < n; ++i) {
        TRAFFIC_RULE rule = statis_rule(port_of(i), kFirstPid + (uint64_t)i);
        UINT64 id = 0;
        if (statis_filter_add(&rule, &id) != STATUS_SUCCESS) {
            state.SkipWithError("statistics filter add failed");
            return false;
        }
        if (last != nullptr) *last = id;
    }
    return true;
}

constexpr ULONG kLength = 1460;

void BM_InboundWithStatistics(benchmark::State& state) {
    if (!load_with_pairs(state, (int)state.range(0))) return;
    // An rx filter on another port: the gate meters every packet instead of taking its early exit.
    TRAFFIC_RULE rx = tcp_port_rule(9, RULE_VALID);
    UINT64 rx_id = 0;
    if (rx_filter_add(&rx, &rx_id) != STATUS_SUCCESS) {
        state.SkipWithError("rx filter add failed");
        return;
    }
    time_inbound_classify(state, kLength);
    // Exactly one pair counted each packet, and the gate metered it.
    if (Tervane_flt.statis_nic_bytes != (uint64_t)state.iterations() * kLength) state.SkipWithError("not counted");
    if (Tervane_flt.frame_statistics.lowq_frames != (uint64_t)state.iterations()) state.SkipWithError("not metered");
    unload();
}
BENCHMARK(BM_InboundWithStatistics)->Arg(1)->Arg(5000);

// The driver's part: the statistics classify of the matching pair alone.
void BM_StatisRxClassify(benchmark::State& state) {
    if (!load_with_pairs(state, 1)) return;
    fwp::ClassifyValues values = fwp::make_values(FWPS_LAYER_INBOUND_TRANSPORT_V4, inbound_tuple());
    NET_BUFFER_LIST* nbl = fwp::nbl_create(kLength);
    const STATIS_ENTRY* entry = D2LIST_RECORD(
        d2list_first(&D2LIST_RECORD(d2list_first(&Tervane_flt.statis_pid_list), PID_ENTRY, link)->entries),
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

// The counters of the process added last, as GEN_TERVANE_STATIS_QUERY_PID reads them.
void BM_StatisQueryPid(benchmark::State& state) {
    const int n = (int)state.range(0);
    if (!load_with_pairs(state, n)) return;
    STATIS_PID_COUNTERS counters{};
    const UINT64 pid = kFirstPid + (UINT64)(n - 1);
    bool found = true;
    for (auto _ : state) {
        found &= statis_query_pid(pid, &counters, KernelMode) == STATUS_SUCCESS;
        benchmark::DoNotOptimize(counters);
    }
    if (!found) state.SkipWithError("the process was not found");
    unload();
}
BENCHMARK(BM_StatisQueryPid)->Arg(1)->Arg(5000);

// The pair added last deleted, then added again (its process goes and comes back with it).
void BM_StatisPairReadd(benchmark::State& state) {
    const int n = (int)state.range(0);
    UINT64 id = 0;
    if (!load_with_pairs(state, n, &id)) return;
    const TRAFFIC_RULE rule = statis_rule(port_of(n - 1), kFirstPid + (uint64_t)(n - 1));
    bool ok = true;
    for (auto _ : state) {
        ok &= statis_filter_del(id) == STATUS_SUCCESS;
        ok &= statis_filter_add(&rule, &id) == STATUS_SUCCESS;
    }
    if (!ok) state.SkipWithError("a delete or an add failed");
    unload();
}
BENCHMARK(BM_StatisPairReadd)->Arg(1)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
