// The fast path on the real host: what it lets pass the queue by, and that it changes nothing a
// filter would see.
#include <atomic>

#include "tests/linux/linux_host_fixture.h"

extern const GUID MIRLTS_CALLOUT_RX_GATE_V4, MIRLTS_CALLOUT_RX_GATE_V6, MIRLTS_CALLOUT_RX_HIGHQ_V4,
    MIRLTS_CALLOUT_RX_HIGHQ_V6;

namespace linux_test {
namespace {

using ::testing::Field;

// Where the bits go: the two lowest of the mask for the directions, the rest the generation, in
// order, so every generation maps to its own bits and back.
TEST(LinuxFastPathLayout, DirectionsTakeTheLowestBitsAndGenerationsRoundTrip) {
    struct Case {
        uint32_t mask, out, in, generations;
    } cases[] = {{0x0ff00000, 0x00100000, 0x00200000, 64},
                 {0x0000000f, 1, 2, 4},
                 {0x80010101, 0x1, 0x100, 4},
                 {0xffffffff, 1, 2, 256}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        std::string error;
        auto l = MarkLayout::of(c.mask, error);
        ASSERT_TRUE(l) << error;
        EXPECT_EQ(l->out_bit(), c.out);
        EXPECT_EQ(l->in_bit(), c.in);
        EXPECT_EQ(l->generations(), c.generations);
        EXPECT_EQ(l->generation_mask() | c.out | c.in, c.mask);
        for (uint32_t g : {0u, 1u, 3u, c.generations - 1}) {
            uint32_t bits = l->generation_bits(g);
            EXPECT_EQ(bits & ~l->generation_mask(), 0u);
            EXPECT_EQ(l->generation_of(bits | c.out | c.in), g);
        }
    }
    std::string error;
    EXPECT_FALSE(MarkLayout::of(0x00700000, error));
    EXPECT_THAT(error, ::testing::HasSubstr("at least 4 bits"));
}

class LinuxFastPath : public LinuxHostFixture {
protected:
    // The host as mirlts-host starts it: fast path on, the driver's gates named.
    void restart(bool fast) {
        if (host) {
            ASSERT_EQ(host->stop(), "");
            host.reset();
        }
        LinuxHostOptions o;
        o.fast_path = fast;
        o.dormant = {{MIRLTS_CALLOUT_RX_GATE_V4, {MIRLTS_CALLOUT_RX_HIGHQ_V4}},
                     {MIRLTS_CALLOUT_RX_GATE_V6, {MIRLTS_CALLOUT_RX_HIGHQ_V6}}};
        start_host(o);
    }

    size_t entries(net::Direction dir, uint64_t since = 0, std::optional<uint8_t> priority = std::nullopt) {
        size_t n = 0;
        for (const auto& e : wire_log->slice(since, 1u << 20).packets)
            if (e.dir == dir && (!priority || e.priority == *priority)) ++n;
        return n;
    }

    static void big_buffer(const Fd& fd) {
        int size = 16 << 20;
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    }
};

// A stream no filter touches leaves the queue after its first packets; a filter added for it while
// it streams reaches every packet sent after the add returned: none of them passes unclassified.
TEST_F(LinuxFastPath, FilterAddedWhileBypassedTakesEffectOnTheNextPacket) {
    restart(true);
    load();
    ctl->add_filter(FLT_KIND_TX_PRIO, rule({"udp", "remote-port", "7777", "tag"}, 6));  // someone else's
    Fd a = socket_in(pair->a(), pair->a_v4, 0), b = socket_in(pair->b(), pair->b_v4, 6000);
    big_buffer(b);
    std::atomic<uint32_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        uint8_t msg[64] = {};
        while (!stop.load()) {
            uint32_t i = sent.load();
            std::memcpy(msg, &i, 4);
            if (!udp_send(a, pair->b_v4, 6000, msg, sizeof msg)) break;
            sent.store(i + 1);
            std::this_thread::sleep_for(100us);
        }
    });
    // Bypassed: the stream goes on while the queue sees none of it.
    ASSERT_TRUE(eventually([&] { return host->counters().fast_path.bypassed >= 1; }));
    std::this_thread::sleep_for(200ms);
    uint32_t before = sent.load();
    size_t queued_before = entries(net::Direction::Out);
    EXPECT_LT(queued_before + 200, before) << "the stream should have left the queue";

