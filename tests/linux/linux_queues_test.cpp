// Several examined queues, each with its own reader thread, into the one driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "tests/linux/linux_host_fixture.h"

namespace linux_test {
namespace {

using ::testing::Each;
using ::testing::Field;

constexpr uint16_t kQueues = 4;

// Each queue's last id handed out, from the kernel's status file in the namespace.
std::map<unsigned, unsigned> queue_ids(const std::string& ns) {
    std::istringstream text(NetnsPair::exec(ns, {"cat", "/proc/net/netfilter/nfnetlink_queue"}).output);
    std::map<unsigned, unsigned> ids;
    std::string line;
    while (std::getline(text, line)) {
        unsigned q, port, total, mode, range, dropped, user_dropped, id;
        if (sscanf(line.c_str(), "%u %u %u %u %u %u %u %u", &q, &port, &total, &mode, &range, &dropped, &user_dropped,
                   &id) == 8)
            ids[q] = id;
    }
    return ids;
}

class LinuxQueues : public LinuxHostFixture {
protected:
    void SetUp() override {
        LinuxHostFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(host->stop(), "");
        host.reset();
        LinuxHostOptions o = queued();
        o.queues = kQueues;
        start_host(o);
        if (!HasFatalFailure()) pick_peers();
    }

    // The queue of a connection follows its addresses: peer addresses are added to ns b until one
    // lands in each queue, found by a probe from each (the kernel's hash is seeded at boot).
    void pick_peers() {
        Fd to = socket_in(pair->a(), pair->a_v4, 9999);
        for (int i = 0; i < 64 && peers.size() < kQueues; ++i) {
            std::string addr = "10.77.0." + std::to_string(100 + i);
            ASSERT_EQ(NetnsPair::exec(pair->b(), {"ip", "addr", "add", addr + "/24", "dev", "veth0"}).status, 0);
            auto before = queue_ids(pair->a());
            Fd from = socket_in(pair->b(), addr.c_str(), 0);
            char probe[8] = {};
            ASSERT_TRUE(udp_send(from, pair->a_v4, 9999, probe, sizeof probe));
            ASSERT_EQ(udp_receive(to, 1, 2000ms).size(), 1u);
            ++probes;
            auto after = queue_ids(pair->a());
            for (unsigned q = 0; q < kQueues; ++q)
                if (after[q] != before[q] && !peers.count(q)) peers[q] = addr;
        }
        ASSERT_EQ(peers.size(), kQueues) << "64 addresses did not reach every queue";
    }

