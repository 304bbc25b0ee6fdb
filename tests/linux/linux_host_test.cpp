// Real packets through the queue, the engine and the driver, between two namespaces.
#include "tests/linux/linux_host_fixture.h"

#include <map>

#include "linux/nfq_reader.h"
#include "linux/rules.h"

namespace linux_test {
namespace {

using ::testing::Each;
using ::testing::Field;

TEST_F(LinuxHostFixture, WithoutDriverTrafficFlowsAndEveryPacketIsAccepted) {
    Fd a4 = socket_in(pair->a(), pair->a_v4, 5000), b4 = socket_in(pair->b(), pair->b_v4, 5000);
    Fd a6 = socket_in(pair->a(), pair->a_v6, 5001), b6 = socket_in(pair->b(), pair->b_v6, 5001);
    char msg[64] = "hello";
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(udp_send(b4, pair->a_v4, 5000, msg, sizeof msg));  // in at a
        ASSERT_TRUE(udp_send(a4, pair->b_v4, 5000, msg, sizeof msg));  // out of a
        ASSERT_TRUE(udp_send(b6, pair->a_v6, 5001, msg, sizeof msg));
        ASSERT_TRUE(udp_send(a6, pair->b_v6, 5001, msg, sizeof msg));
    }
    EXPECT_EQ(udp_receive(a4, 10, 2000ms).size(), 10u);
    EXPECT_EQ(udp_receive(b4, 10, 2000ms).size(), 10u);
    EXPECT_EQ(udp_receive(a6, 10, 2000ms).size(), 10u);
    EXPECT_EQ(udp_receive(b6, 10, 2000ms).size(), 10u);