    uint64_t mark = wire_log->slice(0, 1).next;
    ctl->add_filter(FLT_KIND_TX_PRIO, rule({"udp", "remote-port", "6000", "tag"}, 6));
    uint32_t after_add = sent.load();
    std::this_thread::sleep_for(200ms);
    stop = true;
    sender.join();
    uint32_t total = sent.load();
    EXPECT_EQ(udp_receive(b, total, 1000ms).size(), total);
    EXPECT_GE(entries(net::Direction::Out, mark, 6), total - after_add);
    EXPECT_EQ(host->counters().fast_path.generation_errors, 0u);
}

// The same traffic with the fast path on and off: frame counters while shaping, priorities of
// matched packets and what arrives stay the same; only untouched traffic leaves the queue.
TEST_F(LinuxFastPath, OnAndOffSeeTheSameFilteredTraffic) {
    struct Run {
        FRAME_STATISTICS frames;
        size_t prio6 = 0, arrived = 0, queued_in = 0;
    };
    struct Scenario {
        const char* name;
        bool rx_filter;  // wakes the gate: every inbound packet is metered
        bool tx_filter;  // matches the outbound stream
    } scenarios[] = {
        {"rx filter", true, false}, {"tx filter", false, true}, {"both", true, true}, {"none", false, false}};
    constexpr int kPackets = 300;
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        std::optional<Run> runs[2];
        for (bool fast : {false, true}) {
            if (driver_loaded) unload();
            restart(fast);
            load();
            ctl->add_filter(FLT_KIND_TX_PRIO, rule({"udp", "remote-port", "7777", "tag"}, 4));
            if (s.rx_filter) ctl->add_filter(FLT_KIND_RX, rule({"udp", "local-port", "5999"}));
            if (s.tx_filter) ctl->add_filter(FLT_KIND_TX_PRIO, rule({"udp", "remote-port", "6000", "tag"}, 6));
            Fd a = socket_in(pair->a(), pair->a_v4, 5000), b = socket_in(pair->b(), pair->b_v4, 6000);
            big_buffer(a);
            big_buffer(b);
            uint8_t msg[64] = {};
            for (int i = 0; i < kPackets; ++i) {
                ASSERT_TRUE(udp_send(a, pair->b_v4, 6000, msg, sizeof msg));
                ASSERT_TRUE(udp_send(b, pair->a_v4, 5000, msg, sizeof msg));
                if (i % 20 == 0) std::this_thread::sleep_for(2ms);  // lets marks land mid-stream
            }
            Run r;
            r.arrived = udp_receive(a, kPackets, 1000ms).size() + udp_receive(b, kPackets, 1000ms).size();
            r.frames = ctl->frame_statistics();
            r.prio6 = entries(net::Direction::Out, 0, 6);
            r.queued_in = entries(net::Direction::In);
            runs[fast] = r;
        }
        const Run &off = *runs[0], &on = *runs[1];
        EXPECT_EQ(on.arrived, 2u * kPackets);
        EXPECT_EQ(off.arrived, 2u * kPackets);
        EXPECT_EQ(on.frames.highq_frames, off.frames.highq_frames);
        EXPECT_EQ(on.frames.lowq_frames, off.frames.lowq_frames);
        EXPECT_EQ(on.frames.lowq_bytes, off.frames.lowq_bytes);
        EXPECT_EQ(on.prio6, off.prio6);
        EXPECT_EQ(off.prio6, s.tx_filter ? (size_t)kPackets : 0u);
        if (s.rx_filter) {
            EXPECT_EQ(on.queued_in, (size_t)kPackets) << "an rx filter keeps all inbound queued";
        } else {
            EXPECT_LT(on.queued_in, (size_t)kPackets) << "untouched inbound leaves the queue";
        }
    }
}

