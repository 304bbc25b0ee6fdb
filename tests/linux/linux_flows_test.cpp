// Flows, owners and per-process counters of real connections: the backend in ns a with the tracked
// connection table and /proc processes, the driver loaded, the controller reading flow records;
// the test process's own sockets in ns a talk to servers in ns b.
#include <fcntl.h>

#include <filesystem>

#include "linux/proc_processes.h"
#include "linux/tracked_connections.h"
#include "tests/linux/engine_block.h"
#include "tests/linux/linux_host_fixture.h"

namespace linux_test {
namespace {

using mirlts::ctl::FlowEvent;
using mirlts::ctl::FlowReader;
using Clock = std::chrono::steady_clock;

// Port 0 leaves the choice to the kernel, and port_of reads it back. The address family follows
// from addr. A failed bind or listen throws, so a test never goes on with a dead listener.
Fd tcp_listen(const char* addr, uint16_t port = 0) {
    socklen_t len;
    auto ss = sockaddr_of(addr, port, &len);
    Fd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The kernel completes handshakes into the backlog by itself, which lets a test connect first
    // and call tcp_accept afterwards on the same thread.
    if (bind(fd.get(), (sockaddr*)&ss, len) != 0 || listen(fd.get(), 1024) != 0)
        throw std::runtime_error("listen failed");
    return fd;
}

// The local port in host byte order, whichever address family the socket has. Tests use it to find
// their connection among the flow events.
uint16_t port_of(const Fd& fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd.get(), (sockaddr*)&ss, &len);
    return ntohs(ss.ss_family == AF_INET6 ? ((sockaddr_in6*)&ss)->sin6_port : ((sockaddr_in*)&ss)->sin_port);
}

// A connect that gives up after `limit`; -1 when it did not complete.
Fd tcp_connect(const char* addr, uint16_t port, std::chrono::milliseconds limit = 3000ms) {
    socklen_t len;
    auto ss = sockaddr_of(addr, port, &len);
    Fd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // On a non-blocking socket EINPROGRESS is the usual answer and means the handshake is under
    // way; another error ends the attempt here.
    if (connect(fd.get(), (sockaddr*)&ss, len) != 0 && errno != EINPROGRESS) return Fd();
    pollfd p{fd.get(), POLLOUT, 0};
    int err = 0;
    socklen_t elen = sizeof err;
    // A socket also polls as writable when its connect has failed, so SO_ERROR decides. A refused
    // connect gives poll 1 with err set to ECONNREFUSED, while a silent peer gives poll 0 once the
    // limit is over.
    if (poll(&p, 1, (int)limit.count()) != 1 || getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0 ||
        err != 0)
        return Fd();
    // Back to blocking mode: send_all and recv_exactly stop at any result of zero or less, so on a
    // non-blocking socket a momentary EAGAIN would look like the end of the stream.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Fd tcp_accept(const Fd& listener) { return Fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

// A send may take only part of the buffer, so it is repeated from where the last one stopped. On
// an error the count comes back short, and callers compare it with n.
size_t send_all(const Fd& fd, size_t n) {
    std::vector<char> buf(n, 'x');
    size_t done = 0;
    while (done < n) {
        ssize_t k = send(fd.get(), buf.data() + done, n - done, 0);
        if (k <= 0) break;
        done += (size_t)k;
    }
    return done;
}

size_t recv_exactly(const Fd& fd, size_t n) {
    std::vector<char> buf(65536);
    size_t got = 0;
    while (got < n) {
        // The cap keeps the read from taking bytes beyond n. For n = 200000 at least four reads
        // are needed: three full ones make 196608, and the fourth asks for no more than the 3392
        // left.
        ssize_t k = recv(fd.get(), buf.data(), std::min(buf.size(), n - got), 0);
        if (k <= 0) break;
        got += (size_t)k;
    }
    return got;
}

// Two threads work here: the test's own and the one load_and_watch starts, which appends to
// events_. Both go through events_mu_, and tests get at the list mostly through events_of and
// count_events, polling because events arrive some time after their cause.
class LinuxFlows : public LinuxHostFixture {
protected:
    void SetUp() override {
        LINUX_TEST_PREREQUISITES();
        pt::Reset();
        pt::UseRealClock();
        // Set before the host starts, so that owners are looked up in the real /proc from the
        // first connection on.
        pt::SetProcessSource(mirlts::linuxhost::proc_process_source());
        pair.emplace();
        if (start_now_) start_host();
    }

    // Ownership goes to the caller; table is only a view into the object for reading its counters,
    // and is valid no longer than the object lives.
    std::unique_ptr<Connections> make_connections() override {
        mirlts::linuxhost::TrackedOptions o;
        // Half a second keeps a sweep well inside the limits the tests set for an end, the
        // tightest being 2000 ms.
        o.sweep_interval = 500ms;
        auto t = std::make_unique<mirlts::linuxhost::TrackedConnections>(o);
        table = t.get();
        return t;
    }

    // Loads the driver and starts reading flow records on a thread of their own.
    void load_and_watch() {
        // Comes before the thread, whose reader works through ctl.
        load();
        reader_ = std::thread([this] {
            FlowReader r(*ctl);
            while (!stop_reading_) {
                std::vector<FlowEvent> got;
                try {
                    // The short wait bounds how long the thread takes to notice stop_reading_, and
                    // so how long TearDown waits in join.
                    got = r.wait(50ms);
                } catch (const std::exception&) {
                    // An exception that left the thread function would terminate the whole test
                    // program, so a failed read just ends the watching.
                    return;
                }
                // Locked only after the wait has returned; held across it, the lock would stall
                // each look at the events by up to 50 ms.
                std::lock_guard lk(events_mu_);
                for (auto& e : got) events_.push_back({Clock::now(), e});
            }
        });
    }

    void TearDown() override {
        // The reader uses ctl by reference, so it has to be joined before the base class takes
        // things down. A test that never called load_and_watch has no thread to join, hence the
        // joinable check.
        stop_reading_ = true;
        if (reader_.joinable()) reader_.join();
        LinuxHostFixture::TearDown();
        pt::SetProcessSource(nullptr);
    }

    struct Seen {
        // When the reader thread took the event in, not when the kernel saw the change; latencies
        // measured with it include the delivery.
        Clock::time_point at;
        FlowEvent event;
    };
    // Events of the connection whose local port is `port`.
    std::vector<Seen> events_of(uint16_t port, bool tcp = true) {
        std::lock_guard lk(events_mu_);
        // Copies are returned, so the caller can look at them without the lock while the reader
        // goes on appending.
        std::vector<Seen> out;
        for (const auto& s : events_)
            if (s.event.local_port == port && (s.event.transport == mirlts::ctl::Proto::Tcp) == tcp) out.push_back(s);
        return out;
    }
    // Counts over all connections and both protocols, starts or ends as asked.
    size_t count_events(bool start) {
        std::lock_guard lk(events_mu_);
        return (size_t)std::count_if(events_.begin(), events_.end(),
                                     [&](const Seen& s) { return s.event.start == start; });
    }

    void expect_udp_end_when_tracking_forgets();

    // A server in ns b, and a client of it in ns a (the shaped side).
    Fd listen_in_b(uint16_t port) {
        // A socket belongs to the namespace it was created in for good, so the thread needs to be
        // in b only until the listener exists.
        InNetns in(pair->b());
        return tcp_listen(pair->b_v4, port);
    }
    Fd connect_from_a(uint16_t port, std::chrono::milliseconds limit = 3000ms) {
        InNetns in(pair->a());
        return tcp_connect(pair->b_v4, port, limit);
    }

    // Read once in SetUp. A derived fixture clears it in its constructor to open connections
    // before the host exists.
    bool start_now_ = true;
    mirlts::linuxhost::TrackedConnections* table = nullptr;
    std::thread reader_;
    std::atomic<bool> stop_reading_{false};
    std::mutex events_mu_;
    std::vector<Seen> events_;
};

TEST_F(LinuxFlows, TcpConnectionIsReportedWithItsOwnerAndEndsSoonAfterItCloses) {
    load_and_watch();
    Fd listener = listen_in_b(7000);
    Fd client = connect_from_a(7000);
    ASSERT_GE(client.get(), 0);
    Fd server = tcp_accept(listener);
    uint16_t port = port_of(client);
    ASSERT_EQ(send_all(client, 5000), 5000u);
    ASSERT_EQ(recv_exactly(server, 5000), 5000u);
    // This wait looks for the start while the connection is still open, so the owner below is that
    // of a live socket.
    ASSERT_TRUE(eventually([&] { return !events_of(port).empty(); })) << "no start reported";

    FlowEvent start = events_of(port)[0].event;
    EXPECT_TRUE(start.start);
    EXPECT_EQ(mirlts::ctl::format_endpoint(start.local_addr, port),
              std::string(pair->a_v4) + ":" + std::to_string(port));
    ASSERT_TRUE(start.remote_addr && start.remote_port);
    EXPECT_EQ(mirlts::ctl::format_endpoint(*start.remote_addr, *start.remote_port), std::string(pair->b_v4) + ":7000");
    EXPECT_EQ(start.pid, (uint32_t)getpid());
    // The process-name command on that pid: the executable's path (from /proc).
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(ctl->process_name(start.pid), exe);
    auto flows = host->flows();
    auto mine =
        std::find_if(flows.begin(), flows.end(), [&](const mirlts::net::FlowInfo& c) { return c.local_port == port; });
    ASSERT_NE(mine, flows.end());
    EXPECT_EQ(mine->pid, (uint64_t)getpid());
    EXPECT_TRUE(mine->outbound());

    // Taken before either end closes, so the two-second limit covers the whole path from close to
    // reported event.
    auto closed = Clock::now();
    client = Fd();
    server = Fd();
    ASSERT_TRUE(eventually([&] { return events_of(port).size() >= 2; }, 3000ms)) << "no end reported";
    auto ev = events_of(port);
    EXPECT_FALSE(ev[1].event.start);
    EXPECT_LT(ev[1].at - closed, 2000ms) << "the end came late";
    // Leaves time for a surplus event to arrive; without the pause a second end could come after
    // the count was checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_of(port).size(), 2u) << "one start, one end";
}

TEST_F(LinuxFlows, UdpExchangeEndsWhenItsSocketCloses) {
    load_and_watch();
    Fd far = socket_in(pair->b(), pair->b_v4, 7100);
    Fd near = socket_in(pair->a(), pair->a_v4, 0);
    uint16_t port = port_of(near);
    char msg[32] = "ping";
    ASSERT_TRUE(udp_send(near, pair->b_v4, 7100, msg, sizeof msg));
    ASSERT_EQ(udp_receive(far, 1, 2000ms).size(), 1u);
    ASSERT_TRUE(udp_send(far, pair->a_v4, port, msg, sizeof msg));
    ASSERT_EQ(udp_receive(near, 1, 2000ms).size(), 1u);
    ASSERT_TRUE(eventually([&] { return !events_of(port, false).empty(); })) << "no start reported";
    auto start = events_of(port, false)[0].event;
    EXPECT_TRUE(start.start);
    EXPECT_EQ(start.pid, (uint32_t)getpid());

    auto closed = Clock::now();
    // Only the near socket closes. UDP sends nothing on close, so the far end cannot tell and the
    // end has to come from the socket's disappearance.
    near = Fd();
    // The wait is a second longer than the limit checked below, so an end after 5500 ms is
    // reported as late and not as missing.
    ASSERT_TRUE(eventually([&] { return events_of(port, false).size() >= 2; }, 6000ms)) << "no end reported";
    auto ev = events_of(port, false);
    EXPECT_FALSE(ev[1].event.start);
    EXPECT_LT(ev[1].at - closed, 5000ms);
}

// The socket stays open; the kernel's entry expires two seconds after the last packet.
void LinuxFlows::expect_udp_end_when_tracking_forgets() {
    // A timeout of the test's own namespace, shorter than any wait here.
    {
        InNetns in(pair->a());
        // Set before the first packet, so the exchange's entry gets the short timeout from the
        // start.
        ASSERT_EQ(NetnsPair::exec(pair->a(), {"sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=2"}).status, 0);
    }
    load_and_watch();
    Fd far = socket_in(pair->b(), pair->b_v4, 7200);
    Fd near = socket_in(pair->a(), pair->a_v4, 0);
    uint16_t port = port_of(near);
    char msg[8] = "x";
    // One packet and no reply: the kernel has a separate timeout for UDP exchanges seen in both
    // directions, which the setting above does not change.
    ASSERT_TRUE(udp_send(near, pair->b_v4, 7200, msg, sizeof msg));
    ASSERT_TRUE(eventually([&] { return !events_of(port, false).empty(); }));
    auto sent = Clock::now();
    ASSERT_TRUE(eventually([&] { return events_of(port, false).size() >= 2; }, 8000ms)) << "no end reported";
    auto ev = events_of(port, false);
    EXPECT_FALSE(ev[1].event.start);
    EXPECT_LT(ev[1].at - sent, 7000ms);
}

TEST_F(LinuxFlows, UdpExchangeEndsWhenTrackingForgetsIt) { expect_udp_end_when_tracking_forgets(); }

// A flush takes the tracking rule with the queue's; with nothing else asking for tracking the kernel
// would stop it in this namespace, and no UDP exchange would be told ended.
TEST_F(LinuxFlows, TheTrackingRuleFlushedWithTheQueueRulesIsPutBackToo) {
    ASSERT_EQ(NetnsPair::exec(pair->a(), {"nft", "flush", "ruleset"}).status, 0);
    ASSERT_TRUE(eventually(
        [&] {
            return NetnsPair::exec(pair->a(), {"nft", "list", "table", "inet", "mirlts_ct"}).status == 0;
        },
        30000ms))
        << queue_rules(pair->a());
    // The table's presence alone does not show that the host has finished the repair; its log line
    // does. The log is shared with the host, hence the lock.
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lk(log_mu);
            for (const auto& l : log)
                if (l.find("the connection-tracking rule): put back") != std::string::npos) return true;
            return false;
        },
        30000ms));
    // A restored table could still be without effect, so the last step shows that tracking really
    // works: an idle UDP exchange is told ended again.
    expect_udp_end_when_tracking_forgets();
}

