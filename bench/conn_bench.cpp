// The real host's connections through the tracked connection table, with the driver loaded and a
// controller reading every flow record, in a network namespace of the benchmark's own (root only;
// without root each benchmark reports an error and does nothing).
//
// Traffic is real TCP on a veth interface's address (not loopback, so the driver reports it); the
// table gets each packet's tuple as the queue reader would hand it over, so these figures are the
// connection side of the packet path, not the kernel queue's.
//
// BM_FirstPacket: one new connection's first packet (socket owner lookup, flow creation, ALE
//   connect and flow-established classifies) with 10,000 connections open, whose 10,000 sockets a
//   child process holds. median_us / p99_us over the iterations.
// BM_LaterPacket: a packet of one of those 10,000 connections. median_ns / p99_ns.
// BM_ConnectionsPerSecond: whole short connections (connect, accept, SYN, FINs, close) one after
//   another while the controller reads every add and delete record; items_per_second is connections
//   per second of wall time; the counters check that every start had its end.
// BM_MemoryPerConnection: heap per tracked connection beyond what the engine and the driver keep
//   for the same flow (both measured with mallinfo2 over 10,000 connections, without the driver,
//   whose records come and go at the reader's pace; flow_bench gives the driver's pool per flow).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "driver/init.h"
#include "linux/tracked_connections.h"
#include "platform/host.h"
#include "platform/testing.h"
#include "platform/user.h"
#include "testsupport/test_netns.h"
#include "testsupport/test_sockets.h"

namespace {

namespace pt = platform::testing;
namespace pu = platform::user;
namespace fwp = platform::fwp;
namespace mt = mirlts::testing;
using mirlts::linuxhost::PacketTuple;
using mirlts::linuxhost::TrackedConnections;
using mirlts::linuxhost::TrackedOptions;
using Clock = std::chrono::steady_clock;

constexpr const char* kAddress = "10.200.0.1";
constexpr std::array<uint8_t, 16> kAddressBytes = {10, 200, 0, 1};
constexpr int kOpenConnections = 10000;

PacketTuple tcp_tuple(uint16_t local_port, uint16_t remote_port, bool outbound, uint8_t flags) {
    PacketTuple t;
    t.protocol = 6;
    t.local = kAddressBytes;
    t.remote = kAddressBytes;
    t.local_port = local_port;
    t.remote_port = remote_port;
    t.direction = mirlts::net::direction_of(outbound);
    t.tcp_flags = flags;
    return t;
}

// The namespace, the driver with a controller draining flow records, and the table.
struct World {
    mt::TestNetns ns;
    std::string error;
    bool loaded = false;
    HANDLE controller = nullptr;
    std::thread reader;
    std::atomic<uint64_t> adds{0}, dels{0};
    std::unique_ptr<TrackedConnections> table;
    pid_t holder = -1;  // the child holding the open connections' sockets
    int holder_done = -1;

    explicit World(bool with_driver = true) {
        if ((error = ns.enter()).empty() &&
            !mt::run_cmd(std::string("ip link add d0 type veth peer name d1 && ip addr add ") + kAddress +
                         "/24 dev d0 && ip link set d0 up && ip link set d1 up"))
            error = "cannot set up the interface";
        if (!error.empty()) return;
        pt::Reset();
        pt::UseRealClock();
        if (!with_driver) return;
        loaded = pt::LoadDriver(DriverEntry) == STATUS_SUCCESS;
        if (!loaded || pu::OpenDevice("\\\\.\\MirlTS", true, &controller) != STATUS_SUCCESS) {
            error = "the driver did not load";
            return;
        }
        pt::WaitIdle();
        reader = std::thread([this] {
            void* buffer = pu::Alloc(FLOW_READ_MIN_LENGTH);
            for (;;) {
                pu::IoResult r = pu::Read(controller, buffer, FLOW_READ_MIN_LENGTH);
                if (r.status != STATUS_SUCCESS) break;
                UINT32 count = 0;
                pu::ReadMemory(buffer, &count, sizeof count);
                for (UINT32 i = 0; i < count; ++i) {
                    UINT32 kind = 0;
                    pu::ReadMemory((char*)buffer + FLOW_READ_COUNT_SIZE + i * sizeof(FLOW_RECORD), &kind, sizeof kind);
                    (kind == FLOW_RECORD_ADD ? adds : dels).fetch_add(1);
                }
            }
            pu::Free(buffer);
        });
    }