// A mask of four bits holds four generations: after four adds the first comes back. A connection
// that went quiet while bypassed still carries it, and must not pass again unclassified once a
// filter for it exists.
TEST_F(LinuxFastPath, AGenerationComingBackFindsNoStaleMark) {
    if (host) {
        ASSERT_EQ(host->stop(), "");
        host.reset();
    }
    LinuxHostOptions o;
    o.ct_mark_mask = 0x000f0000;
    start_host(o);
    load();
    Fd a = socket_in(pair->a(), pair->a_v4, 0), b = socket_in(pair->b(), pair->b_v4, 6000);
    big_buffer(b);
    uint8_t msg[64] = {};
    auto send_some = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(udp_send(a, pair->b_v4, 6000, msg, sizeof msg));
            std::this_thread::sleep_for(1ms);
        }
    };
    send_some(50);
    ASSERT_TRUE(eventually([&] { return host->counters().fast_path.marks_written >= 1; }));
    send_some(50);
    uint64_t before = entries(net::Direction::Out);
    EXPECT_LT(before, 100u) << "bypassed before the adds";
    // Quiet from here: the matching filter, then three others, bring the first generation back.
    uint64_t first = host->counters().fast_path.generation_moves;
    ctl->add_filter(FLT_KIND_TX_PRIO, rule({"udp", "remote-port", "6000", "tag"}, 6));
    for (uint16_t p : {7001, 7002, 7003})
        ctl->add_filter(FLT_KIND_TX_PRIO, rule({"udp", "remote-port", std::to_string(p)}, 2));
    ASSERT_EQ(host->counters().fast_path.generation_moves, first + 4);
    uint64_t mark = wire_log->slice(0, 1).next;
    send_some(20);
    EXPECT_EQ(udp_receive(b, 120, 1000ms).size(), 120u);
    EXPECT_EQ(entries(net::Direction::Out, mark, 6), 20u) << "every packet after the adds classified";
}

