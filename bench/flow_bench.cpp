// Flow events through the controller's read: N flows open (add records), then end (delete records).
//
// BM_FlowEvents times only the reads: items_per_second is flow records per second through the read
// path. BM_FlowEventsCycle times the whole cycle, the flows' classifies and ends included.
// pool_bytes_per_flow is the driver's pool per live flow context.
#include <benchmark/benchmark.h>

#include <vector>

#include <platform/testing.h>
#include <platform/user.h>
#include "platform/host.h"

#include "driver/init.h"

namespace {

namespace pt = platform::testing;
namespace pu = platform::user;
namespace fwp = platform::fwp;

// Drives many flows through the loaded driver and drains the records they cause through one open
// device handle. The connect and established values are built once, before timing, and reused by
// each iteration. An iteration opens all flows, reads one add record per flow, deletes the flows
// and reads as many delete records. The reads count records without looking at their kind, so the
// adds must be drained before the deletes begin. A null controller after construction tells the
// caller that setup failed.
constexpr ULONG kReadLength = FLOW_READ_MIN_LENGTH;

struct World {
    HANDLE controller = nullptr;
    void* buffer = nullptr;
    std::vector<fwp::ClassifyValues> connects;
    std::vector<fwp::ClassifyValues> established;

    explicit World(int flows) {
        pt::Reset();
        pt::UseVirtualClock();
        if (pt::LoadDriver(DriverEntry) != STATUS_SUCCESS) return;
        pu::OpenDevice("\\\\.\\MirlTS", true, &controller);
        pt::WaitIdle();
        buffer = pu::Alloc(kReadLength);
        for (int i = 0; i < flows; ++i) {
            fwp::Tuple t;
            t.family = AF_INET;
            t.protocol = 6;
            t.local = {192, 168, (UINT8)(i >> 16), 10};
            t.remote = {10, 0, 0, 2};
            // Ports stay between 1024 and 61023. Flow 60000 would get flow 0's address and port
            // again, so tuples are distinct up to 60000 flows.
            t.local_port = (UINT16)(1024 + (i & 0xFFFF) % 60000);
            t.remote_port = 443;
            connects.push_back(fwp::make_values(FWPS_LAYER_ALE_AUTH_CONNECT_V4, t));
            connects.back().meta.processId = 4000 + (UINT64)i;
            // The process ID counts as present only when its bit is set in the metadata mask.
            connects.back().meta.currentMetadataValues |= FWPS_METADATA_FIELD_PROCESS_ID;
            established.push_back(fwp::make_values(FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, t));
        }
    }
    // Runs on the early returns of a failed run too, and closes the device handle before the
    // driver is unloaded.
    ~World() {
        if (buffer != nullptr) pu::Free(buffer);
        if (controller != nullptr) pu::CloseHandle(controller);
        pt::UnloadDriver();
    }

    std::vector<UINT64> OpenAll() {
        std::vector<UINT64> handles;
        handles.reserve(connects.size());
        for (size_t i = 0; i < connects.size(); ++i) {
            handles.push_back(fwp::flow_create(connects[i]));
            fwp::classify(connects[i], nullptr);
            // Copied after the flow is created and its connect classified, so both classifies of a
            // flow carry the same metadata.
            established[i].meta = connects[i].meta;
            fwp::classify(established[i], nullptr);
        }
        return handles;
    }

    // Reads until `records` records came; false if a read fails.
    bool ReadRecords(size_t records) {
        size_t got = 0;
        while (got < records) {
            pu::IoResult r = pu::Read(controller, buffer, kReadLength);
            UINT32 count = 0;
            pu::ReadMemory(buffer, &count, sizeof(count));
            // One read can return many records, with their number at the start of the buffer. An
            // empty batch counts as failure, since looping on it might never end.
            if (r.status != STATUS_SUCCESS || count == 0) return false;
            got += count;
        }
        return true;
    }
};

void RunFlowEvents(benchmark::State& state, bool time_reads_only) {
    const int flows = (int)state.range(0);
    World world(flows);
    if (world.controller == nullptr) {
        state.SkipWithError("the driver did not load");
        return;
    }
    // Taken once the driver is loaded but before a flow exists, so the driver's fixed allocations
    // drop out of the per-flow figure.
    size_t pool_before = pt::PoolOutstanding("mirl").bytes;
    size_t pool_live = pool_before;
    for (auto _ : state) {
        if (time_reads_only) state.PauseTiming();
        std::vector<UINT64> handles = world.OpenAll();
        // Sampled while all flows are open and before their add records are read; the last
        // iteration's value is the one reported.
        pool_live = pt::PoolOutstanding("mirl").bytes;
        if (time_reads_only) state.ResumeTiming();
        if (!world.ReadRecords(handles.size())) {
            state.SkipWithError("a read of add records failed");
            return;
        }
        if (time_reads_only) state.PauseTiming();
        for (UINT64 h : handles) fwp::flow_delete(h);
        if (time_reads_only) state.ResumeTiming();
        if (!world.ReadRecords(handles.size())) {
            state.SkipWithError("a read of delete records failed");
            return;
        }
    }
    // Each flow gives an add and a delete record, so 1000 flows make 2000 items per iteration.
    state.SetItemsProcessed(state.iterations() * 2 * (int64_t)flows);
    state.counters["pool_bytes_per_flow"] = (double)(pool_live - pool_before) / flows;
}

void BM_FlowEvents(benchmark::State& state) { RunFlowEvents(state, true); }
void BM_FlowEventsCycle(benchmark::State& state) { RunFlowEvents(state, false); }

BENCHMARK(BM_FlowEvents)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlowEventsCycle)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
