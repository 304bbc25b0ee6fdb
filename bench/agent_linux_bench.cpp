// The agent on the real host: mirlts-host --backend linux in namespace a of a pair of its own, the
// agent in this process, and a real process named "viewer" in a that opens 200 TCP connections a
// second to a server in namespace b. The server sends a byte every 250 us on each connection for
// its first 20 ms, so that the inbound packets show when the rx filter came into force. The latency
// is from a connection's first packet (its SYN, as the host's wire log times it) to its first
// inbound packet delivered with the filter's priority 7.
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>

#include <map>

#include "agent_bench_common.h"
#include "testsupport/netns_harness.h"

namespace {

using namespace agent_bench;
using linux_test::Fd;
using linux_test::InNetns;
using linux_test::NetnsPair;

constexpr uint16_t kPort = 7100;
constexpr auto kTick = std::chrono::microseconds(250);
constexpr auto kTalkFor = std::chrono::milliseconds(20);
constexpr auto kConnectEvery = std::chrono::microseconds(5000);  // 200 a second
constexpr auto kKeepFor = std::chrono::milliseconds(100);

// In b: accepts, and writes a byte every tick on each connection until it is kTalkFor old.
class Talker {
public:
    Talker(const NetnsPair& pair) {
        InNetns in(pair.b());
        socklen_t len = 0;
        sockaddr_storage a = linux_test::sockaddr_of(pair.b_v4, kPort, &len);
        listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        int one = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_.get(), 512) != 0)
            throw std::runtime_error("the talker cannot listen");
        thread_ = std::thread([this] { run(); });
    }
    ~Talker() {
        stop_ = true;
        thread_.join();
    }

private:
    struct Conn {
        Fd fd;
        Clock::time_point since;
    };
    void run() {
        std::vector<Conn> conns;
        char byte = 'x';
        while (!stop_) {
            for (int fd; (fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                conns.push_back({Fd(fd), Clock::now()});
            }
            auto now = Clock::now();
            std::erase_if(conns, [&](const Conn& c) { return now - c.since > kKeepFor; });
            for (const Conn& c : conns)
                if (now - c.since < kTalkFor) (void)!::send(c.fd.get(), &byte, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_until(now + kTick);
        }
    }
    Fd listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A child process in a named "viewer": `count` connections to b, one every kConnectEvery, each
// read from until its slot comes round again. Only system calls after the fork: the parent has threads.
pid_t start_viewer(const NetnsPair& pair, int count) {
    InNetns in(pair.a());
    socklen_t len = 0;
    sockaddr_storage to = linux_test::sockaddr_of(pair.b_v4, kPort, &len);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_NAME, "viewer");
    constexpr int kMax = 64;
    int fds[kMax];
    timespec opened[kMax];
    for (int& f : fds) f = -1;
    timespec next{};
    ::clock_gettime(CLOCK_MONOTONIC, &next);
    char buf[4096];
    for (int i = 0; i < count + kMax; ++i) {
        int slot = i % kMax;
        if (fds[slot] >= 0) ::close(fds[slot]);
        fds[slot] = -1;
        if (i < count) {
            fds[slot] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fds[slot], reinterpret_cast<sockaddr*>(&to), len);
            ::clock_gettime(CLOCK_MONOTONIC, &opened[slot]);
        }
        next.tv_nsec += std::chrono::nanoseconds(kConnectEvery).count();
        if (next.tv_nsec >= 1000000000) next.tv_sec += 1, next.tv_nsec -= 1000000000;
        // Reads what came meanwhile, so that the server's bytes are taken and acknowledged.
        for (timespec now{}; ::clock_gettime(CLOCK_MONOTONIC, &now),
                             (now.tv_sec < next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec < next.tv_nsec));) {
            for (int f : fds)
                if (f >= 0) (void)!::read(f, buf, sizeof buf);
            timespec nap{0, 200000};
            ::nanosleep(&nap, nullptr);
        }
    }
    ::_exit(0);
}

struct Seen {
    int64_t first = -1;  // system time (100 ns) of the connection's first packet
    int64_t in_force = -1;
};

// The wire log from `next` on, into each flow's first packet and first priority-7 delivery.
void take_wire(Host& host, uint64_t& next, std::map<uint64_t, Seen>& flows, uint64_t& lost) {
    Json wire = host.call({{"op", "wire"}, {"since", next}});
    next = wire["next"];
    lost += wire.value("dropped", uint64_t{0});
    for (const auto& p : wire["packets"]) {
        Seen& s = flows[p["flow"].get<uint64_t>()];
        int64_t t = p["time"];
        if (s.first < 0) s.first = p["dir"] == "out" ? t : INT64_MAX;  // a flow seen first mid-way is left out
        if (s.in_force < 0 && p["dir"] == "in" && p["priority"] == 7 && p.value("verdict", "") == "accept")
            s.in_force = t;
    }
}

void BM_AgentFlowStartToFilterRealHost(benchmark::State& state) {
    if (std::string why = linux_test::missing_prerequisite(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        NetnsPair pair;
        std::optional<Host> host;
        {
            InNetns in(pair.a());
            // As a user's host runs, fast path on: each connection's outbound passes the queue by,
            // its inbound is metered once the first rx filter exists.
            host.emplace(std::vector<std::string>{"--backend", "linux"}, 1500);
        }
        if (!host->up()) {
            state.SkipWithError("mirlts-host --backend linux did not come up");
            return;
        }
        Talker talker(pair);
        AgentThread a(*host, "app name=viewer rx\n");
        uint64_t wire_next = host->call({{"op", "wire"}, {"since", UINT64_MAX}})["next"];
        std::map<uint64_t, Seen> flows;
        uint64_t lost = 0;
        const int kFlows = static_cast<int>(state.range(0));
        double cpu0 = a.cpu_seconds();
        auto t0 = Clock::now();
        pid_t viewer = start_viewer(pair, kFlows);
        while (::waitpid(viewer, nullptr, WNOHANG) == 0) {
            take_wire(*host, wire_next, flows, lost);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        double cpu = a.cpu_seconds() - cpu0;
        take_wire(*host, wire_next, flows, lost);
        std::vector<double> latencies;
        size_t counted = 0;
        for (const auto& [flow, s] : flows) {
            if (s.first < 0 || s.first == INT64_MAX) continue;
            ++counted;
            if (s.in_force >= s.first) latencies.push_back(static_cast<double>(s.in_force - s.first) * 100.0);
        }
        state.SetIterationTime(wall);
        state.counters["p50_ns"] = percentile(latencies, 0.50);
        state.counters["p99_ns"] = percentile(latencies, 0.99);
        state.counters["flows"] = static_cast<double>(counted);
        state.counters["missed"] = static_cast<double>(counted - latencies.size());
        state.counters["wire_lost"] = static_cast<double>(lost);
        state.counters["agent_cpu_pct"] = 100.0 * cpu / wall;
        auto counts = a.agent->counts();
        state.counters["flow_starts"] = static_cast<double>(counts.flow_starts);
        state.counters["filters_added"] = static_cast<double>(counts.filter_adds);
    }
}
BENCHMARK(BM_AgentFlowStartToFilterRealHost)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