// Both families and both directions leave the queue once decided, TCP as well as UDP; the packets
// that open and close a TCP connection are still queued, so its flow starts and ends.
TEST_F(LinuxFastPath, BothFamiliesAndProtocolsLeaveTheQueueButTcpEndsAreSeen) {
    restart(true);
    load();
    struct Case {
        const char* name;
        const char *a_addr, *b_addr;
    } cases[] = {{"IPv4", pair->a_v4, pair->b_v4}, {"IPv6", pair->a_v6, pair->b_v6}};
    uint16_t port = 6100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++port;
        Fd a = socket_in(pair->a(), c.a_addr, port), b = socket_in(pair->b(), c.b_addr, port);
        big_buffer(a);
        uint8_t msg[64] = {};
        uint64_t mark = wire_log->slice(0, 1).next;
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(udp_send(b, c.a_addr, port, msg, sizeof msg));  // in at a
            ASSERT_TRUE(udp_send(a, c.b_addr, port, msg, sizeof msg));  // out of a
            std::this_thread::sleep_for(500us);
        }
        EXPECT_EQ(udp_receive(a, 200, 1000ms).size(), 200u);
        EXPECT_EQ(udp_receive(b, 200, 1000ms).size(), 200u);
        EXPECT_LT(entries(net::Direction::Out, mark), 100u);
        EXPECT_LT(entries(net::Direction::In, mark), 100u);

        // TCP: a connects to b, both send, then a closes.
        socklen_t len;
        auto addr = sockaddr_of(c.b_addr, (uint16_t)(port + 1000), &len);
        Fd listener = [&] {
            InNetns in(pair->b());
            Fd l(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
            EXPECT_EQ(bind(l.get(), (sockaddr*)&addr, len), 0);
            EXPECT_EQ(listen(l.get(), 1), 0);
            return l;
        }();
        Fd client = [&] {
            InNetns in(pair->a());
            return Fd(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        }();
        ASSERT_EQ(connect(client.get(), (sockaddr*)&addr, len), 0);
        Fd server(accept(listener.get(), nullptr, nullptr));
        char buf[1000] = {};
        size_t got = 0;
        size_t queued_before = entries(net::Direction::Out);
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(send(client.get(), buf, 100, 0), 100);
            ASSERT_EQ(send(server.get(), buf, 100, 0), 100);
            std::this_thread::sleep_for(500us);
        }
        EXPECT_LT(entries(net::Direction::Out) - queued_before, 100u) << "the stream left the queue";
        uint64_t tcp_mark = wire_log->slice(0, 1).next;
        shutdown(client.get(), SHUT_WR);
        shutdown(server.get(), SHUT_WR);
        for (;;) {
            pollfd p{client.get(), POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            ssize_t n = recv(client.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got += (size_t)n;
        }
        EXPECT_EQ(got, 200u * 100);
        // Both FINs went through the queue: the connection is forgotten.
        EXPECT_GE(entries(net::Direction::Out, tcp_mark) + entries(net::Direction::In, tcp_mark), 2u);
        EXPECT_TRUE(eventually([&] {
            for (const auto& f : host->flows())
                if (f.protocol == 6 && f.remote_port == port + 1000) return false;
            return true;
        }));
        EXPECT_GT(host->counters().fast_path.bypassed, 0u);
    }
}

// Rules someone else removed come back with an empty set; the generation in force counts again,
// so what was bypassed before stays out of the queue.
TEST_F(LinuxFastPath, RulesPutBackKeepTheBypass) {
    restart(true);
    Fd a = socket_in(pair->a(), pair->a_v4, 0), b = socket_in(pair->b(), pair->b_v4, 6000);
    big_buffer(b);
    uint8_t msg[64] = {};
    auto send_some = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(udp_send(a, pair->b_v4, 6000, msg, sizeof msg));
            std::this_thread::sleep_for(1ms);
        }
    };
    send_some(50);
    ASSERT_TRUE(eventually([&] { return host->counters().fast_path.marks_written >= 1; }));
    ASSERT_EQ(NetnsPair::exec(pair->a(), {"nft", "flush", "ruleset"}).status, 0);
    ASSERT_TRUE(eventually([&] { return host->counters().rules_gone >= 1; }, 5000ms));
    ASSERT_TRUE(eventually([&] { return queue_rules(pair->a()).find("mirlts_fp") != std::string::npos; }));
    // The flush took the tracking rule too: the connection may be decided and marked once more, and on
    // a busy machine that mark lands late. Once most of a round passes the queue by, it must stay so.
    size_t sent = 50;
    bool bypassed = false;
    for (int round = 0; round < 50 && !bypassed; ++round) {
        uint64_t before = wire_log->slice(0, 1).next;
        send_some(20);
        sent += 20;
        std::this_thread::sleep_for(20ms);
        bypassed = entries(net::Direction::Out, before) < 10;
    }
    ASSERT_TRUE(bypassed) << "no round passed the queue by once the rules were back";
    uint64_t mark = wire_log->slice(0, 1).next;
    send_some(100);
    sent += 100;
    EXPECT_EQ(udp_receive(b, sent, 1000ms).size(), sent);
    EXPECT_LT(entries(net::Direction::Out, mark), 10u);
}

// Off, every packet is queued as before; a mask too narrow for the layout is refused at start.
TEST_F(LinuxFastPath, OffQueuesEverythingAndANarrowMaskIsRefused) {
    restart(false);
    Fd a = socket_in(pair->a(), pair->a_v4, 0), b = socket_in(pair->b(), pair->b_v4, 6000);
    uint8_t msg[64] = {};
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(udp_send(a, pair->b_v4, 6000, msg, sizeof msg));
    EXPECT_EQ(udp_receive(b, 100, 1000ms).size(), 100u);
    EXPECT_EQ(entries(net::Direction::Out), 100u);
    EXPECT_THAT(queue_rules(pair->a()), ::testing::Not(::testing::HasSubstr("mirlts_fp")));
    ASSERT_EQ(host->stop(), "");
    host.reset();

    LinuxHostOptions o;
    o.ct_mark_mask = 0x00700000;
    InNetns in(pair->a());
    std::string error;
    EXPECT_FALSE(LinuxHost::start(o, nullptr, error));
    EXPECT_THAT(error, ::testing::HasSubstr("at least 4 bits"));
    EXPECT_EQ(queue_rules(pair->a()), "");
}

}  // namespace
}  // namespace linux_test
