// The real host's packet path between two network namespaces (needs root; skips without it, and
// `make test` never runs it). Each case builds its own world in ns a of a fresh pair:
//   none     no queue at all
//   bare     an accept-everything reader on the same queue and rules: the floor of any queue reader
//   tracked  the bare reader with the kernel's connection tracking on and its end events subscribed
//            to, as the backend has them: the floor of a reader that must know when flows end
//   backend  the backend with the driver loaded and 1,000 rx + 1,000 tx filters (one tx filter,
//            priority 4 with tagging, matches the measured traffic; the rest match nothing)
//   none+ct  no queue, the kernel's connection tracking on: what untouched traffic is compared with
//   untouched  the backend as mirlts-host runs it (fast path on) with 1,000 tx filters for other
//            ports and no rx filter: no filter can touch the measured traffic
// (with its connection table on the kernel's connection tracking, as mirlts-host runs it).
// Counters: throughput at the far end, CPU per packet of the queue thread, round-trip latency of a
// permitted packet, user-space memory per held packet, and the low queue's pace on real packets.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>

#include "controller/controller.h"
#include "linux/conntrack.h"
#include "linux/linux_host.h"
#include "linux/nfq_reader.h"
#include "linux/rules.h"
#include "linux/tracked_connections.h"
#include "platform/testing.h"
#include "testsupport/netns_harness.h"
#include "testsupport/steady_pace.h"

extern "C" DRIVER_INITIALIZE DriverEntry;
extern const GUID MIRLTS_CALLOUT_RX_GATE_V4, MIRLTS_CALLOUT_RX_GATE_V6, MIRLTS_CALLOUT_RX_HIGHQ_V4,
    MIRLTS_CALLOUT_RX_HIGHQ_V6;

namespace {

namespace pt = platform::testing;
using namespace linux_test;
using namespace mirlts::linuxhost;
using namespace std::chrono_literals;

// kFirewall: no queue, tracking on and one stateful rule in an output hook, as on a host with a
// firewall of its own.
enum Mode { kNone, kBare, kBackend, kTracked, kNoneTracked, kUntouched, kFirewall };
const char* mode_name(int m) {
    static const char* const names[] = {"none", "bare", "backend", "tracked", "none_ct", "untouched", "firewall"};
    return names[m];
}

constexpr uint16_t kPort = 9000;

// The throughput run's threads, each on its own CPU in every mode: sender, queue thread, receiver.
constexpr int kSenderCpu = 9;
constexpr int kQueueCpu = 10;
constexpr int kReceiverCpu = 11;

void pin_self(const cpu_set_t& set) { pthread_setaffinity_np(pthread_self(), sizeof set, &set); }
void pin_self(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pin_self(set);
}

// The calling thread on `cpu` while it lives, so that the threads it starts meanwhile are too.
class PinnedHere {
public:
    explicit PinnedHere(int cpu) {
        pthread_getaffinity_np(pthread_self(), sizeof before_, &before_);
        pin_self(cpu);
    }
    ~PinnedHere() { pin_self(before_); }
    PinnedHere(const PinnedHere&) = delete;
    PinnedHere& operator=(const PinnedHere&) = delete;

private:
    cpu_set_t before_;
};

uint64_t thread_cpu_ns(pthread_t t) {
    clockid_t c;
    timespec ts{};
    if (pthread_getcpuclockid(t, &c) != 0 || clock_gettime(c, &ts) != 0) return 0;
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Accepts every packet, unchanged: the least a queue reader can do.
class BareReader {
public:
    BareReader(bool tracked, std::string& error) {
        reader_ = QueueReader::open(QueueOptions{}, error);
        if (!reader_) return;
        Rules::remove_leftovers();
        error = rules_.install(RuleOptions{});
        if (!error.empty()) return;
        if (tracked) {
            error = TrackingRule::install();
            if (!error.empty()) return;
            tracked_ = true;
            try {
                events_ = std::make_unique<Conntrack>(Conntrack::kDestroyOnly);
            } catch (const std::system_error& e) {
                error = e.what();
                return;
            }
        }
        thread_ = std::thread([this] {
            std::string e;
            while (!stop_)
                reader_->receive(
                    100,
                    [this](const QueuedPacket& q) {
                        reader_->verdict(q.id, true, std::nullopt);
                        ++packets_;
                    },
                    e);
        });
    }
    ~BareReader() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        events_.reset();
        if (tracked_) TrackingRule::remove();
        rules_.remove();
    }
    uint64_t cpu_ns() { return thread_.joinable() ? thread_cpu_ns(thread_.native_handle()) : 0; }
    uint64_t packets() const { return packets_; }

private:
    std::unique_ptr<QueueReader> reader_;
    Rules rules_;
    bool tracked_ = false;
    std::unique_ptr<Conntrack> events_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> packets_{0};
};

TRAFFIC_RULE port_rule(bool tcp, bool remote, uint16_t port, uint32_t priority, bool tag) {
    mirlts::ctl::Rule r;
    r.transport = tcp ? mirlts::ctl::Proto::Tcp : mirlts::ctl::Proto::Udp;
    (remote ? r.remote_port : r.local_port) = port;
    r.priority = priority;
    r.tag = tag;
    return mirlts::ctl::encode_rule(r);
}

struct World {
    NetnsPair pair;
    std::unique_ptr<BareReader> bare;
    std::unique_ptr<LinuxHost> host;
    std::optional<mirlts::ctl::Controller> ctl;
    bool loaded = false;
    bool tracking = false;
    std::string error;

