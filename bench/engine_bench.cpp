// Cost of one inbound transport classify as the number of exact-match filters at the layer grows.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/fwp.h"
#include "platform/host.h"
#include "platform/testing.h"

namespace {

// Builds a filter engine with one sublayer, one callout that does nothing and n port filters, then
// times classifying the same packet against it again and again. The classify function has an empty
// body, so the figure holds the cost of finding and calling filters, not work done in a callout.
// The engine handle passes from the builder to the benchmark, which closes it after the loop.
void nothing(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*, const FWPS_FILTER0*, UINT64,
             FWPS_CLASSIFY_OUT0*) {}
NTSTATUS accept(FWPS_CALLOUT_NOTIFY_TYPE, const GUID*, const FWPS_FILTER0*) { return STATUS_SUCCESS; }

constexpr GUID kSublayer = {0xbe7c0001, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kCallout = {0xbe7c0002, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};

// N filters on distinct remote ports (weight 16, inspection) and one without conditions.
HANDLE build_engine(int n) {
    platform::testing::Reset();
    static int device = 0;
    HANDLE engine = nullptr;
    FWPM_SESSION0 session{};
    // Objects added through a dynamic session go away when it closes, so no filter is deleted one
    // by one.
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
    FWPM_SUBLAYER0 sl{};
    sl.subLayerKey = kSublayer;
    FwpmSubLayerAdd0(engine, &sl, nullptr);
    FWPS_CALLOUT0 c{};
    c.calloutKey = kCallout;
    c.classifyFn = nothing;
    c.notifyFn = accept;
    FwpsCalloutRegister0(&device, &c, nullptr);
    FWPM_CALLOUT0 m{};
    m.calloutKey = kCallout;
    m.applicableLayer = FWPM_LAYER_INBOUND_TRANSPORT_V4;
    FwpmCalloutAdd0(engine, &m, nullptr, nullptr);

    UINT64 weight = 16;
    FWPM_FILTER0 f{};
    f.layerKey = FWPM_LAYER_INBOUND_TRANSPORT_V4;
    f.subLayerKey = kSublayer;
    f.weight.type = FWP_UINT64;
    // The filter holds a pointer to the weight, which must therefore stay in scope until the last
    // add.
    f.weight.uint64 = &weight;
    f.action.type = FWP_ACTION_CALLOUT_INSPECTION;
    f.action.calloutKey = kCallout;
    FWPM_FILTER_CONDITION0 port{};
    port.fieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
    port.matchType = FWP_MATCH_EQUAL;
    port.conditionValue.type = FWP_UINT16;
    f.numFilterConditions = 1;
    f.filterCondition = &port;
    for (int i = 0; i < n; ++i) {
        // The filter points at this condition, so changing the value here is enough to make the
        // next filter. Ports run from 1000 up to 11239 for n = 10240; past n = 64536 the cast
        // would wrap.
        port.conditionValue.uint16 = (UINT16)(1000 + i);
        FwpmFilterAdd0(engine, &f, nullptr, nullptr);
    }
    f.numFilterConditions = 0;
    f.filterCondition = nullptr;
    FwpmFilterAdd0(engine, &f, nullptr, nullptr);
    return engine;
}

void BM_ClassifyInbound(benchmark::State& state) {
    int n = (int)state.range(0);
    HANDLE engine = build_engine(n);
    platform::fwp::Tuple t;
    t.local = {10, 0, 0, 2};
    t.remote = {10, 0, 0, 1};
    t.local_port = 80;
    // The middle filter's port, so an exact match exists at each size: 1000 for n = 1, 6120 for n
    // = 10240.
    t.remote_port = (UINT16)(1000 + n / 2);
    auto values = platform::fwp::make_values(FWPS_LAYER_INBOUND_TRANSPORT_V4, t);
    NET_BUFFER_LIST* nbl = platform::fwp::nbl_create(1500);
    for (auto _ : state) {
        auto v = platform::fwp::classify(values, nbl);
        benchmark::DoNotOptimize(v);
    }
    platform::fwp::nbl_release(nbl);
    FwpmEngineClose0(engine);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyInbound)->Arg(1)->Arg(10240);

}  // namespace

BENCHMARK_MAIN();