class LinuxFlowsBefore : public LinuxFlows {
protected:
    // The constructor runs before SetUp, so the flag is already off when SetUp reads it.
    LinuxFlowsBefore() { start_now_ = false; }
};

TEST_F(LinuxFlowsBefore, AConnectionOpenBeforeTheBackendIsReportedOnceWithItsOwner) {
    Fd listener = listen_in_b(7300);
    Fd client = connect_from_a(7300);
    ASSERT_GE(client.get(), 0);
    Fd server = tcp_accept(listener);
    uint16_t port = port_of(client);
    start_host();
    ASSERT_NE(table, nullptr);
    // At least one and not exactly one, as the namespace may hold other connections at the start.
    EXPECT_GE(table->counters().existing, 1u);

    load_and_watch();  // the driver's filters re-authorize the existing flow
    ASSERT_TRUE(eventually([&] { return !events_of(port).empty(); })) << "not reported";
    ASSERT_EQ(send_all(client, 1000), 1000u);
    ASSERT_EQ(recv_exactly(server, 1000), 1000u);
    // Traffic has passed by now; the pause gives a wrong second start time to show up.
    std::this_thread::sleep_for(300ms);
    auto ev = events_of(port);
    ASSERT_EQ(ev.size(), 1u) << "reported once, its traffic is no new connection";
    EXPECT_TRUE(ev[0].event.start);
    EXPECT_EQ(ev[0].event.pid, (uint32_t)getpid());
}