    std::map<unsigned, std::string> peers;  // queue -> an ns b address whose connections it reads
    uint64_t probes = 0;
};

// Four senders, one per queue, at once: every packet examined once, counted once, and each
// connection's packets arrive in the order they were sent.
TEST_F(LinuxQueues, FourSendersKeepTheirOrderAndTheCountersAreExact) {
    constexpr uint32_t kEach = 3000;
    std::vector<Fd> to;
    for (unsigned q = 0; q < kQueues; ++q) {
        to.push_back(socket_in(pair->a(), pair->a_v4, (uint16_t)(9100 + q)));
        int big = 8 << 20;
        setsockopt(to.back().get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    }
    std::vector<std::thread> senders;
    for (unsigned q = 0; q < kQueues; ++q)
        senders.emplace_back([&, q] {
            Fd from = socket_in(pair->b(), peers[q].c_str(), 0);
            for (uint32_t i = 0; i < kEach; ++i) {
                uint8_t msg[64] = {};
                memcpy(msg, &i, 4);
                if (!udp_send(from, pair->a_v4, (uint16_t)(9100 + q), msg, sizeof msg)) ADD_FAILURE() << "send " << i;
            }
        });
    for (auto& s : senders) s.join();
    for (unsigned q = 0; q < kQueues; ++q) {
        SCOPED_TRACE("sender " + std::to_string(q));
        auto got = udp_receive(to[q], kEach, 2000ms);
        EXPECT_EQ(got.size(), kEach);
        uint32_t last = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            uint32_t n = 0;
            memcpy(&n, got[i].data.data(), 4);
            if (i) {
                ASSERT_GT(n, last) << "out of order at " << i;
            }
            last = n;
        }
    }
    // Every queue took its sender's share.
    auto ids = queue_ids(pair->a());
    for (unsigned q = 0; q < kQueues; ++q) EXPECT_GE(ids[q], kEach) << "queue " << q;
    uint64_t all = probes + kQueues * kEach;
    ASSERT_TRUE(eventually([&] { return host->counters().examined == all; })) << host->counters().examined;
    auto c = host->counters();
    EXPECT_EQ(c.accepted, all);
    EXPECT_EQ(c.dropped, 0u);
    EXPECT_EQ(c.passed_unexamined, 0u);
    EXPECT_EQ(wire_entries(net::Verdict::Accept).size(), all);
}

// Packets held from every queue, in the one hold queue or each in its own examined queue, leave
// paced and each connection's in order; a stop with packets still held lets them go once, and the
// next start binds the queues again.
TEST_F(LinuxQueues, HeldPacketsOfEveryQueueLeaveInOrderAndAStopLetsTheRestGo) {
    constexpr uint32_t kEach = 6;
    std::vector<Fd> from, to;
    for (unsigned q = 0; q < kQueues; ++q) {
        from.push_back(socket_in(pair->a(), pair->a_v4, 0));
        to.push_back(socket_in(pair->b(), peers[q].c_str(), 7000));
    }
    uint64_t before = probes;  // the first host's
    for (uint32_t hold_maxlen : {8192u, 0u}) {
        SCOPED_TRACE(hold_maxlen ? "hold queue" : "held in the examined queues");
        if (!host) {
            LinuxHostOptions o = queued();
            o.queues = kQueues;
            o.hold_maxlen = hold_maxlen;
            start_host(o);
            before = 0;
        }
        load();
        set_interval(5ms);
        ctl->add_filter(FLT_KIND_RX, rule({"tcp", "local-port", "1"}));
        ctl->add_filter(FLT_KIND_TX_LOWQ, rule({"udp", "remote-port", "7000"}));
        for (uint32_t i = 0; i < kEach; ++i)
            for (unsigned q = 0; q < kQueues; ++q) {
                uint8_t msg[64] = {};
                memcpy(msg, &i, 4);
                ASSERT_TRUE(udp_send(from[q], peers[q].c_str(), 7000, msg, sizeof msg));
            }
        for (unsigned q = 0; q < kQueues; ++q) {
            SCOPED_TRACE("receiver " + std::to_string(q));
            auto got = udp_receive(to[q], kEach, 3000ms);
            ASSERT_EQ(got.size(), kEach);
            for (uint32_t i = 0; i < kEach; ++i) {
                uint32_t n = 0;
                memcpy(&n, got[i].data.data(), 4);
                EXPECT_EQ(n, i);
            }
        }
        ASSERT_TRUE(eventually([&] { return host->counters().held_now == 0; }));
        auto c = host->counters();
        EXPECT_EQ(c.held, kQueues * kEach);
        EXPECT_EQ(c.accepted, before + kQueues * kEach);
        EXPECT_EQ(c.dropped, 0u);
        EXPECT_EQ(c.strays, 0u);
        auto out = wire_entries(net::Verdict::Accept);
        EXPECT_EQ(wire_entries(net::Verdict::Held).size(), kQueues * kEach);
        EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const net::WirePacket& w) { return w.injected; }),
                  (long)(kQueues * kEach));

        // Held again, then stopped: each leaves once, and nothing of the host stays bound.
        set_interval(4s);
        for (unsigned q = 0; q < kQueues; ++q) {
            uint8_t msg[64] = {};
            ASSERT_TRUE(udp_send(from[q], peers[q].c_str(), 7000, msg, sizeof msg));
        }
        ASSERT_TRUE(eventually([&] { return host->counters().held_now == kQueues; }));
        ASSERT_EQ(host->stop(), "");
        host.reset();
        for (unsigned q = 0; q < kQueues; ++q) EXPECT_EQ(udp_receive(to[q], 2, 500ms).size(), 1u) << "receiver " << q;
        EXPECT_TRUE(queue_ids(pair->a()).empty());
        // Before the next host: what the driver still holds refers to this one's packets.
        unload();
    }
    LinuxHostOptions o = queued();
    o.queues = kQueues;
    start_host(o);
    EXPECT_EQ(queue_ids(pair->a()).size(), kQueues + 1u);
}

// Queue numbers that cannot work are refused before anything is touched.
TEST_F(LinuxQueues, QueueRangesThatCannotWorkAreRefused) {
    struct Case {
        uint16_t queue, queues;
        std::optional<uint16_t> hold;
        const char* says;
    } cases[] = {
        {0, 0, std::nullopt, "the queues must number 1 to 64"},
        {0, 65, std::nullopt, "the queues must number 1 to 64"},
        {65534, 4, std::nullopt, "end by 65535"},
        {10, 4, 12, "the hold queue must differ from the queue (10 to 13)"},
    };
    for (const auto& k : cases) {
        LinuxHostOptions o = queued();
        o.queue = k.queue;
        o.queues = k.queues;
        o.hold_queue = k.hold;
        InNetns in(pair->b());
        std::string error;
        EXPECT_FALSE(LinuxHost::start(o, nullptr, error));
        EXPECT_THAT(error, ::testing::HasSubstr(k.says));
    }
}

}  // namespace
}  // namespace linux_test
