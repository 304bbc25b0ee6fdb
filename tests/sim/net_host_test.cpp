// The host's network model: what the engine's layers see for a flow and its packets, verdicts, and
// the wire log, with tiny callouts standing in for a driver.
#include "sim/net_host.h"

#include "backend/wire_log.h"

#include "tests/platform/fwp_fixture.h"

using namespace fwptest;
using mirlts::net::Direction;
using mirlts::net::Endpoint;
using mirlts::net::FlowOpenRequest;
using mirlts::net::NetHost;
using mirlts::net::WirePacket;

namespace {

// A text that does not parse fails the test but still yields a default endpoint, so the caller
// never reads an empty result.
Endpoint ep(const char* text) {
    auto e = Endpoint::parse(text);
    EXPECT_TRUE(e.has_value()) << text;
    return e.value_or(Endpoint{});
}

// Tests drive the flows through host and read what left or arrived through logged, which owns that
// host.
class NetHostTest : public EngineTest {
protected:
    // As the server runs it: the wire log around the host.
    mirlts::net::WireLog logged{std::make_unique<NetHost>()};
    // Members are initialised in the order they are declared, so this reference has to stay below
    // logged.
    NetHost& host = static_cast<NetHost&>(logged.host());

    // Returns the flow's id, or 0 if opening failed. Protocol 6 is TCP and 17 is UDP. The check is
    // an EXPECT because an ASSERT cannot be used in a function that returns a value.
    uint64_t open(const char* local, const char* remote, uint8_t proto = 6, Direction dir = Direction::Out) {
        auto r = host.flow_open(FlowOpenRequest{proto, dir, ep(local), ep(remote), 4242});
        EXPECT_TRUE(r) << r.error();
        return r ? r->flow : 0;
    }
};

// A port is required and ends at 65535, IPv6 needs brackets and IPv4 must not have them. Accepted
// texts have to print back exactly as they were written.
TEST(NetAddress, ParsesAndPrintsEndpoints) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"10.0.0.1:80", true},     {"[fe80::1]:443", true}, {"[::1]:0", true},        {"10.0.0.1", false},
                 {"10.0.0.1:65536", false}, {"fe80::1:80", false},   {"[10.0.0.1]:80", false}, {"1.2.3:4", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto e = Endpoint::parse(c.text);
        EXPECT_EQ(e.has_value(), c.ok);
        if (e) {
            EXPECT_EQ(e->to_string(), c.text);
        }
    }
    // Every address starting with 127 is loopback, not just 127.0.0.1.
    EXPECT_TRUE(Endpoint::parse("127.3.4.5:1")->address.is_loopback());
    // 192, 168, 1 and 10 are C0, A8, 01 and 0A in hex, with the first octet highest.
    EXPECT_EQ(Endpoint::parse("192.168.1.10:1")->address.v4_host_order(), 0xC0A8010Au);
}

