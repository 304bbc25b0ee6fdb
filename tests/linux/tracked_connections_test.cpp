// The tracked connection table against the engine, in a namespace of the test's own, with real
// sockets whose packets the test hands to the table as the queue reader would.
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "linux/tracked_connections.h"
#include "tests/linux/scratch_netns.h"
#include "tests/platform/fwp_fixture.h"
#include "testsupport/test_sockets.h"

namespace {

namespace pt = platform::testing;
using mirlts::linuxhost::kTcpAck;
using mirlts::linuxhost::kTcpFin;
using mirlts::linuxhost::kTcpRst;
using mirlts::linuxhost::kTcpSyn;
using mirlts::linuxhost::PacketTuple;
using mirlts::linuxhost::TrackedConnections;
using mirlts::linuxhost::TrackedOptions;
using Clock = std::chrono::steady_clock;

// What one ALE classify saw.
struct Seen {
    UINT16 layer;
    UINT64 pid;
    UINT16 local_port;
    UINT32 flags;
};

// Runs the engine fixture inside a network namespace and records what the classifies see at the
// connect, accept and established layers. The table is not made here but in start(), so a test can
// open connections or add a blocking filter before it exists.
class LinuxTrackedConnections : public fwptest::EngineTest {
protected:
    void SetUp() override {
        fwptest::EngineTest::SetUp();
        std::string why = ns_.enter();
        // An error that begins with "needs root" skips the test, and any other error fails it.
        // Both return from SetUp before the filters are added, while TearDown still runs.
        if (why.rfind("needs root", 0) == 0) GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        body_ = [this](const FWPS_INCOMING_VALUES0* v, const FWPS_INCOMING_METADATA_VALUES0* m, void*,
                       const FWPS_FILTER0*, UINT64, FWPS_CLASSIFY_OUT0*) {
            // Each layer numbers its own fields, so the index of the flags depends on the layer
            // that is being classified.
            bool est = v->layerId == FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4;
            UINT32 flags = v->incomingValue[est ? (UINT32)FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_FLAGS
                                                : (UINT32)FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS]
                               .value.uint32;
            // The lock pairs with the one in seen(), so a test can copy the list while a classify
            // on another thread appends to it.
            std::lock_guard lk(mu_);
            seen_.push_back({v->layerId, m->processId,
                             v->incomingValue[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_PORT].value.uint16, flags});
        };
        for (const GUID& layer :
             {FWPM_LAYER_ALE_AUTH_CONNECT_V4, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4}) {
            fwptest::FilterShape s;
            s.layer = layer;
            // The filters get the address of body_, not a copy made here, so the member has to
            // stay in place until the engine is torn down.
            s.body = &body_;
            add(s);
        }
    }

    void TearDown() override {
        // The table goes first because its own thread ends flows in the engine. It is null when
        // the test was skipped or failed before start().
        if (table_) table_->stop();
        table_.reset();
        fwptest::EngineTest::TearDown();
    }

    // Uses EXPECT because an ASSERT cannot return from a function with a result. A failed start is
    // therefore reported, but the test goes on with the table.
    TrackedConnections& start(TrackedOptions o = fast()) {
        table_ = std::make_unique<TrackedConnections>(o);
        EXPECT_EQ(table_->start(), "");
        return *table_;
    }

    static TrackedOptions fast() {
        TrackedOptions o;
        // The waits for a flow to end in these tests are 1,000 to 2,500 ms, so a sweep every 200
        // ms gives the table several chances within each of them.
        o.sweep_interval = std::chrono::milliseconds(200);
        o.tick = std::chrono::milliseconds(10);
        return o;
    }

