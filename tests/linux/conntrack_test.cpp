// Connection tracking in a namespace of the test's own: the rule that turns it on, the table at a
// moment, its events, and which end of an entry is this host's.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "linux/conntrack.h"
#include "tests/linux/scratch_netns.h"
#include "testsupport/test_sockets.h"

namespace {

using mirlts::linuxhost::Conntrack;
using mirlts::linuxhost::CtEntry;
using mirlts::linuxhost::CtEvent;
using mirlts::linuxhost::TrackingRule;

// An IPv4 address fills the first 4 of the 16 bytes and the rest stay zero, which lets whole
// arrays be compared with ==.
std::array<uint8_t, 16> v4(const char* text) {
    std::array<uint8_t, 16> a{};
    inet_pton(AF_INET, text, a.data());
    return a;
}

std::array<uint8_t, 16> v6(const char* text) {
    std::array<uint8_t, 16> a{};
    inet_pton(AF_INET6, text, a.data());
    return a;
}

// The result points into `entries`, or is null when no entry has both ports. A caller that reads
// through it must keep the vector alive; a temporary will do only for a comparison with null.
const CtEntry* find_ports(const std::vector<CtEntry>& entries, uint16_t src_port, uint16_t dst_port) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const CtEntry& e) { return e.src_port == src_port && e.dst_port == dst_port; });
    return it == entries.end() ? nullptr : &*it;
}

// Events until `done` says so or a second passes.
std::vector<std::pair<CtEvent, CtEntry>> events_until(
    Conntrack& ct, const std::function<bool(const std::vector<std::pair<CtEvent, CtEntry>>&)>& done) {
    std::vector<std::pair<CtEvent, CtEntry>> seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // `done` is asked before the clock, and a timeout returns whatever came so far, so callers
    // test their condition again on the result.
    while (!done(seen) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{ct.event_fd(), POLLIN, 0};
        poll(&p, 1, 50);
        // Also reached when the 50 ms poll ran out, so reading with no event waiting has to
        // succeed too.
        EXPECT_TRUE(ct.read_events([&](CtEvent ev, const CtEntry& e) { seen.emplace_back(ev, e); }));
    }
    return seen;
}

class LinuxConntrack : public mirlts::testing::ScratchNetns {
protected:
    // Runs even when a failed ASSERT leaves the test body early, so a test may install the rule
    // without removing it. After a test that did remove it, this is a second removal.
    void TearDown() override {
        TrackingRule::remove();
        ScratchNetns::TearDown();
    }
};

TEST_F(LinuxConntrack, TheRuleTurnsTrackingOnAndLeavesNothingWhenRemoved) {
    Conntrack ct;
    // Opened before the rule exists: a real connection has to be there for its absence from the
    // table to mean anything.
    mirlts::testing::TcpLoop before;
    EXPECT_EQ(find_ports(ct.dump(), before.client_port, before.listen_port), nullptr)
        << "a fresh namespace tracks nothing until a rule asks for it";

    // A table a killed run left, with something else in it, is replaced.
    ASSERT_TRUE(mirlts::testing::run_cmd(std::string("nft add table inet ") + TrackingRule::kTable +
                                         " && nft add chain inet " + TrackingRule::kTable + " stale"));
    ASSERT_EQ(TrackingRule::install(), "");
    EXPECT_TRUE(TrackingRule::installed());
    // Listing the chain must fail: install succeeded over the leftover table, and `stale` went
    // with the old contents.
    EXPECT_FALSE(mirlts::testing::run_cmd(std::string("nft list chain inet ") + TrackingRule::kTable + " stale"));
    mirlts::testing::TcpLoop after;
    // Kept in a variable because `e` points into it for the checks below.
    auto table = ct.dump();
    const CtEntry* e = find_ports(table, after.client_port, after.listen_port);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->protocol, mirlts::net::kProtoTcp);
    EXPECT_FALSE(e->v6);
    EXPECT_EQ(e->src, v4("127.0.0.1"));
    EXPECT_EQ(e->tcp_state, TCP_CONNTRACK_ESTABLISHED);
    EXPECT_NE(e->id, 0u);

    TrackingRule::remove();
    EXPECT_FALSE(TrackingRule::installed());
    // Error output is read along with the rules, so an nft that fails with a message can't pass
    // for an empty ruleset.
    FILE* p = popen("nft list ruleset 2>&1", "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    std::string left;
    while (fgets(buf, sizeof buf, p)) left += buf;
    pclose(p);
    EXPECT_EQ(left, "") << "nothing of ours, no table made for it";
}