    // `queue_cpu`: where the queue thread runs (and whatever else starts with it), -1 anywhere.
    World(int mode, bool tcp, bool filters = true, int queue_cpu = -1, bool fast_path = true) {
        pt::Reset();
        pt::UseRealClock();
        InNetns in(pair.a());
        std::optional<PinnedHere> pinned;
        if (queue_cpu >= 0) pinned.emplace(queue_cpu);
        if (mode == kBare || mode == kTracked) {
            bare = std::make_unique<BareReader>(mode == kTracked, error);
        } else if (mode == kNoneTracked || mode == kFirewall) {
            error = TrackingRule::install();
            tracking = error.empty();
            if (tracking && mode == kFirewall) {
                ToolResult r = run_tool({"nft", "-f", "-"},
                                        "table ip mirlts_bench_fw {\n chain output {\n"
                                        "  type filter hook output priority 0;\n"
                                        "  ct state established,related accept\n }\n}\n");
                if (r.status != 0) error = "nft: " + r.output;
            }
        } else if (mode == kBackend || mode == kUntouched) {
            // The backend as mirlts-host runs it: connections from the kernel's tracking, the
            // driver's gates named for the fast path.
            LinuxHostOptions o;
            o.fast_path = fast_path;
            o.dormant = {{MIRLTS_CALLOUT_RX_GATE_V4, {MIRLTS_CALLOUT_RX_HIGHQ_V4}},
                         {MIRLTS_CALLOUT_RX_GATE_V6, {MIRLTS_CALLOUT_RX_HIGHQ_V6}}};
            host = LinuxHost::start(o, std::make_unique<TrackedConnections>(TrackedOptions{}), error);
            pinned.reset();
            if (!host) return;
            if (pt::LoadDriver(DriverEntry) != 0) {
                error = "driver load failed";
                return;
            }
            loaded = true;
            ctl.emplace(mirlts::ctl::make_local_transport());
            if (mode == kUntouched) {
                for (uint16_t i = 0; i < 1000; ++i)
                    ctl->add_filter(FLT_KIND_TX_PRIO, port_rule(tcp, true, (uint16_t)(30000 + i), 2, true));
            } else if (filters) {
                for (uint16_t i = 0; i < 1000; ++i)
                    ctl->add_filter(FLT_KIND_RX, port_rule(tcp, false, (uint16_t)(20000 + i), 0, false));
                ctl->add_filter(FLT_KIND_TX_PRIO, port_rule(tcp, true, kPort, 4, true));
                for (uint16_t i = 1; i < 1000; ++i)
                    ctl->add_filter(FLT_KIND_TX_PRIO, port_rule(tcp, true, (uint16_t)(30000 + i), 2, true));
            }
        }
    }
    ~World() {
        ctl.reset();
        if (loaded) pt::UnloadDriver();
        if (host) host->stop();
        // Its rules go from the namespace they are in.
        if (bare) {
            InNetns in(pair.a());
            bare.reset();
        }
        if (tracking) {
            InNetns in(pair.a());
            TrackingRule::remove();
            run_tool({"nft", "delete", "table", "ip", "mirlts_bench_fw"});
        }
    }
    uint64_t cpu_ns() { return host ? host->packet_thread_cpu_ns() : bare ? bare->cpu_ns() : 0; }
    // Packets the queue handed to user space so far.
    uint64_t queued() {
        if (bare) return bare->packets();
        if (!host) return 0;
        HostCounters c = host->counters();
        uint64_t n = c.examined;
        for (uint64_t u : c.unexamined) n += u;
        return n;
    }