    // Local and remote are seen from one socket's side and do not swap with the direction. A
    // client's SYN and the SYN-ACK it gets back have the same ports here, and only `outbound`
    // differs.
    static PacketTuple tuple(uint8_t protocol, uint16_t local_port, uint16_t remote_port, bool outbound,
                             uint8_t flags) {
        PacketTuple t;
        t.protocol = protocol;
        t.local = {127, 0, 0, 1};
        t.remote = {127, 0, 0, 1};
        t.local_port = local_port;
        t.remote_port = remote_port;
        t.direction = mirlts::net::direction_of(outbound);
        t.tcp_flags = flags;
        return t;
    }

    // Waits up to `limit` for the flow to leave the engine; how long that took, or nothing.
    static std::optional<std::chrono::milliseconds> gone_within(UINT64 handle, std::chrono::milliseconds limit) {
        // Looks every 5 ms, so the time returned can be a little later than the real end. With a
        // limit of 0 the loop never looks and the result is empty.
        auto t0 = Clock::now();
        while (Clock::now() - t0 < limit) {
            if (!platform::fwp::flow_exists(handle))
                return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    std::vector<Seen> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }

    mirlts::testing::TestNetns ns_;
    fwptest::ClassifyBody body_;
    std::mutex mu_;
    std::vector<Seen> seen_;
    std::unique_ptr<TrackedConnections> table_;
};

namespace mt = mirlts::testing;

TEST_F(LinuxTrackedConnections, TcpBecomesAFlowWithItsOwnerAndEndsSoonAfterBothFins) {
    auto& table = start();
    // The connection is opened after start(), so the table first hears of it through packet() and
    // not as a connection that already existed.
    mt::TcpLoop c;
    // The kernel has finished its handshake by now, and the flags given here are the test's own.
    // What is real is the socket behind the ports, from which the owner is found.
    auto syn = table.packet(tuple(6, c.client_port, c.listen_port, true, kTcpSyn));
    ASSERT_TRUE(syn.first);
    ASSERT_TRUE(syn.permitted);
    EXPECT_EQ(syn.pid, (uint64_t)getpid());
    EXPECT_TRUE(platform::fwp::flow_exists(syn.flow_handle));
    auto s = seen();
    // One SYN gives two classifies in a fixed order: the connect layer authorizes it, then the
    // established layer sees the flow that came of it.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].layer, FWPS_LAYER_ALE_AUTH_CONNECT_V4);
    EXPECT_EQ(s[1].layer, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4);
    for (const Seen& x : s) {
        EXPECT_EQ(x.pid, (UINT64)getpid());
        EXPECT_EQ(x.local_port, c.client_port);
        EXPECT_EQ(x.flags & FWP_CONDITION_FLAG_IS_LOOPBACK, FWP_CONDITION_FLAG_IS_LOOPBACK);
    }

    // The rest of the connection: same flow, nothing classified again.
    for (auto [out, flags] : std::initializer_list<std::pair<bool, uint8_t>>{{false, kTcpSyn | kTcpAck},
                                                                             {true, kTcpAck},
                                                                             {true, kTcpAck},
                                                                             {true, kTcpFin | kTcpAck},
                                                                             {false, kTcpAck},
                                                                             {false, kTcpFin | kTcpAck}}) {
        auto p = table.packet(tuple(6, c.client_port, c.listen_port, out, flags));
        EXPECT_FALSE(p.first);
        EXPECT_EQ(p.flow_handle, syn.flow_handle);
        EXPECT_EQ(p.pid, (uint64_t)getpid());
    }
    // Both FINs have been handed over, yet the entry must not vanish at once. If it did, this ACK
    // would find no flow.
    auto last_ack = table.packet(tuple(6, c.client_port, c.listen_port, true, kTcpAck));
    EXPECT_EQ(last_ack.flow_handle, syn.flow_handle) << "the last ACK still belongs to it";
    EXPECT_EQ(seen().size(), 2u);

    // The wait is longer than the time allowed, which tells a late end from a missing one: a flow
    // gone after 1,200 ms passes the first check and fails the second.
    auto took = gone_within(syn.flow_handle, std::chrono::milliseconds(1500));
    ASSERT_TRUE(took.has_value()) << "the flow outlived its connection";
    EXPECT_LT(took->count(), 1000);
    EXPECT_EQ(table.tracked(), 0u);
    // A stray retransmission afterwards starts nothing; a new SYN on the same ports does.
    EXPECT_EQ(table.packet(tuple(6, c.client_port, c.listen_port, false, kTcpFin | kTcpAck)).flow, 0u);
    EXPECT_EQ(table.packet(tuple(6, c.client_port, c.listen_port, true, kTcpAck)).flow, 0u);
    auto again = table.packet(tuple(6, c.client_port, c.listen_port, true, kTcpSyn));
    EXPECT_TRUE(again.first);
    // The ports are the same as before, but the new connection must not take over the identity of
    // the one that ended.
    EXPECT_NE(again.flow, syn.flow);
    auto n = table.counters();
    // The first SYN and the second one make two starts, and the stray packets add none. Only the
    // first connection has ended, as the second is still open.
    EXPECT_EQ(n.started, 2u);
    EXPECT_EQ(n.ended, 1u);
}

TEST_F(LinuxTrackedConnections, ResetsEndFlowsAndAnInboundFirstPacketIsAccepted) {
    auto& table = start();
    mt::TcpLoop c;
    // Seen from the server's side: the peer's SYN arrives, so it was accepted here.
    auto syn = table.packet(tuple(6, c.listen_port, c.client_port, false, kTcpSyn));
    ASSERT_TRUE(syn.first);
    EXPECT_EQ(syn.pid, (uint64_t)getpid()) << "the listener's owner";
    auto s = seen();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0].layer, FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4);
    auto list = table.list();
    // The same connection also has a client end in this namespace, but no packet was handed over
    // from that side, so the table holds the server's view alone.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].outbound());
    // One reset from either side is enough, with no FIN before it. This one goes out from the
    // server's side.
    table.packet(tuple(6, c.listen_port, c.client_port, true, kTcpRst));
    EXPECT_TRUE(gone_within(syn.flow_handle, std::chrono::milliseconds(1000)).has_value());

