// New connections of a process holding 10,000 sockets (needs root).
//
// BM_FirstPacketOfBusyOwner: the connection table alone, in ns a of a fresh pair with the driver
// loaded; this process opens 10,000 UDP sockets there before the table starts, then makes TCP
// connections to a server in ns b and hands the table each one's SYN as the queue reader would:
// the first packet's work (socket owner lookup, flow creation, ALE classifies). p50_ns / p99_ns
// over 3,000 connections (200 for the /proc scan, at milliseconds each).
//
// BM_OwnersOfTenThousandSockets: the whole real-host path: the backend in ns a of a fresh pair with the tracked connection table and the driver
// loaded; this process opens 10,000 UDP sockets in ns a before the backend starts, then connects
// to a server in ns b at 500 connections per second for 6 s, each connect non-blocking on its
// schedule. A connect's time is its SYN's way through the queue (the connection's first packet,
// where its owner is looked up) plus the SYN-ACK's: connect_p99_ns bounds the first packet's p99
// from above. completed_pct: handshakes done within 3 s of their connect. Arg 1 finds owners
// through the kernel program, arg 0 through /proc alone; arg 2 has no backend, for what the machine
// itself gives.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/wire_ring.h"
#include "linux/linux_host.h"
#include "linux/tracked_connections.h"
#include "platform/testing.h"
#include "testsupport/netns_harness.h"
// After the platform's headers, whose address family values the host's own would contradict.
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/resource.h>

extern "C" DRIVER_INITIALIZE DriverEntry;

namespace {

namespace pt = platform::testing;
using namespace linux_test;
using namespace mirlts::linuxhost;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 9200;
constexpr int kHeld = 10000;
constexpr int kRate = 500;
constexpr auto kRun = 6s;
constexpr auto kGiveUp = 3s;
enum : int64_t { kScan, kProgram, kNoBackend };  // how owners are found; no backend: the machine alone

double percentile(std::vector<int64_t> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return (double)v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))];
}

struct Outcome {
    std::vector<int64_t> ns;  // of each completed handshake
    int attempted = 0;
};

// Connects on schedule and waits for each handshake with epoll, so that a slow one never delays
// the next one's start.
Outcome connect_storm(const char* addr) {
    socklen_t len;
    auto ss = sockaddr_of(addr, kPort, &len);
    Outcome out;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::unordered_map<int, Clock::time_point> started;
    auto t0 = Clock::now();
    auto end = t0 + kRun;
    const auto gap = std::chrono::nanoseconds(1000000000 / kRate);
    auto next = t0;
    epoll_event evs[64];
    while (Clock::now() < end + kGiveUp && (Clock::now() < end || !started.empty())) {
        auto now = Clock::now();
        while (next <= now && next < end) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ++out.attempted;
            if (connect(fd, (sockaddr*)&ss, len) != 0 && errno != EINPROGRESS) {
                close(fd);
            } else {
                epoll_event ev{};
                ev.events = EPOLLOUT;
                ev.data.fd = fd;
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                started[fd] = Clock::now();
            }
            next += gap;
        }
        int n = epoll_wait(ep, evs, 64, 1);
        auto at = Clock::now();
        // Removed from the epoll set before each close: a descriptor a forked helper still holds
        // for a moment would otherwise stay in the set under a number since reused.
        auto done = [&](int fd) {
            epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
        };
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            auto it = started.find(fd);
            if (it == started.end()) continue;
            int err = 0;
            socklen_t el = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
            if (err == 0)
                out.ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(at - it->second).count());
            started.erase(it);
            done(fd);
        }
        for (auto it = started.begin(); it != started.end();) {
            if (at - it->second > kGiveUp) {
                done(it->first);
                it = started.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [fd, _] : started) close(fd);
    close(ep);
    return out;
}

bool raise_descriptor_limit(benchmark::State& state) {
    rlimit lim = {kHeld + 4096, kHeld + 4096};
    if (setrlimit(RLIMIT_NOFILE, &lim) == 0) return true;
    state.SkipWithError("cannot raise the descriptor limit");
    return false;
}