// One callout body serves both layers and appends what it sees, so the order of the entries is the
// order in which the layers ran. Both must describe the flow with the same addresses, ports,
// handle and process.
TEST_F(NetHostTest, FlowOpenPassesAuthThenEstablishedWithTheFlowsValues) {
    struct Seen {
        UINT16 layer;
        UINT32 local, remote;
        UINT16 lport, rport;
        UINT8 proto, type;
        UINT32 flags;
        UINT64 flow, pid;
    };
    std::vector<Seen> seen;
    ClassifyBody body = [&](const FWPS_INCOMING_VALUES0* v, const FWPS_INCOMING_METADATA_VALUES0* m, auto, auto, auto,
                            auto) {
        // Fields are read by position. Addresses, ports, protocol and address type sit at the same
        // index in both layers, but the flags do not, so their index is chosen by layer.
        auto at = [&](int i) { return v->incomingValue[i].value; };
        bool est = v->layerId == FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4;
        // A metadata value counts only if its presence bit is set. A missing one is stored as 0,
        // which fails the comparison with 4242 for the process.
        seen.push_back(
            {v->layerId, at(2).uint32, at(6).uint32, at(4).uint16, at(7).uint16, at(5).uint8, at(3).uint8,
             at(est ? (int)FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_FLAGS : (int)FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS).uint32,
             FWPS_IS_METADATA_FIELD_PRESENT(m, FWPS_METADATA_FIELD_FLOW_HANDLE) ? m->flowHandle : 0,
             FWPS_IS_METADATA_FIELD_PRESENT(m, FWPS_METADATA_FIELD_PROCESS_ID) ? m->processId : 0});
    };
    add({.layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4, .body = &body});
    add({.layer = FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, .body = &body});
    // Opened directly, not through open(), because the check needs the engine's flow handle as
    // well as the flow id.
    auto r = host.flow_open(FlowOpenRequest{6, Direction::Out, ep("192.168.1.10:40000"), ep("10.0.0.1:443"), 4242});
    ASSERT_TRUE(r);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].layer, FWPS_LAYER_ALE_AUTH_CONNECT_V4);
    EXPECT_EQ(seen[1].layer, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4);
    for (const auto& s : seen) {
        EXPECT_EQ(s.local, 0xC0A8010Au);
        EXPECT_EQ(s.remote, 0x0A000001u);
        EXPECT_EQ(s.lport, 40000);
        EXPECT_EQ(s.rport, 443);
        EXPECT_EQ(s.proto, 6);
        EXPECT_EQ(s.type, NlatUnicast);
        EXPECT_EQ(s.flags, 0u);
        EXPECT_EQ(s.flow, r->flow_handle);
        EXPECT_EQ(s.pid, 4242u);
    }
    seen.clear();
    open("127.0.0.1:1", "127.0.0.1:2");
    ASSERT_EQ(seen.size(), 2u);
    // The whole value is compared, so loopback must be the only flag set.
    EXPECT_EQ(seen[0].flags, FWP_CONDITION_FLAG_IS_LOOPBACK);
}

TEST_F(NetHostTest, LocalAddressTypesOfFlows) {
    UINT8 type = 0xEE;
    // The V4 index is used for the V6 layer too, which works because the address type has the same
    // position in both.
    ClassifyBody body = [&](const FWPS_INCOMING_VALUES0* v, auto, auto, auto, auto, auto) {
        type = v->incomingValue[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_LOCAL_ADDRESS_TYPE].value.uint8;
    };
    add({.layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4, .body = &body});
    add({.layer = FWPM_LAYER_ALE_AUTH_CONNECT_V6, .body = &body});
    struct Case {
        const char* local;
        const char* remote;
        UINT8 type;
    } cases[] = {
        {"0.0.0.0:68", "255.255.255.255:67", NlatUnspecified},  // a client bound to the wildcard
        {"[::]:546", "[ff02::1:2]:547", NlatUnspecified},      {"192.168.1.10:68", "192.168.1.1:67", NlatUnicast},
        {"[fe80::1]:546", "[fe80::2]:547", NlatUnicast},       {"224.0.0.251:5353", "192.168.1.20:5353", NlatMulticast},
        {"[ff02::fb]:5353", "[fe80::2]:5353", NlatMulticast},  {"255.255.255.255:67", "192.168.1.20:68", NlatBroadcast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local);
        // No expected type has this value, so a flow that never reached the callout fails instead
        // of passing on the previous case's result.
        type = 0xEE;
        open(c.local, c.remote, 17);
        EXPECT_EQ(type, c.type);
    }
}

