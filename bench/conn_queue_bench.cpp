// Short TCP connections through the whole real-host path (needs root): the backend in ns a of a
// fresh pair with the tracked connection table, the driver loaded, the controller reading every
// flow record on a thread of its own; connections from ns a to a server in ns b, one after
// another. items_per_second is connections per second of wall time; the counters say how many
// starts and ends the controller read, and how many connections the table still held at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "backend/wire_ring.h"
#include "controller/controller.h"
#include "linux/linux_host.h"
#include "linux/tracked_connections.h"
#include "platform/testing.h"
#include "testsupport/netns_harness.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

namespace {

namespace pt = platform::testing;
using namespace linux_test;
using namespace mirlts::linuxhost;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 9100;

void BM_ConnectionsThroughTheQueue(benchmark::State& state) {
    if (!missing_prerequisite().empty()) {
        state.SkipWithError(missing_prerequisite().c_str());
        return;
    }
    pt::Reset();
    pt::UseRealClock();
    NetnsPair pair;
    TrackedConnections* table = nullptr;
    mirlts::net::WireRing wire_log;  // as the server keeps one
    std::unique_ptr<LinuxHost> host;
    std::string error;
    {
        InNetns in(pair.a());
        auto t = std::make_unique<TrackedConnections>();
        table = t.get();
        LinuxHostOptions o;
        o.wire = &wire_log;
        host = LinuxHost::start(o, std::move(t), error);
    }
    if (!host || pt::LoadDriver(DriverEntry) != 0) {
        state.SkipWithError(host ? "driver load failed" : error.c_str());
        return;
    }
    std::optional<mirlts::ctl::Controller> ctl;
    ctl.emplace(mirlts::ctl::make_local_transport());
    std::atomic<uint64_t> starts{0}, ends{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        mirlts::ctl::FlowReader r(*ctl);
        while (!stop) {
            try {
                for (const auto& e : r.wait(50ms)) (e.start ? starts : ends).fetch_add(1);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "flow read: %s\n", e.what());
                return;
            }
        }
    });

    socklen_t len;
    Fd listener;
    {
        InNetns in(pair.b());
        auto ss = sockaddr_of(pair.b_v4, kPort, &len);
        listener = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bind(listener.get(), (sockaddr*)&ss, len);
        listen(listener.get(), 4096);
    }
    const int n = (int)state.range(0);
    std::atomic<bool> accepting{true};
    std::thread acceptor([&] {
        while (accepting) {
            pollfd p{listener.get(), POLLIN, 0};
            if (poll(&p, 1, 50) == 1) Fd s(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        }
    });
    int failed = 0;
    for (auto _ : state) {
        InNetns in(pair.a());
        auto ss = sockaddr_of(pair.b_v4, kPort, &len);
        for (int i = 0; i < n; ++i) {
            Fd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (connect(c.get(), (sockaddr*)&ss, len) != 0) ++failed;
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    uint64_t want = (uint64_t)state.iterations() * (uint64_t)n;
    while (std::chrono::steady_clock::now() < deadline && (ends.load() < want || table->tracked() != 0))
        std::this_thread::sleep_for(10ms);
    accepting = false;
    acceptor.join();
    state.counters["failed_connects"] = failed;
    state.counters["starts"] = (double)starts.load();
    state.counters["ends"] = (double)ends.load();
    state.counters["left_open"] = (double)table->tracked();
    state.counters["table_started"] = (double)table->counters().started;
    state.counters["table_ended"] = (double)table->counters().ended;
    state.counters["owner_cache"] = (double)table->owner_cache_size();
    // The reader's wait returns within 50 ms; the controller it reads through goes only after it.
    stop = true;
    reader.join();
    ctl.reset();
    pt::UnloadDriver();
    host->stop();
}
BENCHMARK(BM_ConnectionsThroughTheQueue)->Arg(2000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