TEST_F(LinuxFlows, PerProcessStatisticsCountTheBytesOfTheProcess) {
    load();
    auto rule = mirlts::ctl::parse_rule({"tcp"}, nullptr);
    ASSERT_TRUE(rule.has_value());
    // The test process owns both ends, but the host runs in ns a, so transmitted means client to
    // server here.
    rule->process_id = (uint64_t)getpid();
    // Added before the connect, so the handshake's packets are counted too and the totals can
    // match the wire log exactly.
    ctl->add_filter(FLT_KIND_STATIS, mirlts::ctl::encode_rule(*rule));

    Fd listener = listen_in_b(7400);
    Fd client = connect_from_a(7400);
    ASSERT_GE(client.get(), 0);
    Fd server = tcp_accept(listener);
    // The unequal sizes make swapped directions visible. Each send_all finishes before the
    // matching read begins on the same thread, so the amounts must fit in the sockets' buffers or
    // the test would block.
    constexpr size_t kUp = 200000, kDown = 50000;
    ASSERT_EQ(send_all(client, kUp), kUp);
    ASSERT_EQ(recv_exactly(server, kUp), kUp);
    ASSERT_EQ(send_all(server, kDown), kDown);
    ASSERT_EQ(recv_exactly(client, kDown), kDown);
    client = Fd();
    server = Fd();
    std::this_thread::sleep_for(200ms);

    // What the queue gave the engine for this connection, headers included.
    uint64_t out = 0, in = 0;
    // The connection is closed by now and its flow may be gone from the list. Zero then stands for
    // not found, and every accepted packet in the log is summed.
    uint64_t flow = 0;
    for (const auto& c : host->flows())
        if (c.remote_port == 7400) flow = c.flow;
    for (const auto& e : wire_entries())
        if (e.verdict == net::Verdict::Accept && (flow == 0 || e.flow == flow))
            (e.dir == net::Direction::Out ? out : in) += e.length;
    STATIS_PID_COUNTERS c = ctl->process_counters((uint64_t)getpid());
    // The payload is only a lower bound, since headers count as well; the exact figure is the sum
    // from the wire log.
    EXPECT_GE(c.tx_bytes, kUp);
    EXPECT_GE(c.rx_bytes, kDown);
    EXPECT_EQ(c.tx_bytes, out);
    EXPECT_EQ(c.rx_bytes, in);
    EXPECT_THROW(ctl->process_counters((uint64_t)getpid() + 100000), mirlts::ctl::StatusError)
        << "another pid has no counters";
}