    // kOpenConnections connections (both ends in a child process) that exist when the table starts.
    bool open_many() {
        int ready[2], done[2];
        if (pipe(ready) != 0 || pipe(done) != 0) return false;
        holder = fork();
        if (holder == 0) {
            close(ready[0]);
            close(done[1]);
            rlimit r{20000, 20000};
            setrlimit(RLIMIT_NOFILE, &r);
            int l = mt::tcp_listener_on(kAddress);
            uint16_t port = mt::local_port(l);
            char ok = 1;
            for (int i = 0; i < kOpenConnections / 2 && ok; ++i)
                ok = mt::tcp_connect_on(kAddress, port) >= 0 && mt::tcp_accept(l) >= 0;
            (void)!write(ready[1], &ok, 1);
            (void)!read(done[0], &ok, 1);
            _exit(0);
        }
        char ok = 0;
        (void)!read(ready[0], &ok, 1);
        holder_done = done[1];
        close(ready[0]);
        close(ready[1]);
        close(done[0]);
        return ok == 1;
    }

    bool start_table() {
        TrackedOptions o;
        o.interfaces = {"d0"};
        table = std::make_unique<TrackedConnections>(o);
        error = table->start();
        if (!error.empty()) table.reset();
        return error.empty();
    }

    ~World() {
        if (table) table->stop();
        if (controller) pu::CloseHandle(controller);
        if (reader.joinable()) reader.join();
        if (loaded) pt::UnloadDriver();
        if (holder > 0) {
            close(holder_done);
            waitpid(holder, nullptr, 0);
        }
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

// The world set up and the table started, after the open connections when `open_many`.
bool ready(benchmark::State& state, World& w, bool open_many) {
    if (w.error.empty() && open_many && !w.open_many()) w.error = "could not open the connections";
    if (w.error.empty()) w.start_table();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return false;
    }
    return true;
}

void BM_FirstPacket(benchmark::State& state) {
    World w;
    if (!ready(state, w, true)) return;
    state.counters["existing"] = (double)w.table->counters().existing;
    int listener = mt::tcp_listener_on(kAddress);
    uint16_t lport = mt::local_port(listener);
    std::vector<double> us;
    for (auto _ : state) {
        int c = mt::tcp_connect_on(kAddress, lport);
        int s = mt::tcp_accept(listener);
        uint16_t cport = mt::local_port(c);
        auto t0 = Clock::now();
        auto p = w.table->packet(tcp_tuple(cport, lport, true, mirlts::linuxhost::kTcpSyn));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(p);
        double d = std::chrono::duration<double, std::micro>(t1 - t0).count();
        us.push_back(d);
        state.SetIterationTime(d / 1e6);
        w.table->packet(tcp_tuple(cport, lport, true, mirlts::linuxhost::kTcpFin | mirlts::linuxhost::kTcpAck));
        w.table->packet(tcp_tuple(cport, lport, false, mirlts::linuxhost::kTcpFin | mirlts::linuxhost::kTcpAck));
        close(c);
        close(s);
    }
    state.counters["median_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
    state.counters["owner_cache"] = (double)w.table->owner_cache_size();
    close(listener);
}
BENCHMARK(BM_FirstPacket)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_LaterPacket(benchmark::State& state) {
    World w;
    if (!ready(state, w, true)) return;
    auto list = w.table->list();
    if (list.empty()) {
        state.SkipWithError("no connections");
        return;
    }
    std::vector<PacketTuple> tuples;
    for (const auto& c : list)
        tuples.push_back(tcp_tuple(c.local_port, c.remote_port, true, mirlts::linuxhost::kTcpAck));
    std::vector<double> ns;
    size_t i = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto p = w.table->packet(tuples[i++ % tuples.size()]);
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(p);
        double d = std::chrono::duration<double, std::nano>(t1 - t0).count();
        ns.push_back(d);
        state.SetIterationTime(d / 1e9);
    }
    state.counters["open"] = (double)list.size();
    state.counters["median_ns"] = percentile(ns, 0.5);
    state.counters["p99_ns"] = percentile(ns, 0.99);
}
BENCHMARK(BM_LaterPacket)->UseManualTime()->Iterations(200000)->Unit(benchmark::kNanosecond);

void BM_ConnectionsPerSecond(benchmark::State& state) {
    World w;
    if (!ready(state, w, false)) return;
    int listener = mt::tcp_listener_on(kAddress);
    uint16_t lport = mt::local_port(listener);
    const int n = (int)state.range(0);
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            int c = mt::tcp_connect_on(kAddress, lport);
            int s = mt::tcp_accept(listener);
            uint16_t cport = mt::local_port(c);
            w.table->packet(tcp_tuple(cport, lport, true, mirlts::linuxhost::kTcpSyn));
            w.table->packet(tcp_tuple(cport, lport, false, mirlts::linuxhost::kTcpSyn | mirlts::linuxhost::kTcpAck));
            w.table->packet(tcp_tuple(cport, lport, true, mirlts::linuxhost::kTcpFin | mirlts::linuxhost::kTcpAck));
            w.table->packet(tcp_tuple(cport, lport, false, mirlts::linuxhost::kTcpFin | mirlts::linuxhost::kTcpAck));
            w.table->packet(tcp_tuple(cport, lport, true, mirlts::linuxhost::kTcpAck));
            close(c);
            close(s);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
    // Every start has its end once the lingers are over and the reader caught up.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    auto started = w.table->counters().started;
    while (Clock::now() < deadline && (w.dels.load() < started || w.table->tracked() != 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state.counters["started"] = (double)started;
    state.counters["add_records"] = (double)w.adds.load();
    state.counters["del_records"] = (double)w.dels.load();
    state.counters["left_open"] = (double)w.table->tracked();
    close(listener);
}
BENCHMARK(BM_ConnectionsPerSecond)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MemoryPerConnection(benchmark::State& state) {
    // Without the driver: its records would come and go with the reader's pace.
    World w(false);
    if (!ready(state, w, false)) return;
    const int n = (int)state.range(0);
    // Tuples without a socket: the owner lookup answers quickly and the table keeps them.
    auto tuple = [](int i, int base) {
        PacketTuple t;
        t.protocol = 17;
        t.local = kAddressBytes;
        t.remote = {10, 201, (uint8_t)(i >> 8), (uint8_t)i};
        t.local_port = (uint16_t)(base + i % 20000);
        t.remote_port = 53;
        return t;
    };
    for (auto _ : state) {
        // The engine's share: the same flows made without the table.
        size_t before = mallinfo2().uordblks;
        std::vector<UINT64> handles;
        handles.reserve((size_t)n);
        size_t reserved = mallinfo2().uordblks;
        for (int i = 0; i < n; ++i) {
            PacketTuple t = tuple(i, 10000);
            fwp::Tuple e;
            e.protocol = 17;
            e.local = t.local;
            e.remote = t.remote;
            e.local_port = t.local_port;
            e.remote_port = t.remote_port;
            auto auth = fwp::make_values(FWPS_LAYER_ALE_AUTH_CONNECT_V4, e);
            handles.push_back(fwp::flow_create(auth));
            fwp::classify(auth, nullptr);
            auto est = fwp::make_values(FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, e);
            est.meta = auth.meta;
            fwp::classify(est, nullptr);
        }
        size_t engine = mallinfo2().uordblks - reserved;
        for (UINT64 h : handles) fwp::flow_delete(h);
        handles = {};
        (void)before;

        size_t table_before = mallinfo2().uordblks;
        for (int i = 0; i < n; ++i) w.table->packet(tuple(i, 40000));
        size_t with_table = mallinfo2().uordblks - table_before;
        state.counters["engine_bytes_per_conn"] = (double)engine / n;
        state.counters["backend_bytes_per_conn"] = ((double)with_table - (double)engine) / n;
        state.counters["tracked"] = (double)w.table->tracked();
    }
}
BENCHMARK(BM_MemoryPerConnection)->Arg(kOpenConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