    auto rst = table.packet(tuple(6, 40001, 40002, true, kTcpRst | kTcpAck));
    EXPECT_EQ(rst.flow, 0u) << "a reset of a connection never seen starts nothing";
}

TEST_F(LinuxTrackedConnections, AnAleBlockDropsTheFirstPacketAndForgetsTheConnection) {
    fwptest::FilterShape block;
    block.layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
    block.action = FWP_ACTION_BLOCK;
    block.weight = 100;
    // The block is in place before the table starts, so the very first SYN meets it.
    add(block);
    auto& table = start();
    mt::TcpLoop c;
    // The second round uses the same tuple. Had the table kept an entry after the first block,
    // this SYN would not be `first` and the blocked count would stay at 1 instead of 2.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto p = table.packet(tuple(6, c.client_port, c.listen_port, true, kTcpSyn));
        EXPECT_TRUE(p.first) << "every retried SYN is classified again";
        EXPECT_FALSE(p.permitted);
        EXPECT_EQ(p.flow_handle, 0u);
    }
    EXPECT_EQ(table.tracked(), 0u);
    EXPECT_EQ(table.counters().blocked, 2u);
    // The established layer comes after a permit, so a blocked connect must leave no record there.
    for (const Seen& x : seen()) EXPECT_NE(x.layer, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4);
    // The inbound side is not blocked by a connect filter.
    EXPECT_TRUE(table.packet(tuple(6, c.listen_port, c.client_port, false, kTcpSyn)).permitted);
}