TEST_F(LinuxFlows, AnAleBlockMakesTheConnectFailAndNoFlowAppears) {
    load_and_watch();
    Fd listener = listen_in_b(7500);
    ConnectBlock block(7500);
    ASSERT_TRUE(block.ok());
    // The limit is shorter than the default because a connect that gets no answer runs to its end.
    Fd client = connect_from_a(7500, 1500ms);
    EXPECT_LT(client.get(), 0) << "the connect went through";
    std::this_thread::sleep_for(200ms);
    for (const auto& c : host->flows()) EXPECT_NE(c.remote_port, 7500) << "a flow for the blocked connection";
    std::lock_guard lk(events_mu_);
    // An event without a remote port counts as port 0 and so cannot match.
    for (const auto& s : events_) EXPECT_NE(s.event.remote_port.value_or(0), 7500);
    EXPECT_GE(table->counters().blocked, 1u);
    auto dropped = wire_entries(net::Verdict::Drop);
    EXPECT_FALSE(dropped.empty());
}

TEST_F(LinuxFlows, ManyShortConnectionsEachStartAndEndOnceAndEverythingComesBack) {
    load_and_watch();
    Fd listener = listen_in_b(7600);
    std::this_thread::sleep_for(100ms);
    // Taken with the driver loaded and the listener open, so the comparison at the end covers only
    // what the connections themselves used.
    auto pool_before = pt::PoolOutstanding("mirl");
    size_t flows_before = host->flows().size();
    constexpr int kConnections = 2000;
    std::thread acceptor([&] {
        // Each accepted socket closes at the end of its turn, so both ends of a connection go away
        // quickly. The thread ends after exactly kConnections accepts.
        for (int i = 0; i < kConnections; ++i) Fd s = tcp_accept(listener);
    });
    {
        InNetns in(pair->a());
        for (int i = 0; i < kConnections; ++i) {
            Fd c = tcp_connect(pair->b_v4, 7600);
            ASSERT_GE(c.get(), 0) << "connection " << i;
        }
    }
    acceptor.join();
    // Waits for at least the expected number of ends; the exact comparison follows after a pause,
    // so that surplus events fail the test too.
    ASSERT_TRUE(eventually([&] { return count_events(false) >= (size_t)kConnections; }, 10000ms))
        << count_events(true) << " starts, " << count_events(false) << " ends";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count_events(true), (size_t)kConnections);
    EXPECT_EQ(count_events(false), (size_t)kConnections);
    EXPECT_TRUE(eventually([&] { return host->flows().size() == flows_before; }))
        << host->flows().size() << " flows left";
    EXPECT_EQ(table->counters().started, table->counters().ended);
    auto pool_after = pt::PoolOutstanding("mirl");
    EXPECT_EQ(pool_after.count, pool_before.count);
    EXPECT_EQ(pool_after.bytes, pool_before.bytes);
    // With 2000 connections gone, a cache that kept an entry for each would be far above this
    // bound.
    EXPECT_LE(table->owner_cache_size(), 4u) << "the cache outgrew the live sockets";
}

}  // namespace
}  // namespace linux_test