// Outbound packets are tagged by a callout and inbound UDP is blocked by a filter, then the wire
// log is compared with both. It must hold the three packets sent and the two TCP segments
// received, and none of the three blocked ones.
TEST_F(NetHostTest, SendAndRecvCarryHeaderSizesVerdictsAndTheWireLog) {
    uint64_t tcp = open("10.0.0.2:1000", "10.0.0.1:80");
    uint64_t udp = open("10.0.0.2:53", "10.0.0.1:53", 17);
    std::vector<UINT32> header_sizes, lengths;
    ClassifyBody tag = [&](auto, const FWPS_INCOMING_METADATA_VALUES0* m, void* data, auto, auto,
                           FWPS_CLASSIFY_OUT0* out) {
        auto* nbl = static_cast<NET_BUFFER_LIST*>(data);
        header_sizes.push_back(m->transportHeaderSize);
        lengths.push_back(platform::fwp::nbl_chain_length(nbl));
        // The tag is read, changed and written back as a whole, so only the priority differs. The
        // 6 set here has to show up in the wire log.
        NDIS_NET_BUFFER_LIST_8021Q_INFO q{};
        q.Value = NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo);
        q.TagHeader.UserPriority = 6;
        NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = q.Value;
        out->actionType = FWP_ACTION_PERMIT;
    };
    add({.layer = FWPM_LAYER_OUTBOUND_TRANSPORT_V4,
         .weight = 2,
         .action = FWP_ACTION_CALLOUT_TERMINATING,
         .body = &tag});
    // The condition limits the block to protocol 17, so the TCP packets below still arrive.
    add({.layer = FWPM_LAYER_INBOUND_TRANSPORT_V4,
         .weight = 1,
         .action = FWP_ACTION_BLOCK,
         .conditions = {cond_u8(FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL, 17)}});

    // Two packets of 100 bytes with a 32-byte TCP header give lengths of 132. The UDP packet names
    // no header size and gets 8 bytes, so 10 becomes 18.
    auto s = host.send({tcp, 100, 2, 32, {}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->permitted, 2u);
    ASSERT_TRUE(host.send({udp, 10, 1, std::nullopt, {}}));
    EXPECT_THAT(header_sizes, ::testing::ElementsAre(32u, 32u, 8u));
    EXPECT_THAT(lengths, ::testing::ElementsAre(132u, 132u, 18u));

    // Two segments are handed up as one packet: permitted is 1, yet the wire log lists 1000 and
    // 500 bytes separately.
    auto in = host.recv({tcp, 0, 1, 5, {1000, 500}});
    ASSERT_TRUE(in);
    EXPECT_EQ(in->permitted, 1u);
    auto blocked = host.recv({udp, 0, 3, 0, {}});
    EXPECT_EQ(blocked->blocked, 3u);

    auto wire = logged.wire(0).packets;
    ASSERT_EQ(wire.size(), 5u);
    EXPECT_EQ(wire[0].dir, Direction::Out);
    EXPECT_EQ(wire[0].length, 132u);
    EXPECT_EQ(wire[0].priority, 6);
    EXPECT_EQ(wire[2].flow, udp);
    EXPECT_EQ(wire[3].dir, Direction::In);
    EXPECT_EQ(wire[3].length, 1000u);
    EXPECT_EQ(wire[3].priority, 5);
    EXPECT_EQ(wire[4].length, 500u);
    // The argument is the index to start from: of five packets only the last is left at 4, and
    // next is 5, where a further read would begin.
    EXPECT_EQ(logged.wire(4).packets.size(), 1u);
    EXPECT_EQ(logged.wire(4).next, 5u);

    // Sends and receives fail for a flow that does not exist, whether it was never opened or has
    // just been closed.
    EXPECT_FALSE(host.send({999, 0, 1, std::nullopt, {}}));
    EXPECT_FALSE(host.send({udp, 0, 1, 20, {}})) << "tcp_header on UDP";
    ASSERT_TRUE(host.flow_close(udp));
    EXPECT_FALSE(host.recv({udp, 0, 1, 0, {}}));
}