TEST_F(LinuxTrackedConnections, UdpEndsWhenItsSocketClosesOrTheKernelForgetsIt) {
    auto& table = start();
    int a = mt::udp_socket();
    int b = mt::udp_socket();
    uint16_t pa = mt::local_port(a), pb = mt::local_port(b);
    // A real datagram goes out so that the kernel has an entry for the exchange. The flow of b
    // depends on it later, when forget_udp() removes it.
    ASSERT_TRUE(mt::udp_send(a, pb));

    // One datagram gives two flows, because each socket has its own view of it: outbound from pa
    // to pb for a, and inbound at pb from pa for b.
    auto from_a = table.packet(tuple(17, pa, pb, true, 0));
    auto to_b = table.packet(tuple(17, pb, pa, false, 0));
    ASSERT_TRUE(from_a.first);
    ASSERT_TRUE(to_b.first);
    EXPECT_EQ(from_a.pid, (uint64_t)getpid());
    EXPECT_EQ(table.packet(tuple(17, pa, pb, false, 0)).flow, from_a.flow) << "the reply is the same connection";

    // a's socket closes: its flow ends at the next sweep; b's stays while its socket and the
    // kernel's entry live.
    close(a);
    EXPECT_TRUE(gone_within(from_a.flow_handle, std::chrono::milliseconds(2500)).has_value());
    EXPECT_TRUE(platform::fwp::flow_exists(to_b.flow_handle));
    // What is left is the flow of b. The two share one exchange, so ending one must not take the
    // other along.
    EXPECT_EQ(table.tracked(), 1u);

    // The kernel forgets the exchange (as a short timeout would): b's flow ends too.
    ASSERT_TRUE(mt::forget_udp(pa, pb));
    EXPECT_TRUE(gone_within(to_b.flow_handle, std::chrono::milliseconds(2500)).has_value());
    EXPECT_EQ(table.counters().ended, 2u) << "each end once";
    close(b);
}

TEST_F(LinuxTrackedConnections, ConnectionsThatNeverGotThroughOrLostTheirSocketEnd) {
    TrackedOptions o = fast();
    // A flow the kernel has not confirmed may live 300 ms here. With a sweep every 200 ms it
    // should go after about half a second, well inside the 2,500 ms waited below.
    o.unconfirmed_limit = std::chrono::milliseconds(300);
    auto& table = start(o);
    // A datagram the table saw but the kernel never passed (dropped after its first classify).
    int u = mt::udp_socket();
    // The socket u never sends anything, so the kernel has no entry for this tuple and the flow
    // stays unconfirmed.
    auto lost = table.packet(tuple(17, mt::local_port(u), 9, true, 0));
    ASSERT_TRUE(lost.first);
    // A TCP connection whose socket goes without a FIN the queue saw (an abandoned connect, a reset).
    mt::TcpLoop c;
    auto gone = table.packet(tuple(6, c.client_port, c.listen_port, true, kTcpSyn));
    ASSERT_TRUE(gone.first);
    // The kernel does close the connection, but the test hands the table no packet about it. Only
    // a look at the live sockets can show that this one is gone.
    close(c.client);
    // The descriptor is closed already, and its number may be given to another file, so c must not
    // keep it.
    c.client = -1;
    EXPECT_TRUE(gone_within(lost.flow_handle, std::chrono::milliseconds(2500)).has_value());
    EXPECT_TRUE(gone_within(gone.flow_handle, std::chrono::milliseconds(2500)).has_value());
    EXPECT_EQ(table.counters().ended, 2u);
    close(u);
}