TEST_F(LinuxConntrack, NewAndDestroyEventsOfAUdpExchange) {
    ASSERT_EQ(TrackingRule::install(), "");
    Conntrack ct;
    int a = mirlts::testing::udp_socket();
    int b = mirlts::testing::udp_socket();
    uint16_t pa = mirlts::testing::local_port(a), pb = mirlts::testing::local_port(b);
    ASSERT_TRUE(mirlts::testing::udp_send(a, pb));

    auto has = [&](CtEvent want) {
        // `want` is captured by value because it is a parameter of the outer lambda and is gone
        // once the predicate is returned; the ports outlive it and are taken by reference.
        return [&, want](const std::vector<std::pair<CtEvent, CtEntry>>& seen) {
            return std::any_of(seen.begin(), seen.end(), [&](const auto& s) {
                return s.first == want && s.second.src_port == pa && s.second.dst_port == pb;
            });
        };
    };
    auto seen = events_until(ct, has(CtEvent::New));
    ASSERT_TRUE(has(CtEvent::New)(seen));
    EXPECT_EQ(seen.back().second.protocol, mirlts::net::kProtoUdp);

    // The kernel forgets it (as its timeout would): a destroy event for the same tuple.
    ASSERT_TRUE(mirlts::testing::forget_udp(pa, pb));
    seen = events_until(ct, has(CtEvent::Destroy));
    EXPECT_TRUE(has(CtEvent::Destroy)(seen));
    EXPECT_EQ(find_ports(ct.dump(), pa, pb), nullptr);
    close(a);
    close(b);
}

TEST(LinuxConntrackView, WhichEndIsThisHosts) {
    mirlts::linuxhost::LocalAddresses local;
    local.add(false, v4("10.1.0.1"));
    local.add(true, v6("fd00::1"));
    struct Case {
        const char* name;
        CtEntry entry;
        bool found;
        bool outbound;
        uint16_t local_port;
    } cases[] = {
        {"opened here", {1, false, 6, v4("10.1.0.1"), v4("10.1.0.2"), 40000, 80, 0}, true, true, 40000},
        {"opened there", {2, false, 17, v4("10.1.0.2"), v4("10.1.0.1"), 5353, 53, 0}, true, false, 53},
        {"IPv6 opened there", {3, true, 6, v6("fd00::2"), v6("fd00::1"), 41000, 22, 0}, true, false, 22},
        {"neither end here", {4, false, 6, v4("10.2.0.1"), v4("10.2.0.2"), 1, 2, 0}, false, false, 0},
        {"same bytes, other family", {5, true, 6, v4("10.1.0.1"), v4("10.1.0.2"), 1, 2, 0}, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = mirlts::linuxhost::local_view(c.entry, local);
        ASSERT_EQ(v.has_value(), c.found);
        // With neither end local there is no view to read, and the last two columns of such a case
        // are never compared.
        if (!v) continue;
        EXPECT_EQ(v->outbound(), c.outbound);
        EXPECT_EQ(v->local_port, c.local_port);
        EXPECT_EQ(v->v6, c.entry.v6);
        EXPECT_EQ(v->protocol, c.entry.protocol);
        EXPECT_EQ(v->local, c.outbound ? c.entry.src : c.entry.dst);
    }
}

}  // namespace