    auto wire = wire_entries();
    ASSERT_EQ(wire.size(), 40u);
    EXPECT_THAT(wire, Each(Field(&net::WirePacket::verdict, net::Verdict::Accept)));
    EXPECT_THAT(wire, Each(Field(&net::WirePacket::length, 8u + sizeof msg)));
    EXPECT_EQ(
        std::count_if(wire.begin(), wire.end(), [](const net::WirePacket& e) { return e.dir == net::Direction::Out; }),
        20);
    auto c = host->counters();
    EXPECT_EQ(c.examined, 40u);
    EXPECT_EQ(c.accepted, 40u);
    EXPECT_EQ(c.dropped, 0u);
    EXPECT_EQ(c.held, 0u);
}

TEST_F(LinuxHostFixture, WithoutDriverTcpBulkArrivesWhole) {
    socklen_t len;
    auto addr = sockaddr_of(pair->a_v4, 5005, &len);
    Fd listener = [&] {
        InNetns in(pair->a());
        Fd l(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(bind(l.get(), (sockaddr*)&addr, len), 0);
        EXPECT_EQ(listen(l.get(), 1), 0);
        return l;
    }();
    Fd client = [&] {
        InNetns in(pair->b());
        return Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    }();
    ASSERT_EQ(connect(client.get(), (sockaddr*)&addr, len), 0);
    Fd server(accept(listener.get(), nullptr, nullptr));
    constexpr size_t kBytes = 4 << 20;
    std::thread sender([&] {
        std::vector<char> chunk(1 << 16, 'x');
        for (size_t sent = 0; sent < kBytes;) {
            ssize_t n = send(client.get(), chunk.data(), std::min(chunk.size(), kBytes - sent), 0);
            if (n <= 0) break;
            sent += (size_t)n;
        }
        shutdown(client.get(), SHUT_WR);
    });
    size_t got = 0;
    char buf[1 << 16];
    for (;;) {
        pollfd p{server.get(), POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) break;
        ssize_t n = recv(server.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got += (size_t)n;
    }
    sender.join();
    EXPECT_EQ(got, kBytes);
    auto wire = wire_entries();
    EXPECT_THAT(wire, Each(Field(&net::WirePacket::verdict, net::Verdict::Accept)));
    // Inbound segments carry the payload (as super-packets where the kernel merged them).
    uint64_t in_bytes = 0;
    for (const auto& e : wire)
        if (e.dir == net::Direction::In) in_bytes += e.length;
    EXPECT_GE(in_bytes, kBytes);
    ASSERT_EQ(host->flows().size(), 1u);
    EXPECT_FALSE(host->flows()[0].outbound());
}

}  // namespace
}  // namespace linux_test

namespace linux_test {
namespace {

TEST_F(LinuxHostFixture, RulesQueueBothFamiliesAndACleanStopLeavesNone) {
    // As mirlts-host starts it, with the fast path's set and rules beside the queue's.
    ASSERT_EQ(host->stop(), "");
    start_host(LinuxHostOptions{});
    std::string rules = queue_rules(pair->a());
    // The nft queue statement where the kernel has it, else iptables-nft's target; bypass either way.
    if (host->rule_method() == "nft") {
        EXPECT_THAT(rules, ::testing::HasSubstr("queue num 0 bypass"));
    } else {
        EXPECT_EQ(host->rule_method(), "iptables-nft");
        EXPECT_THAT(rules, ::testing::HasSubstr("MIRLTS_OUT"));
        // With the fast path's rules in the chains, they list in nft's words.
        EXPECT_THAT(rules, ::testing::AnyOf(::testing::HasSubstr("--queue-bypass"),
                                            ::testing::HasSubstr("queue num 0 bypass")));
    }
    EXPECT_THAT(rules, ::testing::HasSubstr("mirlts_fp"));
    EXPECT_EQ(host->stop(), "");
    EXPECT_EQ(queue_rules(pair->a()), "");
    // Nor the filter tables iptables-nft made for the chains.
    EXPECT_EQ(NetnsPair::exec(pair->a(), {"nft", "list", "tables"}).output, "");
    host.reset();
}

TEST_F(LinuxHostFixture, RxFilterTrafficShowsInTheFrameCountersWithItsBytes) {
    load();
    // Only port 5000 matches, so the datagrams to port 5002 show how unmatched traffic is counted.
    ctl->add_filter(FLT_KIND_RX, rule({"udp", "local-port", "5000"}));
    Fd a = socket_in(pair->a(), pair->a_v4, 5000), other = socket_in(pair->a(), pair->a_v4, 5002);
    Fd b = socket_in(pair->b(), pair->b_v4, 0);
    char msg[100] = {};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(udp_send(b, pair->a_v4, 5000, msg, sizeof msg));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(udp_send(b, pair->a_v4, 5002, msg, 40));
    EXPECT_EQ(udp_receive(a, 10, 2000ms).size(), 10u);
    EXPECT_EQ(udp_receive(other, 3, 2000ms).size(), 3u);
    FRAME_STATISTICS s = ctl->frame_statistics();
    EXPECT_EQ(s.highq_frames, 10u);
    // Frame bytes include the UDP header: ten frames of 108 bytes make 1080 in the high queue, and
    // the three short ones below make 3 * 48 = 144 in the low queue.
    EXPECT_EQ(s.highq_bytes, 10u * (8 + sizeof msg));
    EXPECT_EQ(s.lowq_frames, 3u);
    EXPECT_EQ(s.lowq_bytes, 3u * (8 + 40));
    auto in = wire_entries();
    ASSERT_EQ(in.size(), 13u);
    // The ten packets that matched the filter are the ones marked with priority 7, in line with
    // the highq counters above.
    EXPECT_EQ(std::count_if(in.begin(), in.end(), [](const net::WirePacket& e) { return e.priority == 7; }), 10);
}

// Counts the packets leaving ns a with a given priority, on the egress path after the queue.
struct PriorityCounter {
    std::string ns;
    explicit PriorityCounter(std::string n) : ns(std::move(n)) {
        std::string text =
            "table inet mltsobs {\n chain post {\n  type filter hook postrouting priority 0; policy accept;\n";
        for (int p = 0; p < 8; ++p)
            text += "  udp dport 6000 meta priority 0:" + std::to_string(p) + " counter comment \"p" +
                    std::to_string(p) + "\"\n";
        text += " }\n}\n";
        auto r = run_in(ns, {"nft", "-f", "-"}, text);
        if (r.status != 0) throw std::runtime_error("nft observer: " + r.output);
    }
    static ToolResult run_in(const std::string& ns, std::vector<std::string> argv, const std::string& input) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
        return run_tool(argv, input);
    }
    std::array<uint64_t, 8> read() const {
        std::array<uint64_t, 8> out{};
        std::string text = NetnsPair::exec(ns, {"nft", "list", "table", "inet", "mltsobs"}).output;
        for (int p = 0; p < 8; ++p) {
            std::string tag = "comment \"p" + std::to_string(p) + "\"";
            size_t at = text.find(tag);
            size_t line = text.rfind('\n', at);
            size_t pk = text.find("packets ", line);
            if (at != std::string::npos && pk != std::string::npos && pk < at)
                out[p] = std::stoull(text.substr(pk + 8));
        }
        return out;
    }
};

TEST_F(LinuxHostFixture, TxPriorityFilterPacketsLeaveWithThatPriority) {
    load();
    PriorityCounter counter(pair->a());
    struct Case {
        uint32_t priority;
        bool tag;
    } cases[] = {{6, true}, {4, true}, {2, false}};
    Fd a = socket_in(pair->a(), pair->a_v4, 0), b = socket_in(pair->b(), pair->b_v4, 6000);
    // The kernel counters run on across the cases, so the expected values add up too: after the
    // second case both 6 and 4 hold 5.
    std::array<uint64_t, 8> expect{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.priority);
        std::vector<std::string> words{"udp", "remote-port", "6000"};
        if (c.tag) words.push_back("tag");
        uint64_t id = ctl->add_filter(FLT_KIND_TX_PRIO, rule(words, c.priority));
        char msg[32] = {};
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(udp_send(a, pair->b_v4, 6000, msg, sizeof msg));
        // Once b has the five datagrams they have passed the postrouting hook, so the counters are
        // ready to be read.
        EXPECT_EQ(udp_receive(b, 5, 2000ms).size(), 5u);
        // Without the tag word the filter leaves the packet's priority at 0, so the third case
        // expects its five packets there and not under 2.
        expect[c.tag ? c.priority : 0] += 5;
        EXPECT_EQ(counter.read(), expect);
        // The next case uses the same port, so this filter must go first or both would match its
        // packets.
        ctl->delete_filter(FLT_KIND_TX_PRIO, id);
    }
}

// Sends `n` numbered datagrams from a to b's port at once and returns what b received.
std::vector<Datagram> burst(const Fd& from, const Fd& to, const char* addr, uint16_t port, int n,
                            std::chrono::milliseconds quiet) {
    for (uint32_t i = 0; i < (uint32_t)n; ++i) {
        uint8_t msg[64] = {};
        // The number is stored in the machine's own byte order, which is enough because number()
        // reads it back in the same process.
        memcpy(msg, &i, 4);
        // ADD_FAILURE records the failure and lets the loop go on; the ASSERT macros return
        // without a value and cannot be used in a function that returns one.
        if (!udp_send(from, addr, port, msg, sizeof msg)) ADD_FAILURE() << "send " << i;
    }
    // quiet is how long to wait with nothing arriving, not a total. Callers that want to send and
    // look at the host at once pass 1 ms and ignore the result.
    return udp_receive(to, (size_t)n, quiet);
}

// Reads back the index that burst() wrote. The datagram must hold at least four bytes, as burst's
// 64-byte messages do.
uint32_t number(const Datagram& d) {
    uint32_t i = 0;
    memcpy(&i, d.data.data(), 4);
    return i;
}

TEST_F(LinuxHostFixture, LowQueueWithAnRxFilterPacesRealPacketsInOrder) {
    load();
    set_interval(20ms);
    ctl->add_filter(FLT_KIND_RX, rule({"tcp", "local-port", "1"}));
    ctl->add_filter(FLT_KIND_TX_LOWQ, rule({"udp", "remote-port", "7000"}));
    Fd a = socket_in(pair->a(), pair->a_v4, 0), b = socket_in(pair->b(), pair->b_v4, 7000);
    // The first cycle after an idle spell catches up with the intervals it slept through, by
    // design; one packet first makes the burst start right after a cycle.
    char primer[64] = {};
    ASSERT_TRUE(udp_send(a, pair->b_v4, 7000, primer, sizeof primer));
    ASSERT_EQ(udp_receive(b, 1, 2000ms).size(), 1u);
    auto got = burst(a, b, pair->b_v4, 7000, 15, 1000ms);
    ASSERT_EQ(got.size(), 15u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(number(got[i]), i);
    // One per interval.
    std::vector<double> gaps;
    for (size_t i = 1; i < got.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(got[i].at - got[i - 1].at).count());
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GT(gaps[gaps.size() / 2], 20 * 0.8);
    EXPECT_LT(gaps[gaps.size() / 2], 20 * 1.3);
    // A cycle that woke late sends the intervals it missed at once: the long-run pace still holds.
    double span = std::chrono::duration<double, std::milli>(got.back().at - got.front().at).count();
    EXPECT_GT(span, (14 - 2) * 20 * 0.8);
    EXPECT_LT(span, 14 * 20 * 1.5);
    ASSERT_TRUE(eventually([&] { return host->counters().held_now == 0; }));
    auto held = wire_entries(net::Verdict::Held);
    EXPECT_EQ(held.size(), 16u);
    auto out = wire_entries(net::Verdict::Accept);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_THAT(out, Each(Field(&net::WirePacket::injected, true)));
    EXPECT_EQ(host->counters().held_now, 0u);
}

TEST_F(LinuxHostFixture, LowQueueWithoutAnRxFilterPassesAtOnce) {
    load();
    set_interval(500ms);
    ctl->add_filter(FLT_KIND_TX_LOWQ, rule({"udp", "remote-port", "7000"}));
    Fd a = socket_in(pair->a(), pair->a_v4, 0), b = socket_in(pair->b(), pair->b_v4, 7000);
    auto start = std::chrono::steady_clock::now();
    auto got = burst(a, b, pair->b_v4, 7000, 10, 1000ms);
    ASSERT_EQ(got.size(), 10u);
    // The limit is below one 500 ms interval, so even a single paced wait would fail it. Arrival
    // times are converted to the steady clock, so they can be compared with start.
    EXPECT_LT(got.back().at - start, 400ms);
    EXPECT_EQ(wire_entries(net::Verdict::Held).size(), 0u);
}

TEST_F(LinuxHostFixture, RemovingTheLastRxFilterReleasesTheQueue) {
    load();
    set_interval(400ms);
    uint64_t rx = ctl->add_filter(FLT_KIND_RX, rule({"tcp", "local-port", "1"}));
    ctl->add_filter(FLT_KIND_TX_LOWQ, rule({"udp", "remote-port", "7000"}));
    Fd a = socket_in(pair->a(), pair->a_v4, 0), b = socket_in(pair->b(), pair->b_v4, 7000);
    auto start = std::chrono::steady_clock::now();
    burst(a, b, pair->b_v4, 7000, 10, 1ms);
    // All ten must be held before the filter goes, or the late ones would pass without ever having
    // waited and the release would not be tested.
    ASSERT_TRUE(eventually([&] { return host->counters().held == 10; }));
    ctl->delete_filter(FLT_KIND_RX, rx);
    auto got = udp_receive(b, 10, 2000ms);
    ASSERT_EQ(got.size(), 10u);
    // Paced, ten would take four seconds; released, they leave in the next cycle or two.
    EXPECT_LT(got.back().at - start, 1500ms);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(number(got[i]), i);
}

// The kernel queue's waiting packets, from its status file in the namespace.
uint64_t kernel_queue_waiting(const std::string& ns, uint16_t queue) {
    std::string text = NetnsPair::exec(ns, {"cat", "/proc/net/netfilter/nfnetlink_queue"}).output;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        unsigned q = 0, port = 0, total = 0;
        // The first three columns are the queue number, the reader's port id and the number of
        // packets waiting. Lines that do not parse or belong to another queue are passed over.
        if (sscanf(text.c_str() + start, "%u %u %u", &q, &port, &total) == 3 && q == queue) return total;
        start = end + 1;
    }
    // A queue that is not listed also gives 0, so this value alone does not tell an empty queue
    // from an unbound one.
    return 0;
}

// Shaping delays, it never destroys: what the driver lets go of, at its unload or when its
// controller goes, leaves unshaped, once.
TEST_F(LinuxHostFixture, PacketsLetGoOfLeaveUnshapedExactlyOnce) {
    for (bool unloading : {true, false}) {
        SCOPED_TRACE(unloading ? "unload" : "controller exits");
        if (!host) start_host();
        load();
        set_interval(1000ms);
        ctl->add_filter(FLT_KIND_RX, rule({"tcp", "local-port", "1"}));
        ctl->add_filter(FLT_KIND_TX_LOWQ, rule({"udp", "remote-port", "7000"}));
        Fd a = socket_in(pair->a(), pair->a_v4, 0), b = socket_in(pair->b(), pair->b_v4, 7000);
        burst(a, b, pair->b_v4, 7000, 12, 1ms);
        ASSERT_TRUE(eventually([&] { return host->counters().held == 12; }));
        // Held in the hold queue, none in the examined queue's room.
        EXPECT_TRUE(eventually([&] { return kernel_queue_waiting(pair->a(), 1) == 12; }));
        EXPECT_EQ(kernel_queue_waiting(pair->a(), 0), 0u);
        if (unloading)
            unload();
        else
            ctl.reset();
        EXPECT_EQ(udp_receive(b, 12, 1000ms).size(), 12u);
        EXPECT_TRUE(udp_receive(b, 1, 300ms).empty());
        EXPECT_EQ(host->counters().held_now, 0u);
        EXPECT_TRUE(eventually([&] { return kernel_queue_waiting(pair->a(), 1) == 0; }));
        // Each held packet has its "held" entry and one final entry, never two.
        auto wire = wire_entries();
        ASSERT_EQ(wire.size(), 24u);
        EXPECT_EQ(wire_entries(net::Verdict::Held).size(), 12u);
        auto left = wire_entries(net::Verdict::Accept);
        EXPECT_EQ(left.size(), 12u);
        EXPECT_THAT(left, Each(Field(&net::WirePacket::injected, false)));
        // Later packets pass (the driver gone, or with no controller nothing is held).
        auto got = burst(a, b, pair->b_v4, 7000, 5, 1000ms);
        EXPECT_EQ(got.size(), 5u);
        // The held ones decided by the driver letting go, the later ones by the packet thread: both counted.
        auto c = host->counters();
        EXPECT_EQ(c.dropped, 0u);
        EXPECT_EQ(c.accepted, 17u);
        if (driver_loaded) unload();
        ASSERT_EQ(host->stop(), "");
        host.reset();
    }
}

// The reader alone on a burst: some packets get no verdict yet (held), the rest verdicts in runs of
// alike ones. Whatever the runs go out as, a held packet stays held and each packet leaves with
// its own priority.
TEST(LinuxQueueReader, VerdictsInRunsLeaveHeldPacketsHeldAndKeepEachPriority) {
    LINUX_TEST_PREREQUISITES();
    NetnsPair pair;
    PriorityCounter counter(pair.a());
    std::unique_ptr<QueueReader> reader;
    Rules rules;
    {
        InNetns in(pair.a());
        std::string error;
        reader = QueueReader::open(QueueOptions{}, error);
        ASSERT_TRUE(reader) << error;
        ASSERT_EQ(rules.install(RuleOptions{}), "");
    }
    Fd a = [&] {
        InNetns in(pair.a());
        return udp_socket(pair.a_v4, 0);
    }();
    Fd b = [&] {
        InNetns in(pair.b());
        return udp_socket(pair.b_v4, 6000);
    }();
    // By the datagram's number: no verdict (held), or accept with this priority.
    constexpr int kHold = -1;
    const int plan[] = {3, 3, kHold, 3, 3, kHold, 5, 5, 5, 5};
    constexpr int n = (int)std::size(plan);
    for (uint32_t i = 0; i < (uint32_t)n; ++i) {
        uint8_t msg[64] = {};
        memcpy(msg, &i, 4);
        ASSERT_TRUE(udp_send(a, pair.b_v4, 6000, msg, sizeof msg));
    }
    std::map<uint32_t, uint32_t> held;  // number -> queue id
    int seen = 0;
    std::string error;
    for (int tries = 0; seen < n && tries < 50; ++tries) {
        ASSERT_GE(reader->receive(
                      100,
                      [&](const QueuedPacket& q) {
                          ++seen;
                          uint32_t i = 0;
                          ASSERT_GE(q.bytes.size(), 28u + 4u);
                          memcpy(&i, q.bytes.data() + 28, 4);  // after the IPv4 and UDP headers
                          ASSERT_LT(i, (uint32_t)n);
                          if (plan[i] == kHold)
                              held[i] = q.id;
                          else
                              reader->verdict(q.id, true, (uint32_t)plan[i]);
                      },
                      error),
                  0)
            << error;
    }
    ASSERT_EQ(seen, n);
    ASSERT_EQ(held.size(), 2u);
    auto got = udp_receive(b, n, 300ms);
    EXPECT_EQ(got.size(), (size_t)n - 2);
    EXPECT_EQ(counter.read(), (std::array<uint64_t, 8>{0, 0, 0, 4, 0, 4, 0, 0}));
    EXPECT_EQ(kernel_queue_waiting(pair.a(), 0), 2u);

    reader->verdict(held[5], true, 1u, true);
    reader->verdict(held[2], false, std::nullopt, true);
    got = udp_receive(b, 2, 300ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(number(got[0]), 5u);
    EXPECT_EQ(counter.read(), (std::array<uint64_t, 8>{0, 1, 0, 4, 0, 4, 0, 0}));
    EXPECT_EQ(kernel_queue_waiting(pair.a(), 0), 0u);
    EXPECT_EQ(reader->verdict_errors(), 0u);
    InNetns in(pair.a());
    reader.reset();
    EXPECT_EQ(rules.remove(), "");
}

}  // namespace
}  // namespace linux_test