TEST_F(LinuxTrackedConnections, ConnectionsOpenBeforeStartAreExistingFlowsReauthorizedWithTheirOwners) {
    mt::TcpLoop c;  // before the table starts, and before anything tracks connections here
    TrackedOptions o = fast();
    o.interfaces = {"lo"};
    auto& table = start(o);
    EXPECT_EQ(seen().size(), 0u) << "existing flows wait for re-authorization";
    auto list = table.list();
    // Returns a pointer into `list`, which therefore has to stay unchanged while client and server
    // are in use.
    auto find = [&](uint16_t local_port) -> const mirlts::net::FlowInfo* {
        for (const auto& i : list)
            if (i.protocol == 6 && i.local_port == local_port) return &i;
        return nullptr;
    };
    // Both ends of the loopback connection are in this namespace, so it is listed twice: once with
    // the client's port as local and once with the listener's.
    const auto* client = find(c.client_port);
    const auto* server = find(c.listen_port);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(client->outbound());
    EXPECT_FALSE(server->outbound()) << "its port is a listener's: accepted here";
    EXPECT_EQ(client->pid, (uint64_t)getpid());
    EXPECT_EQ(server->pid, (uint64_t)getpid());
    // Compared with the whole list and not with 2, so other connections found at the start do not
    // upset the test.
    EXPECT_EQ(table.counters().existing, list.size());

    // A filter added at the connect layer re-authorizes the existing outbound flow.
    fwptest::FilterShape more;
    more.layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
    more.body = &body_;
    more.weight = 5;
    add(more);
    // The log is read only after the engine is idle, since the re-authorization need not have run
    // by the time add() returns.
    pt::WaitIdle();
    auto s = seen();
    auto reauth = std::count_if(s.begin(), s.end(), [&](const Seen& x) {
        return x.layer == FWPS_LAYER_ALE_AUTH_CONNECT_V4 && x.local_port == c.client_port &&
               (x.flags & FWP_CONDITION_FLAG_IS_REAUTHORIZE) && x.pid == (UINT64)getpid();
    });
    // At least one and not exactly one, because the new filter shares body_ with the recording
    // filter from SetUp and both may log the same classify.
    EXPECT_GE(reauth, 1);

    // Its later packets are not a new connection.
    EXPECT_FALSE(table.packet(tuple(6, c.client_port, c.listen_port, true, kTcpAck)).first);
}

// The keeper ends flows on its thread while the test's thread keeps starting new ones.
using LinuxTrackedConnectionsConcurrency = LinuxTrackedConnections;

TEST_F(LinuxTrackedConnectionsConcurrency, ManyShortConnectionsEachEndOnceAndTheCacheStaysBounded) {
    auto& table = start();
    int listener = mt::tcp_listener();
    uint16_t lport = mt::local_port(listener);
    std::vector<UINT64> handles;
    constexpr int kConnections = 2000;
    for (int i = 0; i < kConnections; ++i) {
        int cl = mt::tcp_connect(lport);
        ASSERT_GE(cl, 0);
        // The server's end is not used in any packet, but it is accepted so that it can be closed
        // in each round. Kept open, 2,000 connections would hold 4,000 descriptors.
        int sv = mt::tcp_accept(listener);
        uint16_t cport = mt::local_port(cl);
        auto p = table.packet(tuple(6, cport, lport, true, kTcpSyn));
        ASSERT_TRUE(p.first) << "connection " << i;
        ASSERT_EQ(p.pid, (uint64_t)getpid()) << "connection " << i;
        handles.push_back(p.flow_handle);
        // Both FINs are handed over while the real sockets are still open, so the table learns of
        // the end from the packets first.
        table.packet(tuple(6, cport, lport, true, kTcpFin | kTcpAck));
        table.packet(tuple(6, cport, lport, false, kTcpFin | kTcpAck));
        close(cl);
        close(sv);
    }
    // Each handle has its own 2,000 ms, and flows that ended during the loop above return at the
    // first look.
    for (UINT64 h : handles) ASSERT_TRUE(gone_within(h, std::chrono::milliseconds(2000)).has_value());
    auto n = table.counters();
    // Exact counts catch both kinds of error: a connection merged with an earlier one would leave
    // `started` under 2,000, and a flow ended twice would push `ended` over it.
    EXPECT_EQ(n.started, (uint64_t)kConnections);
    EXPECT_EQ(n.ended, (uint64_t)kConnections);
    EXPECT_EQ(table.tracked(), 0u);
    // Sockets alive now: the listener (and whatever the sweep's own lookups hold: none are sockets
    // of this namespace's TCP or UDP).
    EXPECT_LE(table.owner_cache_size(), 2u);
    close(listener);
}

}  // namespace