    // UDP to b's port goes to the low queue at this pace, held while an rx filter exists; the
    // throttle's window is longer than any run, so the pace stays put.
    void hold_low_queue(std::chrono::microseconds interval) {
        ctl->set_throttle(steady_pace(interval));
        ctl->add_filter(FLT_KIND_RX, port_rule(false, false, 1, 0, false));
        ctl->add_filter(FLT_KIND_TX_LOWQ, port_rule(false, true, kPort, 0, false));
    }
};

// Before a world is built: without root there is none to build.
#define PREREQUISITES_OR_SKIP()                              \
    if (!missing_prerequisite().empty()) {                   \
        state.SkipWithError(missing_prerequisite().c_str()); \
        return;                                              \
    }
#define WORLD_OR_SKIP(w)                        \
    if (!(w).error.empty()) {                   \
        state.SkipWithError((w).error.c_str()); \
        return;                                 \
    }

// Room for 64 datagrams, for one recvmmsg.
struct ReceiveBatch {
    mmsghdr m[64];
    iovec v[64];
    char buf[64][2048];
    ReceiveBatch() {
        for (int i = 0; i < 64; ++i) {
            v[i] = {buf[i], sizeof buf[i]};
            m[i] = {};
            m[i].msg_hdr.msg_iov = &v[i];
            m[i].msg_hdr.msg_iovlen = 1;
        }
    }
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;
};

// 64 datagrams of a 64-byte payload, for one sendmmsg.
struct SendBatch {
    char payload[64] = {};
    iovec v{payload, sizeof payload};
    mmsghdr m[64];
    SendBatch() {
        for (auto& x : m) {
            x = {};
            x.msg_hdr.msg_iov = &v;
            x.msg_hdr.msg_iovlen = 1;
        }
    }
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;
};

// The measured UDP traffic's receiving socket in b (with room for whatever arrives) and sending
// socket in a, connected to it; `in_flight` > 0 sets the sender's buffer.
std::pair<Fd, Fd> udp_ends(World& w, int in_flight) {
    Fd rx = [&] {
        InNetns in(w.pair.b());
        return udp_socket(w.pair.b_v4, kPort);
    }();
    Fd tx = [&] {
        InNetns in(w.pair.a());
        return udp_socket(w.pair.a_v4, 0);
    }();
    int big = 64 << 20;
    setsockopt(rx.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    socklen_t len;
    auto dst = sockaddr_of(w.pair.b_v4, kPort, &len);
    connect(tx.get(), (sockaddr*)&dst, len);
    if (in_flight > 0) setsockopt(tx.get(), SOL_SOCKET, SO_SNDBUFFORCE, &in_flight, sizeof in_flight);
    return {std::move(rx), std::move(tx)};
}

// 64-byte UDP payloads from a to b as fast as a sends them, for one second.
void BM_UdpThroughput(benchmark::State& state) {
    PREREQUISITES_OR_SKIP();
    World w((int)state.range(0), false, true, kQueueCpu);
    WORLD_OR_SKIP(w);
    // The second argument, when set, is the sender's buffer: with 1 MB in flight the queue thread
    // always finds a batch waiting, so what is measured is how fast it empties the queue rather than
    // how soon each side wakes the other; well below where the queue's socket overruns and packets
    // pass unexamined (counted below).
    auto ends = udp_ends(w, (int)state.range(1));
    Fd& rx = ends.first;
    Fd& tx = ends.second;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> got{0};
        std::thread receiver([&] {
            pin_self(kReceiverCpu);
            auto batch = std::make_unique<ReceiveBatch>();
            // Spinning on its own CPU: a sleeping receiver would have each packet's delivery
            // wake it, a cost that falls on whichever thread delivers and grows as it slows.
            while (!stop) {
                int n = recvmmsg(rx.get(), batch->m, 64, MSG_DONTWAIT, nullptr);
                if (n > 0) got += (uint64_t)n;
            }
        });
        PinnedHere sender(kSenderCpu);
        uint64_t cpu0 = w.cpu_ns();
        uint64_t queued0 = w.queued();
        auto t0 = std::chrono::steady_clock::now();
        SendBatch batch;
        uint64_t sent = 0;
        while (std::chrono::steady_clock::now() - t0 < 1s) {
            int n = sendmmsg(tx.get(), batch.m, 64, 0);
            if (n > 0) sent += (uint64_t)n;
        }
        std::this_thread::sleep_for(200ms);  // what is still in flight arrives
        auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0 - 200ms).count();
        stop = true;
        receiver.join();
        uint64_t cpu = w.cpu_ns() - cpu0;
        uint64_t queued = w.queued() - queued0;
        state.SetIterationTime(secs);
        // Arrivals the queue never saw: passed by a full kernel queue, unexamined.
        if (state.range(0) != kNone) state.counters["unqueued"] = (double)(got > queued ? got - queued : 0);
        state.counters["sent_pps"] = (double)sent / secs;
        state.counters["recv_pps"] = (double)got / secs;
        state.counters["recv_Mbit_payload"] = (double)got * 64 * 8 / secs / 1e6;
        if (got) state.counters["queue_cpu_ns_per_pkt"] = (double)cpu / (double)got;
    }
    state.SetLabel(mode_name((int)state.range(0)));
}
BENCHMARK(BM_UdpThroughput)
    ->ArgsProduct({{kNone, kBare, kBackend, kTracked}, {0, 1 << 20}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same UDP traffic as above through four worlds at once, none, bare, tracked and backend, each
// sending in turn for 50 ms, 40 turns each. Runs of their own drift by tens of percent on a shared
// machine; taken in turn, the drift falls on all four alike, so the ratios between them hold. Each
// world's arrivals are counted at its own socket, whenever they come; the short pause after a turn
// lets most of what it left in flight through before the next world sends. The argument is the
// sender's buffer, as above.
// Packets per second of each mode's world, the same UDP traffic through each in turn.
std::vector<double> udp_in_turn(benchmark::State& state, std::span<const int> modes, int in_flight) {
    const size_t kWorlds = modes.size();
    // The backend's world last: building a world resets the stand-in, which only it uses.
    std::vector<std::unique_ptr<World>> worlds(kWorlds);
    std::vector<Fd> rx(kWorlds), tx(kWorlds);
    for (size_t k = 0; k < kWorlds; ++k) {
        worlds[k] = std::make_unique<World>(modes[k], false, true, kQueueCpu);
        if (!worlds[k]->error.empty()) {
            state.SkipWithError(worlds[k]->error.c_str());
            return {};
        }
        std::tie(rx[k], tx[k]) = udp_ends(*worlds[k], in_flight);
    }
    std::vector<double> pps(kWorlds);
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::vector<std::atomic<uint64_t>> got(kWorlds);
        std::thread receiver([&] {
            pin_self(kReceiverCpu);
            auto batch = std::make_unique<ReceiveBatch>();
            while (!stop)
                for (size_t k = 0; k < kWorlds; ++k)
                    if (int n = recvmmsg(rx[k].get(), batch->m, 64, MSG_DONTWAIT, nullptr); n > 0)
                        got[k] += (uint64_t)n;
        });
        PinnedHere sender(kSenderCpu);
        SendBatch batch;
        std::vector<double> secs(kWorlds);
        std::vector<uint64_t> queued0(kWorlds);
        for (size_t k = 0; k < kWorlds; ++k) queued0[k] = worlds[k]->queued();
        // The order rotates, so that each world follows each other one equally often.
        for (size_t turn = 0; turn < 10 * kWorlds; ++turn)
            for (size_t j = 0; j < kWorlds; ++j) {
                size_t k = (turn + j) % kWorlds;
                auto t0 = std::chrono::steady_clock::now();
                while (std::chrono::steady_clock::now() - t0 < 50ms) sendmmsg(tx[k].get(), batch.m, 64, 0);
                secs[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                std::this_thread::sleep_for(5ms);
            }
        std::this_thread::sleep_for(200ms);  // what is still in flight arrives
        stop = true;
        receiver.join();
        double total = 0;
        for (size_t k = 0; k < kWorlds; ++k) {
            pps[k] = (double)got[k] / secs[k];
            total += secs[k];
            std::string name = mode_name(modes[k]);
            state.counters[name + "_pps"] = pps[k];
            if (modes[k] == kNone || modes[k] == kNoneTracked || modes[k] == kFirewall) continue;
            uint64_t queued = worlds[k]->queued() - queued0[k];
            // Arrivals the queue never saw: passed by a full kernel queue (or by the fast path).
            state.counters[name + "_unqueued"] = (double)(got[k] > queued ? got[k] - queued : 0);
        }
        state.SetIterationTime(total);
    }
    return pps;
}

// The same UDP traffic as above through four worlds at once, none, bare, tracked and backend, each
// sending in turn for 50 ms, 40 turns each. Runs of their own drift by tens of percent on a shared
// machine; taken in turn, the drift falls on all four alike, so the ratios between them hold. Each
// world's arrivals are counted at its own socket, whenever they come; the short pause after a turn
// lets most of what it left in flight through before the next world sends. The argument is the
// sender's buffer, as above.
void BM_UdpThroughputInTurn(benchmark::State& state) {
    PREREQUISITES_OR_SKIP();
    constexpr int kModes[] = {kNone, kBare, kTracked, kBackend};
    auto pps = udp_in_turn(state, kModes, (int)state.range(0));
    if (pps.empty()) return;
    state.counters["backend_vs_bare"] = pps[3] / pps[1];
    state.counters["backend_vs_tracked"] = pps[3] / pps[2];
    state.counters["tracked_vs_bare"] = pps[2] / pps[1];
    state.counters["bare_vs_none"] = pps[1] / pps[0];
}
BENCHMARK(BM_UdpThroughputInTurn)->Arg(0)->Arg(1 << 20)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Traffic no filter can touch, with the fast path, against no queue with connection tracking (the
// goal) and with none at all (for the record), in turn as above.
void BM_UntouchedUdpInTurn(benchmark::State& state) {
    PREREQUISITES_OR_SKIP();
    constexpr int kModes[] = {kNone, kNoneTracked, kUntouched, kFirewall};
    auto pps = udp_in_turn(state, kModes, 0);
    if (pps.empty()) return;
    state.counters["untouched_vs_none_ct"] = pps[2] / pps[1];
    state.counters["untouched_vs_none"] = pps[2] / pps[0];
    state.counters["none_ct_vs_none"] = pps[1] / pps[0];
    // Any hooked rule costs small packets this much; the fast path's own share is what is left.
    state.counters["firewall_vs_none_ct"] = pps[3] / pps[1];
    state.counters["untouched_vs_firewall"] = pps[2] / pps[3];
}
BENCHMARK(BM_UntouchedUdpInTurn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One TCP connection from a to b writing as fast as it can for one second.
void BM_TcpThroughput(benchmark::State& state) {
    PREREQUISITES_OR_SKIP();
    World w((int)state.range(0), true);
    WORLD_OR_SKIP(w);
    socklen_t len;
    auto addr = sockaddr_of(w.pair.b_v4, kPort, &len);
    Fd listener = [&] {
        InNetns in(w.pair.b());
        Fd l(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bind(l.get(), (sockaddr*)&addr, len);
        listen(l.get(), 1);
        return l;
    }();
    Fd client = [&] {
        InNetns in(w.pair.a());
        return Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }();
    if (connect(client.get(), (sockaddr*)&addr, len) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    Fd server(accept(listener.get(), nullptr, nullptr));
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> bytes{0};
        std::thread receiver([&] {
            static char buf[1 << 20];
            while (!stop) {
                pollfd p{server.get(), POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                ssize_t n = recv(server.get(), buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) bytes += (uint64_t)n;
            }
        });
        auto before = w.host ? w.host->counters().examined : w.bare ? w.bare->packets() : 0;
        uint64_t cpu0 = w.cpu_ns();
        static char chunk[1 << 16];
        auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < 1s) send(client.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        uint64_t total = bytes.load();
        stop = true;
        receiver.join();
        uint64_t cpu = w.cpu_ns() - cpu0;
        auto queued = (w.host ? w.host->counters().examined : w.bare ? w.bare->packets() : 0) - before;
        state.SetIterationTime(secs);
        state.counters["Gbit_s"] = (double)total * 8 / secs / 1e9;
        if (queued) {
            state.counters["queued_pkts"] = (double)queued;
            state.counters["queue_cpu_ns_per_pkt"] = (double)cpu / (double)queued;
        }
    }
    state.SetLabel(mode_name((int)state.range(0)));
}
BENCHMARK(BM_TcpThroughput)
    ->Arg(kNone)
    ->Arg(kBare)
    ->Arg(kBackend)
    ->Arg(kNoneTracked)
    ->Arg(kUntouched)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// UDP ping-pong: a sends, b echoes; a permitted packet crosses a's queue once each way.
void BM_PermittedRoundTrip(benchmark::State& state) {
    PREREQUISITES_OR_SKIP();
    World w((int)state.range(0), false);
    WORLD_OR_SKIP(w);
    Fd a = [&] {
        InNetns in(w.pair.a());
        return udp_socket(w.pair.a_v4, 9001);
    }();
    Fd b = [&] {
        InNetns in(w.pair.b());
        return udp_socket(w.pair.b_v4, kPort);
    }();
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        char buf[256];
        while (!stop) {
            pollfd p{b.get(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_storage from;
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(b.get(), buf, sizeof buf, 0, (sockaddr*)&from, &fl);
            if (n > 0) sendto(b.get(), buf, (size_t)n, 0, (sockaddr*)&from, fl);
        }
    });
    std::vector<double> rtt;
    for (auto _ : state) {
        for (int i = 0; i < 5000; ++i) {
            char msg[64] = {};
            auto t0 = std::chrono::steady_clock::now();
            udp_send(a, w.pair.b_v4, kPort, msg, sizeof msg);
            pollfd p{a.get(), POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            recv(a.get(), msg, sizeof msg, 0);
            rtt.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        state.SetIterationTime(1);
    }
    stop = true;
    echo.join();
    std::sort(rtt.begin(), rtt.end());
    if (rtt.empty()) return;
    state.counters["rtt_p50_us"] = rtt[rtt.size() / 2];
    state.counters["rtt_p99_us"] = rtt[rtt.size() * 99 / 100];
    state.SetLabel(mode_name((int)state.range(0)));
}
BENCHMARK(BM_PermittedRoundTrip)
    ->Arg(kNone)
    ->Arg(kBare)
    ->Arg(kBackend)
    ->Arg(kNoneTracked)
    ->Arg(kUntouched)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A filter added while 10,000 connections pass the queue by: how long until the add's reply (the
// move of the generation is in it), and how many packets come back to the queue when each of those
// connections sends one more. Argument 0: the same with the fast path off, every packet queued, for
// what an add costs without the move.
void BM_FilterAddWithBypassed(benchmark::State& state) {
    PREREQUISITES_OR_SKIP();
    bool fast = state.range(0) != 0;
    World w(kUntouched, false, true, -1, fast);
    WORLD_OR_SKIP(w);
    constexpr int kConnections = 10000;
    Fd tx = [&] {
        InNetns in(w.pair.a());
        return udp_socket(w.pair.a_v4, 0);
    }();
    auto one_each = [&] {
        char msg[16] = {};
        for (int i = 0; i < kConnections; ++i) udp_send(tx, w.pair.b_v4, (uint16_t)(40000 + i), msg, sizeof msg);
    };
    // A connection's first packet is queued before the kernel confirms it, so its mark lands with
    // a later one.
    for (int round = 0; round < (fast ? 4 : 2) && w.host->counters().fast_path.bypassed < kConnections; ++round) {
        one_each();
        std::this_thread::sleep_for(300ms);
    }
    uint64_t bypassed = w.host->counters().fast_path.bypassed;
    if (fast && bypassed < kConnections) {
        state.SkipWithError("the connections did not all leave the queue");
        return;
    }
    // Rounds of five adds, all 10,000 bypassed at each round's start: the first add withdraws them
    // (one generation move), the others find nothing marked since and move nothing.
    std::vector<double> ns, moves;
    double requeued = 0;
    uint16_t next_port = 50000;
    for (auto _ : state) {
        double total = 0;
        for (int round = 0; round < 40; ++round) {
            if (round > 0 && fast) {
                // Queued again since the last move: each decided and marked afresh.
                uint64_t marks = w.host->counters().fast_path.marks_written;
                one_each();
                for (int i = 0; i < 600 && w.host->counters().fast_path.marks_written < marks + kConnections; ++i)
                    std::this_thread::sleep_for(5ms);
            }
            for (int i = 0; i < 5; ++i) {
                auto t0 = std::chrono::steady_clock::now();
                w.ctl->add_filter(FLT_KIND_TX_PRIO, port_rule(false, true, next_port++, 2, true));
                double t = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
                ns.push_back(t);
                if (i == 0) moves.push_back(t);
                total += t;
            }
        }
        uint64_t q0 = w.queued();
        one_each();
        std::this_thread::sleep_for(300ms);
        requeued = (double)(w.queued() - q0);
        state.SetIterationTime(total / 1e9);
    }
    std::sort(ns.begin(), ns.end());
    std::sort(moves.begin(), moves.end());
    state.counters["add_p50_ns"] = ns[ns.size() / 2];
    state.counters["add_p99_ns"] = ns[ns.size() * 99 / 100];
    state.counters["first_add_p50_ns"] = moves[moves.size() / 2];
    state.counters["first_add_max_ns"] = moves.back();
    state.counters["bypassed"] = (double)bypassed;
    state.counters["requeued"] = requeued;
}
BENCHMARK(BM_FilterAddWithBypassed)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Held packets: the low queue at its slowest pace with an rx filter, 4,000 packets absorbed.
void BM_HeldPacketMemory(benchmark::State& state) {
    PREREQUISITES_OR_SKIP();
    World w(kBackend, false, false);
    WORLD_OR_SKIP(w);
    w.hold_low_queue(1s);
    Fd tx = [&] {
        InNetns in(w.pair.a());
        return udp_socket(w.pair.a_v4, 0);
    }();
    int big = 64 << 20;
    setsockopt(tx.get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    // Near the queue's 8,192. The pool's table of blocks doubles while they arrive, so its share is
    // what a table holding them costs (two to four slots a block at half load), not one doubling's
    // worth spread over a few packets. Heap in use counts the arena and the mmapped chunks both: a
    // doubling past the mmap threshold lands in the latter.
    constexpr int kHeld = 8000;
    auto in_use = [] {
        auto m = mallinfo2();
        return (long)m.uordblks + (long)m.hblkhd;
    };
    for (auto _ : state) {
        malloc_trim(0);
        long before = in_use();
        auto pool_before = pt::PoolOutstanding("mirl");
        auto held_before = w.host->counters().held_now;
        char msg[64] = {};
        for (int i = 0; i < kHeld; ++i) udp_send(tx, w.pair.b_v4, kPort, msg, sizeof msg);
        for (int i = 0; i < 400 && w.host->counters().held_now < held_before + kHeld - 10; ++i)
            std::this_thread::sleep_for(5ms);
        long after = in_use();
        auto pool_after = pt::PoolOutstanding("mirl");
        double held = (double)(w.host->counters().held_now - held_before);
        double total = (double)(after - before);
        double driver = (double)((long)pool_after.bytes - (long)pool_before.bytes);
        state.SetIterationTime(1);
        state.counters["held"] = held;
        state.counters["driver_bytes_per_held"] = driver / held;
        state.counters["beyond_driver_bytes_per_held"] = (total - driver) / held;
    }
}
BENCHMARK(BM_HeldPacketMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The low queue's pace on real packets against one packet per interval; an rx filter present so
// the queue holds. Arrival times at b, the first few (an idle spell's catch-up) left out.
void BM_LowQueuePacing(benchmark::State& state) {
    PREREQUISITES_OR_SKIP();
    World w(kBackend, false, false);
    WORLD_OR_SKIP(w);
    auto interval = std::chrono::microseconds(state.range(0));
    w.hold_low_queue(interval);
    Fd rx = [&] {
        InNetns in(w.pair.b());
        return udp_socket(w.pair.b_v4, kPort);
    }();
    Fd tx = [&] {
        InNetns in(w.pair.a());
        return udp_socket(w.pair.a_v4, 0);
    }();
    int big = 64 << 20;
    setsockopt(tx.get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    setsockopt(rx.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    int n = (int)std::clamp<int64_t>(3000000 / interval.count(), 25, 2000);  // about three seconds
    for (auto _ : state) {
        char msg[64] = {};
        for (int i = 0; i < n; ++i) udp_send(tx, w.pair.b_v4, kPort, msg, sizeof msg);
        auto got = udp_receive(rx, (size_t)n, std::chrono::milliseconds(interval.count() / 1000 * 5 + 500));
        state.SetIterationTime(1);
        const size_t skip = 3;
        if (got.size() < skip + 10) {
            state.SkipWithError("too few packets arrived");
            return;
        }
        double span = std::chrono::duration<double, std::micro>(got.back().at - got[skip].at).count();
        double per = span / (double)(got.size() - 1 - skip);
        state.counters["arrived"] = (double)got.size();
        state.counters["mean_gap_us"] = per;
        state.counters["rate_error_pct"] = ((double)interval.count() / per - 1) * 100;
    }
}
BENCHMARK(BM_LowQueuePacing)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Datagrams counted as they arrive on one socket of b, in a thread of its own.
class Counter {
public:
    explicit Counter(Fd fd) : fd_(std::move(fd)) {
        int big = 64 << 20;
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        thread_ = std::thread([this] {
            char buf[2048];
            while (!stop_) {
                pollfd p{fd_.get(), POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                while (recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) ++count_;
            }
        });
    }
    ~Counter() { finish(); }
    uint64_t finish() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        return count_;
    }

private:
    Fd fd_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> count_{0};
    std::thread thread_;
};

// The host's stop as SIGTERM runs it (rules out and the queue drained, the controller gone, the
// driver unloaded, the backend stopped) under a stream of 50,000 datagrams a second, with
// state.range(0) packets held when it comes. Lost: sent but never arrived, the held ones included.
void BM_StopLoss(benchmark::State& state) {
    PREREQUISITES_OR_SKIP();
    World w(kBackend, false, false);
    WORLD_OR_SKIP(w);
    auto held = (uint32_t)state.range(0);
    w.hold_low_queue(std::chrono::seconds(1));
    Fd tx = [&] {
        InNetns in(w.pair.a());
        return udp_socket(w.pair.a_v4, 0);
    }();
    int big = 64 << 20;
    setsockopt(tx.get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    Counter held_rx([&] {
        InNetns in(w.pair.b());
        return udp_socket(w.pair.b_v4, kPort);
    }());
    Counter stream_rx([&] {
        InNetns in(w.pair.b());
        return udp_socket(w.pair.b_v4, kPort + 1);
    }());
    char msg[64] = {};
    for (uint32_t i = 0; i < held; ++i) udp_send(tx, w.pair.b_v4, kPort, msg, sizeof msg);
    for (int i = 0; i < 300 && w.host->counters().held_now + 1 < held; ++i) std::this_thread::sleep_for(10ms);
    double held_then = (double)w.host->counters().held_now;
    for (auto _ : state) {
        std::atomic<bool> sending{true};
        std::atomic<uint64_t> sent{0};
        std::thread sender([&] {
            // 50 every millisecond, on a schedule that catches up after a late wake.
            auto next = std::chrono::steady_clock::now();
            while (sending) {
                for (int i = 0; i < 50; ++i)
                    if (udp_send(tx, w.pair.b_v4, kPort + 1, msg, sizeof msg)) ++sent;
                next += 1ms;
                std::this_thread::sleep_until(next);
            }
        });
        std::this_thread::sleep_for(500ms);
        auto start = std::chrono::steady_clock::now();
        w.host->quiesce();
        w.ctl.reset();
        pt::UnloadDriver();
        w.loaded = false;
        w.host->stop();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(300ms);
        sending = false;
        sender.join();
        std::this_thread::sleep_for(300ms);
        uint64_t got = held_rx.finish() + stream_rx.finish();
        state.counters["sent"] = (double)(sent + held);
        state.counters["held"] = held_then;
        state.counters["lost"] = (double)(sent + held) - (double)got;
    }
}
BENCHMARK(BM_StopLoss)->Arg(0)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Shaping on (an rx filter exists, so the gate meters every inbound packet), 64-byte UDP into a
// from four senders in b, each from an address of its own chosen so that each lands in its own
// queue (the kernel spreads connections by their addresses): the backend with one queue, with
// four, and four bare readers on the same four queues.
constexpr uint16_t kShapedQueues = 4;
constexpr int kShapedSenderCpus[kShapedQueues] = {1, 2, 3, 4};
constexpr int kShapedQueueCpus[kShapedQueues] = {5, 6, 7, 8};

struct QueuesWorld {
    NetnsPair pair;
    std::unique_ptr<LinuxHost> host;
    std::optional<mirlts::ctl::Controller> ctl;
    bool loaded = false;
    Rules bare_rules;
    std::vector<std::unique_ptr<QueueReader>> bare;
    std::vector<std::thread> bare_threads;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bare_packets{0};
    std::string error;

    QueuesWorld(bool backend, uint16_t queues) {
        pt::Reset();
        pt::UseRealClock();
        InNetns in(pair.a());
        cpu_set_t set, before;
        CPU_ZERO(&set);
        for (int c : kShapedQueueCpus) CPU_SET(c, &set);
        pthread_getaffinity_np(pthread_self(), sizeof before, &before);
        pin_self(set);  // the queue threads started here inherit it
        if (backend)
            start_backend(queues);
        else
            start_bare(queues);
        pin_self(before);
        if (error.empty() && backend) load_filters();
    }
    void start_backend(uint16_t queues) {
        LinuxHostOptions o;
        o.queues = queues;
        o.dormant = {{MIRLTS_CALLOUT_RX_GATE_V4, {MIRLTS_CALLOUT_RX_HIGHQ_V4}},
                     {MIRLTS_CALLOUT_RX_GATE_V6, {MIRLTS_CALLOUT_RX_HIGHQ_V6}}};
        host = LinuxHost::start(o, std::make_unique<TrackedConnections>(TrackedOptions{}), error);
    }
    void start_bare(uint16_t queues) {
        Rules::remove_leftovers();
        RuleOptions ro;
        ro.queues = queues;
        for (uint16_t q = 0; q < queues && error.empty(); ++q) {
            QueueOptions qo;
            qo.queue = q;
            bare.push_back(QueueReader::open(qo, error));
        }
        if (error.empty()) error = bare_rules.install(ro);
        for (size_t q = 0; q < bare.size() && error.empty(); ++q)
            bare_threads.emplace_back([this, r = bare[q].get()] {
                std::string e;
                while (!stop)
                    r->receive(
                        100,
                        [&](const QueuedPacket& p) {
                            r->verdict(p.id, true, std::nullopt);
                            bare_packets.fetch_add(1, std::memory_order_relaxed);
                        },
                        e);
            });
    }
    void load_filters() {
        if (pt::LoadDriver(DriverEntry) != 0) {
            error = "driver load failed";
            return;
        }
        loaded = true;
        ctl.emplace(mirlts::ctl::make_local_transport());
        for (uint16_t i = 0; i < 1000; ++i)
            ctl->add_filter(FLT_KIND_RX, port_rule(false, false, (uint16_t)(20000 + i), 0, false));
        for (uint16_t i = 0; i < 1000; ++i)
            ctl->add_filter(FLT_KIND_TX_PRIO, port_rule(false, true, (uint16_t)(30000 + i), 2, true));
    }
    ~QueuesWorld() {
        ctl.reset();
        if (loaded) pt::UnloadDriver();
        if (host) host->stop();
        stop = true;
        for (auto& t : bare_threads) t.join();
        InNetns in(pair.a());
        bare_rules.remove();
    }
    uint64_t queued() const { return host ? host->counters().examined : bare_packets.load(); }
};

// Each queue's last id handed out, from the kernel's status file in ns.
std::vector<unsigned> queue_ids(const std::string& ns) {
    std::string text = NetnsPair::exec(ns, {"cat", "/proc/net/netfilter/nfnetlink_queue"}).output;
    std::vector<unsigned> ids(kShapedQueues);
    size_t at = 0;
    while (at < text.size()) {
        unsigned q, port, total, mode, range, dropped, user_dropped, id;
        if (sscanf(text.c_str() + at, "%u %u %u %u %u %u %u %u", &q, &port, &total, &mode, &range, &dropped,
                   &user_dropped, &id) == 8 &&
            q < kShapedQueues)
            ids[q] = id;
        size_t end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return ids;
}

// Addresses of b, one per queue of a four-queue world, found by a probe from each candidate.
std::vector<std::string> one_address_per_queue(QueuesWorld& w) {
    std::vector<std::string> peer(kShapedQueues);
    Fd to = [&] {
        InNetns in(w.pair.a());
        return udp_socket(w.pair.a_v4, kPort + 1);
    }();
    size_t found = 0;
    for (int i = 0; i < 64 && found < kShapedQueues; ++i) {
        std::string addr = "10.77.0." + std::to_string(100 + i);
        NetnsPair::exec(w.pair.b(), {"ip", "addr", "add", addr + "/24", "dev", "veth0"});
        auto before = queue_ids(w.pair.a());
        Fd from = [&] {
            InNetns in(w.pair.b());
            return udp_socket(addr.c_str(), 0);
        }();
        char probe[8] = {};
        udp_send(from, w.pair.a_v4, kPort + 1, probe, sizeof probe);
        udp_receive(to, 1, 1000ms);
        auto after = queue_ids(w.pair.a());
        for (size_t q = 0; q < kShapedQueues; ++q)
            if (after[q] != before[q] && peer[q].empty()) {
                peer[q] = addr;
                ++found;
            }
    }
    return found == kShapedQueues ? peer : std::vector<std::string>{};
}

// Packets per second that the queues examined and that reached a, from the four senders in one
// second: a queue at its length lets the rest pass unexamined, which is not counted.
double four_senders(QueuesWorld& w, const std::vector<std::string>& peers) {
    for (const auto& p : peers) NetnsPair::exec(w.pair.b(), {"ip", "addr", "add", p + "/24", "dev", "veth0"});
    std::vector<Fd> rx, tx;
    for (size_t k = 0; k < peers.size(); ++k) {
        InNetns in_a(w.pair.a());
        rx.push_back(udp_socket(w.pair.a_v4, (uint16_t)(kPort + 10 + k)));
        int big = 64 << 20;
        setsockopt(rx.back().get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        InNetns in_b(w.pair.b());
        tx.push_back(udp_socket(peers[k].c_str(), 0));
        socklen_t len;
        auto dst = sockaddr_of(w.pair.a_v4, (uint16_t)(kPort + 10 + k), &len);
        connect(tx.back().get(), (sockaddr*)&dst, len);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> got{0};
    uint64_t queued0 = w.queued();
    std::thread receiver([&] {
        pin_self(kReceiverCpu);
        auto batch = std::make_unique<ReceiveBatch>();
        while (!stop)
            for (auto& r : rx)
                if (int n = recvmmsg(r.get(), batch->m, 64, MSG_DONTWAIT, nullptr); n > 0) got += (uint64_t)n;
    });
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (size_t k = 0; k < tx.size(); ++k)
        senders.emplace_back([&, k] {
            pin_self(kShapedSenderCpus[k]);
            SendBatch batch;
            while (std::chrono::steady_clock::now() - t0 < 1s) sendmmsg(tx[k].get(), batch.m, 64, 0);
        });
    for (auto& s : senders) s.join();
    std::this_thread::sleep_for(200ms);  // what is still in flight arrives
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0 - 200ms).count();
    stop = true;
    receiver.join();
    return (double)std::min<uint64_t>(got, w.queued() - queued0) / secs;
}

void BM_ShapedUdpQueues(benchmark::State& state) {
    PREREQUISITES_OR_SKIP();
    std::vector<std::string> peers;
    {
        QueuesWorld probe(false, kShapedQueues);
        WORLD_OR_SKIP(probe);
        peers = one_address_per_queue(probe);
    }
    if (peers.empty()) {
        state.SkipWithError("64 addresses did not reach every queue");
        return;
    }
    // Worlds one after another (one driver at a time), three rounds; the median of each.
    std::vector<double> q1, q4, bare4;
    for (auto _ : state) {
        double secs = 0;
        for (int round = 0; round < 3; ++round)
            for (auto [list, backend, queues] :
                 {std::tuple{&q1, true, (uint16_t)1}, std::tuple{&q4, true, kShapedQueues},
                  std::tuple{&bare4, false, kShapedQueues}}) {
                QueuesWorld w(backend, queues);
                WORLD_OR_SKIP(w);
                list->push_back(four_senders(w, peers));
                secs += 1;
            }
        state.SetIterationTime(secs);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["q1_pps"] = median(q1);
    state.counters["q4_pps"] = median(q4);
    state.counters["bare4_pps"] = median(bare4);
    state.counters["q4_vs_q1"] = median(q4) / median(q1);
    state.counters["q4_vs_bare4"] = median(q4) / median(bare4);
}
BENCHMARK(BM_ShapedUdpQueues)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