namespace linux_test {
namespace {

// Held packets wait in a queue of their own: however many are held, the examined queue has room
// for the rest of the host's traffic. Held in the examined queue instead, they fill it, and what
// passes it by unexamined is reported.
TEST_F(LinuxHostFixture, HeldPacketsNeverFillTheExaminedQueue) {
    struct Case {
        const char* name;
        uint32_t hold_maxlen;
        size_t held, passed_by;
    } cases[] = {{"hold queue", 8192, 10, 0}, {"held in the examined queue", 0, 4, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctl.reset();
        if (driver_loaded) unload();
        ASSERT_EQ(host->stop(), "");
        host.reset();
        log.clear();
        LinuxHostOptions o = queued();
        o.queue_maxlen = 4;
        o.hold_maxlen = c.hold_maxlen;
        start_host(o);
        load();
        set_interval(1000ms);
        ctl->add_filter(FLT_KIND_RX, rule({"tcp", "local-port", "1"}));
        ctl->add_filter(FLT_KIND_TX_LOWQ, rule({"udp", "remote-port", "7000"}));
        Fd a = socket_in(pair->a(), pair->a_v4, 0), b = socket_in(pair->b(), pair->b_v4, 7000);
        // Spaced, so that only what is held can fill a queue this short.
        for (uint32_t i = 0; i < 10; ++i) {
            ASSERT_TRUE(udp_send(a, pair->b_v4, 7000, &i, sizeof i));
            std::this_thread::sleep_for(5ms);
        }
        auto got = udp_receive(b, 10, 300ms);
        EXPECT_EQ(got.size(), c.passed_by);
        EXPECT_EQ(host->counters().held_now, c.held);
        // Other traffic: examined while the held ones wait, or passing unexamined.
        uint64_t examined = host->counters().examined;
        Fd a2 = socket_in(pair->a(), pair->a_v4, 0), b2 = socket_in(pair->b(), pair->b_v4, 7001);
        EXPECT_EQ(burst(a2, b2, pair->b_v4, 7001, 3, 1000ms).size(), 3u);
        EXPECT_EQ(host->counters().examined - examined, c.passed_by ? 0u : 3u);
        bool said = eventually(
            [&] {
                std::lock_guard lk(log_mu);
                for (const auto& l : log)
                    if (l.find("kernel queue was full") != std::string::npos) return true;
                return false;
            },
            c.passed_by ? 3000ms : 1500ms);
        EXPECT_EQ(said, c.passed_by != 0) << ::testing::PrintToString(log);
    }
}

}  // namespace
}  // namespace linux_test

namespace linux_test {
namespace {

TEST_F(LinuxHostFixture, OnlyTheChosenInterfacesAreQueued) {
    struct Case {
        const char* name;
        std::vector<std::string> interfaces;
        size_t queued;
    } cases[] = {{"default", {}, 4}, {"veth0", {"veth0"}, 4}, {"another", {"veth9"}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(host->stop(), "");
        host.reset();
        LinuxHostOptions o = queued();
        o.interfaces = c.interfaces;
        start_host(o);
        Fd a = socket_in(pair->a(), pair->a_v4, 5300), b = socket_in(pair->b(), pair->b_v4, 5300);
        char msg[16] = {};
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(udp_send(b, pair->a_v4, 5300, msg, sizeof msg));
            ASSERT_TRUE(udp_send(a, pair->b_v4, 5300, msg, sizeof msg));
        }
        EXPECT_EQ(udp_receive(a, 2, 2000ms).size(), 2u);
        EXPECT_EQ(udp_receive(b, 2, 2000ms).size(), 2u);
        EXPECT_EQ(host->counters().examined, c.queued);
    }
}

}  // namespace
}  // namespace linux_test
