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

    // Where the next wire entry goes: what a later count starts from.
    uint64_t wire_end() { return wire_log->next(); }

    // What the fast path did and what the kernel holds, for a failure's message.
    std::string state() {
        FastPath::Counters c = host->counters().fast_path;
        std::string out = "fast path: decided " + std::to_string(c.decided) + ", bypassed " +
                          std::to_string(c.bypassed) + ", marks written " + std::to_string(c.marks_written) +
                          ", mark errors " + std::to_string(c.mark_errors) + ", generation moves " +
                          std::to_string(c.generation_moves) + ", generation errors " +
                          std::to_string(c.generation_errors) + "\nrules:\n" + queue_rules(pair->a());
        for (const char* family : {"ip", "ip6", "inet"})
            out += NetnsPair::exec(pair->a(), {"nft", "list", "set", family,
                                               family == std::string("inet") ? "mirlts" : "filter", kBypassSet})
                       .output +
                   "\n";
        return out + "connections:\n" + NetnsPair::exec(pair->a(), {"cat", "/proc/net/nf_conntrack"}).output;
    }

    // Sends `n` datagrams 1 ms apart and waits until all arrived: by then each one that was queued
    // is in the wire log. The entries logged meanwhile in `dir`.
    size_t send_round(const Fd& from, const Fd& to, const char* addr, uint16_t port, int n,
                      net::Direction dir = net::Direction::Out) {
        uint64_t since = wire_end();
        uint8_t msg[64] = {};
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(udp_send(from, addr, port, msg, sizeof msg));
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(udp_receive(to, (size_t)n, 2000ms).size(), (size_t)n);
        return entries(dir, since);
    }

    // Rounds of 20 until one passes the queue by whole; the first packets of a connection are
    // queued until its mark lands, which on a busy machine takes a while. `rounds` says what each
    // round queued.
    bool until_bypassed(const Fd& from, const Fd& to, const char* addr, uint16_t port, std::string& rounds,
                        net::Direction dir = net::Direction::Out) {
        for (int i = 0; i < 50; ++i) {
            size_t queued = send_round(from, to, addr, port, 20, dir);
            rounds += std::to_string(queued) + " ";
            if (queued == 0) return true;
        }
        return false;
    }

    // Up to `n` bytes from a stream, waiting at most 2 s for each part.
    static size_t read_exactly(const Fd& fd, size_t n) {
        std::vector<char> buf(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{fd.get(), POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            ssize_t r = recv(fd.get(), buf.data() + got, n - got, 0);
            if (r <= 0) break;
            got += (size_t)r;
        }
        return got;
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
    EXPECT_TRUE(eventually([&] { return sent.load() > entries(net::Direction::Out) + 200; }, 20000ms))
        << "the stream should have left the queue\n"
        << state();

    uint64_t mark = wire_end();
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

// Inbound leaves the queue only while no rx filter exists; the first one, even for another
// connection, wakes the gate, which meters every inbound packet from the next one on.
TEST_F(LinuxFastPath, TheFirstRxFilterQueuesBypassedInboundAgain) {
    restart(true);
    load();
    Fd a = socket_in(pair->a(), pair->a_v4, 5000), b = socket_in(pair->b(), pair->b_v4, 6000);
    big_buffer(a);
    std::string rounds;
    ASSERT_TRUE(until_bypassed(b, a, pair->a_v4, 5000, rounds, net::Direction::In)) << rounds << "\n" << state();
    ctl->add_filter(FLT_KIND_RX, rule({"udp", "local-port", "5000"}));
    EXPECT_EQ(send_round(b, a, pair->a_v4, 5000, 20, net::Direction::In), 20u) << state();
}

// A filter reaches only its own layer's direction: with every inbound packet metered (an rx filter
// exists) and only outbound passing by, an rx filter for the connection withdraws nothing, and its
// effect shows on the next inbound packet all the same. A controller adding a filter for each new
// connection would otherwise send every connection's outbound back through the queue each time.
TEST_F(LinuxFastPath, AnAddForTheOtherDirectionMovesNothing) {
    restart(true);
    load();
    ctl->add_filter(FLT_KIND_RX, rule({"udp", "local-port", "5999"}));
    Fd a = socket_in(pair->a(), pair->a_v4, 5000), b = socket_in(pair->b(), pair->b_v4, 6000);
    big_buffer(a);
    big_buffer(b);
    std::string rounds;
    ASSERT_TRUE(until_bypassed(a, b, pair->b_v4, 6000, rounds)) << rounds << "\n" << state();
    EXPECT_EQ(send_round(b, a, pair->a_v4, 5000, 20, net::Direction::In), 20u) << "inbound is metered";
    uint64_t moves = host->counters().fast_path.generation_moves;
    ctl->add_filter(FLT_KIND_RX, rule({"udp", "local-port", "5000"}));
    EXPECT_EQ(host->counters().fast_path.generation_moves, moves) << state();
    uint64_t since = wire_end();
    EXPECT_EQ(send_round(b, a, pair->a_v4, 5000, 20, net::Direction::In), 20u);
    EXPECT_EQ(entries(net::Direction::In, since, 7), 20u) << "the rx filter's priority on every packet";
    EXPECT_EQ(send_round(a, b, pair->b_v4, 6000, 20), 0u) << "outbound still passes by\n" << state();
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
            Run r;
            // In rounds, each received whole before the next: marks land mid-stream however busy
            // the machine is.
            for (int round = 0; round < kPackets / 20; ++round) {
                for (int i = 0; i < 20; ++i) {
                    ASSERT_TRUE(udp_send(a, pair->b_v4, 6000, msg, sizeof msg));
                    ASSERT_TRUE(udp_send(b, pair->a_v4, 5000, msg, sizeof msg));
                }
                r.arrived += udp_receive(a, 20, 2000ms).size() + udp_receive(b, 20, 2000ms).size();
            }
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

// A mask of four bits holds four generations: after four moves the first comes back. A connection
// that went quiet while bypassed still carries it, and must not pass again unclassified once a
// filter for it exists. Another connection, marked again before each add, makes each add move; an
// add with nothing marked since the last move has nothing to withdraw and moves nothing.
TEST_F(LinuxFastPath, AGenerationComingBackFindsNoStaleMark) {
    if (host) {
        ASSERT_EQ(host->stop(), "");
        host.reset();
    }
    LinuxHostOptions o;
    o.ct_mark_mask = 0x000f0000;
    start_host(o);
    load();
    Fd quiet = socket_in(pair->a(), pair->a_v4, 0), b = socket_in(pair->b(), pair->b_v4, 6000);
    Fd busy = socket_in(pair->a(), pair->a_v4, 0), b2 = socket_in(pair->b(), pair->b_v4, 6001);
    big_buffer(b);
    big_buffer(b2);
    std::string rounds;
    ASSERT_TRUE(until_bypassed(quiet, b, pair->b_v4, 6000, rounds)) << "never bypassed before the adds: " << rounds;
    uint64_t first = host->counters().fast_path.generation_moves;
    ctl->add_filter(FLT_KIND_TX_PRIO, rule({"udp", "remote-port", "6000", "tag"}, 6));
    ctl->add_filter(FLT_KIND_TX_PRIO, rule({"udp", "remote-port", "7000"}, 2));
    EXPECT_EQ(host->counters().fast_path.generation_moves, first + 1) << "nothing was marked since the last move";
    for (uint16_t p : {7001, 7002, 7003}) {
        rounds.clear();
        ASSERT_TRUE(until_bypassed(busy, b2, pair->b_v4, 6001, rounds)) << rounds;
        ctl->add_filter(FLT_KIND_TX_PRIO, rule({"udp", "remote-port", std::to_string(p)}, 2));
    }
    ASSERT_EQ(host->counters().fast_path.generation_moves, first + 4);
    uint64_t mark = wire_end();
    send_round(quiet, b, pair->b_v4, 6000, 20);
    EXPECT_EQ(entries(net::Direction::Out, mark, 6), 20u) << "every packet after the adds classified\n" << state();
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
        std::string rounds;
        EXPECT_TRUE(until_bypassed(a, b, c.b_addr, port, rounds)) << "outbound: " << rounds;
        rounds.clear();
        EXPECT_TRUE(until_bypassed(b, a, c.a_addr, port, rounds, net::Direction::In)) << "inbound: " << rounds;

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
        char buf[2000] = {};
        // Both ends send and read in rounds; a round that passes the queue by whole, both ways,
        // shows the stream left it.
        bool left = false;
        rounds.clear();
        for (int round = 0; round < 50 && !left; ++round) {
            uint64_t since = wire_end();
            for (int i = 0; i < 20; ++i) {
                ASSERT_EQ(send(client.get(), buf, 100, 0), 100);
                ASSERT_EQ(send(server.get(), buf, 100, 0), 100);
                std::this_thread::sleep_for(500us);
            }
            ASSERT_EQ(read_exactly(server, 2000), 2000u);
            ASSERT_EQ(read_exactly(client, 2000), 2000u);
            size_t queued = entries(net::Direction::Out, since) + entries(net::Direction::In, since);
            rounds += std::to_string(queued) + " ";
            left = queued == 0;
        }
        EXPECT_TRUE(left) << "the stream never left the queue: " << rounds;
        uint64_t tcp_mark = wire_end();
        size_t got = 0;
        shutdown(client.get(), SHUT_WR);
        shutdown(server.get(), SHUT_WR);
        for (;;) {
            pollfd p{client.get(), POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            ssize_t n = recv(client.get(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got += (size_t)n;
        }
        EXPECT_EQ(got, 0u) << "nothing was left to read";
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
    std::string rounds;
    ASSERT_TRUE(until_bypassed(a, b, pair->b_v4, 6000, rounds)) << "never bypassed: " << rounds << "\n" << state();
    ASSERT_EQ(NetnsPair::exec(pair->a(), {"nft", "flush", "ruleset"}).status, 0);
    ASSERT_TRUE(eventually([&] { return host->counters().rules_gone >= 1; }, 5000ms));
    ASSERT_TRUE(eventually([&] { return queue_rules(pair->a()).find("mirlts_fp") != std::string::npos; }));
    // The set's elements come back just after the rules, and the flush took the tracking rule too:
    // the first packets after may be queued and marked once more.
    rounds.clear();
    ASSERT_TRUE(until_bypassed(a, b, pair->b_v4, 6000, rounds))
        << "no round passed the queue by once the rules were back (queued per round: " << rounds << ")\n"
        << state();
    EXPECT_EQ(send_round(a, b, pair->b_v4, 6000, 100), 0u) << state();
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
