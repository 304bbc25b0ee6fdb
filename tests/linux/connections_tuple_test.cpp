// The plain tuple table behind the connection seam.
#include <gtest/gtest.h>

#include "linux/connections.h"

namespace mirlts::linuxhost {
namespace {

// Builds a TCP packet between two fixed hosts, so the local port alone tells one connection from
// another. Local and remote are named from this host's side and don't swap with the direction: an
// arriving reply carries the same addresses and ports as the packet it answers, and only
// `direction` and the flags differ.
PacketTuple tcp(bool outbound, uint16_t local_port, uint8_t flags) {
    PacketTuple t;
    t.protocol = 6;
    t.direction = mirlts::net::direction_of(outbound);
    t.local = {10, 0, 0, 1};
    t.remote = {10, 0, 0, 2};
    t.local_port = local_port;
    t.remote_port = 443;
    t.tcp_flags = flags;
    return t;
}

TEST(LinuxConnectionsTuple, BothDirectionsOfOneConnectionShareItsFlow) {
    auto c = make_tuple_connections();
    auto syn = c->packet(tcp(true, 40000, kTcpSyn));
    auto synack = c->packet(tcp(false, 40000, kTcpSyn | kTcpAck));
    auto other = c->packet(tcp(true, 40001, kTcpSyn));
    EXPECT_TRUE(syn.first);
    EXPECT_FALSE(synack.first);
    EXPECT_EQ(syn.flow, synack.flow);
    EXPECT_TRUE(other.first);
    EXPECT_NE(other.flow, syn.flow);
    // Three packets but two entries: the SYN-ACK joined the flow its SYN opened, and only port
    // 40001 added another.
    ASSERT_EQ(c->list().size(), 2u);
    EXPECT_TRUE(c->list()[0].outbound());
    EXPECT_TRUE(syn.permitted);
}

TEST(LinuxConnectionsTuple, DirectionFollowsWhoSentTheSyn) {
    auto c = make_tuple_connections();
    c->packet(tcp(false, 22, kTcpSyn));           // arriving SYN: accepted here
    c->packet(tcp(true, 23, kTcpSyn | kTcpAck));  // our SYN-ACK first seen: accepted here too
    auto l = c->list();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_FALSE(l[0].outbound());
    EXPECT_FALSE(l[1].outbound());
}

TEST(LinuxConnectionsTuple, TcpForgottenAfterBothFinsOrAnRst) {
    struct Case {
        const char* name;
        std::vector<std::pair<bool, uint8_t>> packets;  // outbound, flags
        size_t left;
    } cases[] = {
        {"one fin", {{true, kTcpSyn}, {true, kTcpFin | kTcpAck}}, 1},
        {"both fins", {{true, kTcpSyn}, {true, kTcpFin | kTcpAck}, {false, kTcpFin | kTcpAck}}, 0},
        {"rst in", {{true, kTcpSyn}, {false, kTcpRst}}, 0},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // A new table for each case, since all of them reuse port 40000 and an entry left by "one
        // fin" would carry into the next.
        auto c = make_tuple_connections();
        for (auto [out, flags] : cs.packets) c->packet(tcp(out, 40000, flags));
        EXPECT_EQ(c->list().size(), cs.left);
    }
}

TEST(LinuxConnectionsTuple, CapacityForgetsTheOldest) {
    auto c = make_tuple_connections(2);
    auto a = c->packet(tcp(true, 1, kTcpSyn));
    c->packet(tcp(true, 2, kTcpSyn));
    c->packet(tcp(true, 3, kTcpSyn));
    auto l = c->list();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].local_port, 2);
    // Port 3 arrived at a full table of two and pushed out port 1, leaving 2 and 3. A bare ACK is
    // enough to be learnt as a new connection, and its entry goes to the back of the list.
    EXPECT_TRUE(c->packet(tcp(true, 1, kTcpAck)).first);  // learnt again, under a new number
    EXPECT_NE(c->list().back().flow, a.flow);
}

}  // namespace
}  // namespace mirlts::linuxhost