// An outbound packet absorbed by a callout and re-sent as a clone leaves as the same flow's,
// flagged injected, when the clock next moves.
TEST_F(NetHostTest, AbsorbedPacketLeavesWhenItsCloneIsInjected) {
    HANDLE inj = nullptr;
    ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_TRANSPORT, &inj), STATUS_SUCCESS);
    struct Held {
        NET_BUFFER_LIST* nbl;
        UINT64 endpoint;
        std::vector<UINT8> control;
    };
    std::vector<Held> held;
    int injected_seen = 0;
    // Runs twice for the one packet: first it absorbs the original and keeps what is needed to
    // send it again, then it meets its own clone and lets it through.
    ClassifyBody lowq = [&](auto, const FWPS_INCOMING_METADATA_VALUES0* m, void* data, auto, auto,
                            FWPS_CLASSIFY_OUT0* out) {
        auto* nbl = static_cast<NET_BUFFER_LIST*>(data);
        // Without this check the injected clone would be absorbed like the original and never
        // reach the wire.
        if (FwpsQueryPacketInjectionState0(inj, nbl, nullptr) == FWPS_PACKET_INJECTED_BY_SELF) {
            ++injected_seen;
            out->actionType = FWP_ACTION_PERMIT;
            return;
        }
        // The packet has to outlive host.send, because it is cloned only after that call returns.
        // The matching dereference is at the end of the test.
        FwpsReferenceNetBufferList0(nbl, TRUE);
        auto* c = reinterpret_cast<const UINT8*>(m->controlData);
        // The control bytes are copied because the metadata is only good during the classify.
        held.push_back({nbl, m->transportEndpointHandle, std::vector<UINT8>(c, c + m->controlDataLength)});
        out->actionType = FWP_ACTION_BLOCK;
        out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
        out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
    };
    add({.layer = FWPM_LAYER_OUTBOUND_TRANSPORT_V4,
         .weight = 1,
         .action = FWP_ACTION_CALLOUT_TERMINATING,
         .body = &lowq});
    uint64_t flow = open("10.0.0.2:1000", "10.0.0.1:80");
    auto s = host.send({flow, 40, 1, std::nullopt, {1, 2, 3}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->absorbed, 1u);
    EXPECT_TRUE(logged.wire(0).packets.empty());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_THAT(held[0].control, ::testing::ElementsAre(1, 2, 3));

    // Static, so that the completion lambda can reach it without a capture and still convert to a
    // plain function pointer.
    static std::vector<NET_BUFFER_LIST*> completed;
    completed.clear();
    NET_BUFFER_LIST* clone = nullptr;
    ASSERT_EQ(FwpsAllocateCloneNetBufferList0(held[0].nbl, nullptr, nullptr, 0, &clone), STATUS_SUCCESS);
    UINT8 remote[4] = {10, 0, 0, 1};
    FWPS_TRANSPORT_SEND_PARAMS0 params{};
    params.remoteAddress = remote;
    // The endpoint handle saved from the classify is what ties the clone to its flow, which the
    // log entry is checked for below.
    ASSERT_EQ(FwpsInjectTransportSendAsync0(
                  inj, nullptr, held[0].endpoint, 0, &params, AF_INET, 1, clone,
                  [](void*, NET_BUFFER_LIST* n, BOOLEAN) { completed.push_back(n); }, nullptr),
              STATUS_SUCCESS);
    EXPECT_TRUE(logged.wire(0).packets.empty());
    // Moving the clock runs the queued send: the callout sees the clone, the log records it and
    // the completion routine is called.
    ASSERT_TRUE(host.advance(1000));
    EXPECT_EQ(injected_seen, 1);
    auto wire = logged.wire(0).packets;
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].flow, flow);
    EXPECT_TRUE(wire[0].injected);
    // 40 bytes of payload plus the 20-byte TCP header used when none is given.
    EXPECT_EQ(wire[0].length, 60u);
    ASSERT_EQ(completed.size(), 1u);
    // The clone goes first, then the reference on its source, so that the source never ends while
    // a clone of it lives.
    FwpsFreeCloneNetBufferList0(clone, 0);
    FwpsDereferenceNetBufferList0(held[0].nbl, FALSE);
    // An advance of zero moves no time but lets pending work finish, after which no list may be
    // left.
    host.advance(0);
    EXPECT_EQ(platform::fwp::nbl_counts().stack_lists, 0u);
    EXPECT_EQ(FwpsInjectionHandleDestroy0(inj), STATUS_SUCCESS);
}

TEST_F(NetHostTest, FlowCloseEndsTheEngineFlow) {
    uint64_t flow = open("10.0.0.2:1000", "10.0.0.1:80");
    // Fetched before the close, because the handle is needed afterwards to show that the engine's
    // flow is gone as well.
    auto info = host.flow(flow);
    ASSERT_TRUE(info);
    EXPECT_TRUE(platform::fwp::flow_exists(info->flow_handle));
    ASSERT_TRUE(host.flow_close(flow));
    EXPECT_FALSE(platform::fwp::flow_exists(info->flow_handle));
    // A flow can be closed only once: the second attempt fails.
    EXPECT_FALSE(host.flow_close(flow));
    EXPECT_TRUE(host.flows().empty());
}

}  // namespace