void BM_FirstPacketOfBusyOwner(benchmark::State& state) {
    if (!missing_prerequisite().empty()) {
        state.SkipWithError(missing_prerequisite().c_str());
        return;
    }
    if (!raise_descriptor_limit(state)) return;
    pt::Reset();
    pt::UseRealClock();
    if (pt::LoadDriver(DriverEntry) != 0) {
        state.SkipWithError("driver load failed");
        return;
    }
    NetnsPair pair;
    socklen_t len;
    Fd listener;
    {
        InNetns in(pair.b());
        auto ss = sockaddr_of(pair.b_v4, kPort, &len);
        listener = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        bind(listener.get(), (sockaddr*)&ss, len);
        listen(listener.get(), 4096);
    }
    InNetns in(pair.a());
    std::vector<Fd> held;
    for (int i = 0; i < kHeld; ++i) held.push_back(udp_socket(pair.a_v4, 0));
    TrackedOptions options;
    options.owner_program = state.range(0) == kProgram;
    TrackedConnections table(options);
    std::string error = table.start();
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        pt::UnloadDriver();
        return;
    }
    std::array<uint8_t, 16> a{}, b{};
    inet_pton(AF_INET, pair.a_v4, a.data());
    inet_pton(AF_INET, pair.b_v4, b.data());
    auto tuple = [&](uint16_t local_port, bool outbound, uint8_t flags) {
        PacketTuple t;
        t.protocol = mirlts::net::kProtoTcp;
        t.local = a;
        t.remote = b;
        t.local_port = local_port;
        t.remote_port = kPort;
        t.direction = mirlts::net::direction_of(outbound);
        t.tcp_flags = flags;
        return t;
    };
    auto ss = sockaddr_of(pair.b_v4, kPort, &len);
    std::vector<int64_t> ns;
    for (auto _ : state) {
        Fd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connect(c.get(), (sockaddr*)&ss, len) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        Fd s(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        sockaddr_in mine{};
        socklen_t ml = sizeof mine;
        getsockname(c.get(), (sockaddr*)&mine, &ml);
        uint16_t port = ntohs(mine.sin_port);
        auto t0 = Clock::now();
        auto p = table.packet(tuple(port, true, kTcpSyn));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(p);
        ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        table.packet(tuple(port, true, kTcpFin | kTcpAck));
        table.packet(tuple(port, false, kTcpFin | kTcpAck));
    }
    state.counters["p50_ns"] = percentile(ns, 0.50);
    state.counters["p99_ns"] = percentile(ns, 0.99);
    table.stop();
    pt::UnloadDriver();
}
BENCHMARK(BM_FirstPacketOfBusyOwner)->Arg(kProgram)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);
// Milliseconds each: fewer.
BENCHMARK(BM_FirstPacketOfBusyOwner)->Arg(kScan)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_OwnersOfTenThousandSockets(benchmark::State& state) {
    if (!missing_prerequisite().empty()) {
        state.SkipWithError(missing_prerequisite().c_str());
        return;
    }
    if (!raise_descriptor_limit(state)) return;
    pt::Reset();
    pt::UseRealClock();
    NetnsPair pair;
    std::vector<Fd> held;
    TrackedConnections* table = nullptr;
    mirlts::net::WireRing wire_log;  // as the server keeps one
    std::unique_ptr<LinuxHost> host;
    std::string error;
    {
        InNetns in(pair.a());
        for (int i = 0; i < kHeld; ++i) held.push_back(udp_socket(pair.a_v4, 0));
        if (state.range(0) != kNoBackend) {
            TrackedOptions options;
            options.owner_program = state.range(0) == kProgram;
            auto t = std::make_unique<TrackedConnections>(options);
            table = t.get();
            LinuxHostOptions o;
            o.wire = &wire_log;
            host = LinuxHost::start(o, std::move(t), error);
        }
    }
    if (state.range(0) != kNoBackend && (!host || pt::LoadDriver(DriverEntry) != 0)) {
        state.SkipWithError(host ? "driver load failed" : error.c_str());
        return;
    }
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
    std::atomic<bool> accepting{true};
    std::thread acceptor([&] {
        while (accepting) {
            pollfd p{listener.get(), POLLIN, 0};
            if (poll(&p, 1, 50) == 1) Fd s(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        }
    });
    Outcome o;
    for (auto _ : state) {
        InNetns in(pair.a());
        auto t0 = Clock::now();
        o = connect_storm(pair.b_v4);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    accepting = false;
    acceptor.join();
    state.counters["connect_p50_ns"] = percentile(o.ns, 0.50);
    state.counters["connect_p99_ns"] = percentile(o.ns, 0.99);
    state.counters["completed_pct"] = o.attempted ? 100.0 * (double)o.ns.size() / o.attempted : 0;
    state.counters["attempted"] = o.attempted;
    if (!host) return;
    state.counters["table_started"] = (double)table->counters().started;
    pt::UnloadDriver();
    host->stop();
}
BENCHMARK(BM_OwnersOfTenThousandSockets)
    ->Arg(kProgram)
    ->Arg(kScan)
    ->Arg(kNoBackend)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
