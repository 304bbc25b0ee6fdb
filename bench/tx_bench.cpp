// Outbound path costs: one packet through a priority filter among many tx filters (the classify
// alone, and end to end with the list made and released), and the low queue's hold, re-send and
// completion on the virtual clock, counted in the CPU of every thread.
#include <sched.h>
#include <sys/resource.h>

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

// The user priority an outbound list left the classify with.
UINT32 priority_of(const NET_BUFFER_LIST* nbl) {
    return (UINT32)((ULONG_PTR)nbl->NetBufferListInfo[Ieee8021QNetBufferListInfo] & 0x7u);
}

// N tx filters, one of which (priority 4) matches the packet; the others each name a port of their own.
void load_tagging(int n) {
    load();
    for (int i = 1; i < n; ++i) {
        TRAFFIC_RULE r = port_rule(2 + 2 * (i % 3), (UINT16)(1000 + i));
        UINT64 id;
        check(tx_filter_add(&r, &id, 0) == STATUS_SUCCESS, "tx filter add");
    }
    TRAFFIC_RULE match = port_rule(4, 443);
    UINT64 id;
    check(tx_filter_add(&match, &id, 0) == STATUS_SUCCESS, "tx filter add");
}

// The classify alone: one list, made before the timed loop, its tag cleared before each packet.
void BM_OutboundTaggedClassify(benchmark::State& state) {
    load_tagging((int)state.range(0));
    fwp::ClassifyValues v = outbound(443);
    NET_BUFFER_LIST* nbl = fwp::nbl_create(120);
    bool tagged = true;
    for (auto _ : state) {
        nbl->NetBufferListInfo[Ieee8021QNetBufferListInfo] = nullptr;
        fwp::Verdict verdict = fwp::classify(v, nbl);
        benchmark::DoNotOptimize(verdict);
        tagged &= priority_of(nbl) == 4;
    }
    fwp::nbl_release(nbl);
    if (!tagged) state.SkipWithError("a packet left without priority 4");
    state.SetItemsProcessed(state.iterations());
    unload();
}
BENCHMARK(BM_OutboundTaggedClassify)->Arg(1)->Arg(10240);

// End to end: the list made, classified and released per packet, as the stack would.
void BM_OutboundTagged(benchmark::State& state) {
    load_tagging((int)state.range(0));
    fwp::ClassifyValues v = outbound(443);
    bool tagged = true;
    for (auto _ : state) {
        NET_BUFFER_LIST* nbl = fwp::nbl_create(120);
        fwp::Verdict verdict = fwp::classify(v, nbl);
        benchmark::DoNotOptimize(verdict);
        tagged &= priority_of(nbl) == 4;
        fwp::nbl_release(nbl);
    }
    if (!tagged) state.SkipWithError("a packet left without priority 4");
    state.SetItemsProcessed(state.iterations());
    unload();
}
BENCHMARK(BM_OutboundTagged)->Arg(1)->Arg(10240);

// CPU time of the whole process (every thread: the benchmark's and the driver's worker), in ns, and
// its context switches.
struct ProcessUsage {
    double cpu_ns;
    double switches;
};
ProcessUsage process_usage() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ns = [](const timeval& t) { return (double)t.tv_sec * 1e9 + (double)t.tv_usec * 1e3; };
    return {ns(ru.ru_utime) + ns(ru.ru_stime), (double)(ru.ru_nvcsw + ru.ru_nivcsw)};
}

// Every thread of the process on the CPU the benchmark runs on now: the hand-offs to the worker
// then cost what they cost on one core, not what a second idle core makes them look like.
void pin_to_this_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpu = sched_getcpu();
    CPU_SET(cpu < 0 ? 0 : cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

// Per iteration: 20 packets held by the classify, then one worker cycle (after an idle spell long
// enough for a quota of 20) that re-sends all of them, and their completions. cpu_ns_per_packet is
// the CPU of every thread of the process per held packet, hold + re-send + completion.
void BM_HeldPacket(benchmark::State& state) {
    pin_to_this_cpu();
    load();
    TRAFFIC_RULE rx = port_rule(0, 1, RULE_VALID);
    UINT64 id;
    check(rx_filter_add(&rx, &id) == STATUS_SUCCESS, "rx filter add");
    TRAFFIC_RULE lowq = port_rule(0, 443);
    check(tx_filter_add(&lowq, &id, 1) == STATUS_SUCCESS, "lowq filter add");
    const LONGLONG interval = Tervane_flt.shaping.lowq_tx_interval;

    fwp::ClassifyValues v = outbound(443);
    bool held = true;
    ProcessUsage start = process_usage();
    for (auto _ : state) {
        pt::Advance(LOWQ_MAX_PER_CYCLE * interval);
        for (int i = 0; i < LOWQ_MAX_PER_CYCLE; ++i) {
            NET_BUFFER_LIST* nbl = fwp::nbl_create(120);
            fwp::Verdict verdict = fwp::classify(v, nbl);
            held &= verdict.absorbed;
            fwp::nbl_release(nbl);
        }
        pt::Advance(interval);
    }
    ProcessUsage end = process_usage();
    check(fwp::nbl_counts().stack_lists == 0, "packets left in the low queue");
    if (!held) state.SkipWithError("a packet was not held");
    double packets = (double)state.iterations() * LOWQ_MAX_PER_CYCLE;
    state.SetItemsProcessed((int64_t)packets);
    state.counters["cpu_ns_per_packet"] = (end.cpu_ns - start.cpu_ns) / packets;
    state.counters["switches_per_packet"] = (end.switches - start.switches) / packets;
    unload();
}
BENCHMARK(BM_HeldPacket);

}  // namespace

BENCHMARK_MAIN();
