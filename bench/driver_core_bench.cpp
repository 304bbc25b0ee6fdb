// Costs of the driver core: the throttle check every metered packet pays, the list operations
// behind every queue and pool, a control request round trip, and a whole load and unload.
#include <benchmark/benchmark.h>

#include <platform/testing.h>
#include <platform/user.h>

#include "driver/d2list.h"
#include "driver/init.h"
#include "driver/tx_lowq_filter.h"

namespace pt = platform::testing;
namespace pu = platform::user;

namespace {

void Configure() {
    SHAPING_STATE& s = Tervane_flt.shaping;
    s.step = 5;
    s.threshold_sample = 10000000;
    s.threshold_max = 1000;
    s.lowq_tx_interval = 640000;
    s.window_start = 0;
}

// A window still open: one subtraction and one comparison per metered packet.
void BM_ThrottleCheckOpenWindow(benchmark::State& state) {
    pt::Reset();
    Configure();
    UINT64 now = 1;
    for (auto _ : state) {
        throttle_check_window(now);
        now = (now + 1) % 10000000;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ThrottleCheckOpenWindow);

// A window end: the judgement, the step and both debugger lines.
void BM_ThrottleWindowEnd(benchmark::State& state) {
    pt::Reset();
    Configure();
    UINT64 now = 0;
    size_t n = 0;
    for (auto _ : state) {
        now += 10000000;
        Tervane_flt.shaping.highq_curr = (n++ & 1) ? 5000 : 0;
        throttle_check_window(now);
        if ((n & 0xFFFF) == 0) {
            state.PauseTiming();
            pt::Reset();  // keep the captured debugger log from growing without bound
            Configure();
            now = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_ThrottleWindowEnd);

struct Item {
    d2list_entry link;
};

// Taking a slot from the head of a free list and giving it back at the tail.
void BM_D2listTakeAndReturn(benchmark::State& state) {
    static Item items[10240];
    d2list list;
    d2list_init(&list);
    for (auto& item : items) d2list_append(&list, &item.link);
    for (auto _ : state) {
        d2list_entry* e = d2list_first(&list);
        d2list_remove_head(&list);
        d2list_append(&list, e);
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_D2listTakeAndReturn);

// DriverEntry to unload: device, 2 x 10240 slots in address order, engine session and callouts,
// filters, injection handle and the worker thread, then all of it released.
void BM_LoadUnload(benchmark::State& state) {
    for (auto _ : state) {
        pt::Reset();
        pt::UseVirtualClock();
        if (pt::LoadDriver(DriverEntry) != STATUS_SUCCESS) state.SkipWithError("load failed");
        pt::UnloadDriver();
    }
}
BENCHMARK(BM_LoadUnload)->Unit(benchmark::kMicrosecond);

// One GEN_TERVANE_RX_GET_CFG from the user-mode side: probe, copy, completion.
void BM_RxGetCfgRequest(benchmark::State& state) {
    pt::Reset();
    pt::UseVirtualClock();
    pt::LoadDriver(DriverEntry);
    HANDLE h = nullptr;
    pu::OpenDevice("\\\\.\\MirlTS", true, &h);
    void* out = pu::Alloc(24);
    for (auto _ : state) {
        pu::IoResult r = pu::DeviceIoControl(h, GEN_TERVANE_RX_GET_CFG, nullptr, 0, out, 24);
        benchmark::DoNotOptimize(r);
    }
    pu::Free(out);
    pu::CloseHandle(h);
    pt::UnloadDriver();
}
BENCHMARK(BM_RxGetCfgRequest)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
