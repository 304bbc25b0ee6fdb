/*
 * Checks how a connection is named, compared and handed to the engine. Keys built from endpoint
 * texts are printed, reversed and put in a hash table, and the last test turns keys and
 * connections into the tuple the filter engine's conditions look at.
 */
#include "backend/connection.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "backend/engine_flow.h"

namespace {

using mirlts::net::Connection;
using mirlts::net::ConnKey;
using mirlts::net::ConnKeyHash;
using mirlts::net::Direction;
using mirlts::net::Endpoint;

// The parse results are dereferenced unchecked, so the texts passed in must be well formed.
ConnKey key(uint8_t protocol, const char* local, const char* remote) {
    return ConnKey::of(protocol, *Endpoint::parse(local), *Endpoint::parse(remote));
}

TEST(ConnectionRecord, TextsNameTheProtocolAndBothEnds) {
    EXPECT_EQ(key(6, "10.0.0.1:40000", "10.0.0.2:80").to_string(), "tcp 10.0.0.1:40000 -> 10.0.0.2:80");
    EXPECT_EQ(key(17, "[fd00::1]:5353", "[fd00::2]:53").to_string(), "udp [fd00::1]:5353 -> [fd00::2]:53");
    // A protocol other than 6 or 17 prints as plain "ip", without its number.
    EXPECT_EQ(key(47, "10.0.0.1:0", "10.0.0.2:0").to_string(), "ip 10.0.0.1:0 -> 10.0.0.2:0");
}

TEST(ConnectionRecord, KeysTellConnectionsApartAndReverseToTheOtherEnd) {
    ConnKey a = key(6, "10.0.0.1:40000", "10.0.0.2:80");
    // The same address bytes in the other family, the other protocol, the ends swapped: all other
    // connections, and the table's hash keeps them apart.
    ConnKey v6 = a;
    v6.v6 = true;
    ConnKey udp = a;
    udp.protocol = 17;
    std::unordered_set<ConnKey, ConnKeyHash> table{a, v6, udp, a.reversed()};
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table.count(key(6, "10.0.0.1:40000", "10.0.0.2:80")), 1u);
    EXPECT_EQ(a.reversed().reversed(), a);
    EXPECT_EQ(a.reversed().local_end(), a.remote_end());

    // A connection is found by its key whichever way it goes.
    Connection in{a, Direction::In};
    // The direction takes no part in the lookup: an inbound connection finds the entry stored
    // under its bare key.
    EXPECT_EQ(table.count(in), 1u);
    EXPECT_FALSE(in.outbound());
}

TEST(ConnectionRecord, EngineTupleTakesTheDirectionAndTheLocalAddressKind) {
    Connection c{key(17, "127.0.0.1:5353", "224.0.0.251:5353"), Direction::In};
    auto t = mirlts::net::engine_tuple(c);
    EXPECT_EQ(t.direction, FWP_DIRECTION_INBOUND);
    EXPECT_EQ(t.flags, (UINT32)FWP_CONDITION_FLAG_IS_LOOPBACK);
    EXPECT_EQ(t.local_address_type, NlatUnicast);
    EXPECT_EQ(t.local_port, 5353);
    // A bare key carries no direction and counts as outbound. The address kind follows the local
    // end, here a multicast address.
    auto m = mirlts::net::engine_tuple(key(17, "224.0.0.251:5353", "10.0.0.2:5353"));
    EXPECT_EQ(m.direction, FWP_DIRECTION_OUTBOUND);
    EXPECT_EQ(m.local_address_type, NlatMulticast);
    EXPECT_EQ(m.flags, 0u);
}

}  // namespace
