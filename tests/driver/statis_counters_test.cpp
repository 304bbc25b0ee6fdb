#include "statis_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr INT64 kInterval = 640000;  // the low queue's load-time interval
constexpr ULONG kSent = 120;         // what Send puts on the wire: a 20-byte header and 100 bytes

class StatisCounters : public StatisFixture {};

// More processes and pairs than the entries made at load: the indices grow beside the lists, and
// every process is still found by its id, counted, and gone with its last pair.
TEST_F(StatisCounters, ProcessesBeyondThePreallocatedEntriesAreFoundAndGo) {
    const UINT32 n = STATIS_PREALLOC_ENTRIES + 1500;
    std::vector<UINT64> ids;
    for (UINT32 i = 0; i < n; ++i) ids.push_back(AddStatis(StatisRule((UINT16)(1000 + i), 100 + i)));
    Receive(V4Flow(1000), 11);
    Receive(V4Flow((UINT16)(1000 + n - 1)), 22);
    EXPECT_EQ(Query(100).rx, 11u);
    EXPECT_EQ(Query(100 + n - 1).rx, 22u);
    EXPECT_EQ(Query(100 + n / 2).status, STATUS_SUCCESS);
    EXPECT_EQ(Query(100 + n).status, STATUS_NOT_FOUND);
    // Every other pair goes, from the last one back; the rest stay findable.
    for (UINT32 i = n; i-- > 0;) {
        if (i % 2) {
            ASSERT_EQ(statis_filter_del(ids[i]), STATUS_SUCCESS);
        }
    }
    for (UINT32 i = 0; i < n; i += 97) EXPECT_EQ(Query(100 + i).status, i % 2 ? STATUS_NOT_FOUND : STATUS_SUCCESS) << i;
    for (UINT32 i = 0; i < n; ++i) EXPECT_EQ(statis_filter_del(ids[i]), i % 2 ? STATUS_NOT_FOUND : STATUS_SUCCESS);
    EXPECT_EQ(Query(100).status, STATUS_NOT_FOUND);
    EXPECT_EQ(Tervane_flt.statis_entries_in_use_cnt, 0u);
    EXPECT_TRUE(d2list_empty(&Tervane_flt.statis_pid_list));
}

TEST_F(StatisCounters, SharedPerProcessUntilTheLastFilterGoes) {
    UINT64 a = AddStatis(StatisRule(80, 4));
    UINT64 b = AddStatis(StatisRule(81, 4));
    AddStatis(StatisRule(82, 8));
    Receive(V4Flow(80), 1000);
    Receive(V4Flow(81), 500);
    Receive(V4Flow(82), 7);
    Receive(V4Flow(83), 9999);  // nobody's
    Send(V4Flow(80));
    PidQuery q = Query(4);
    EXPECT_EQ(q.status, STATUS_SUCCESS);
    EXPECT_EQ(q.rx, 1500u);
    EXPECT_EQ(q.tx, kSent);
    EXPECT_EQ(Query(8).rx, 7u);

    // One delete keeps what the process has; its filter counts no more.
    ASSERT_EQ(statis_filter_del(a), STATUS_SUCCESS);
    Receive(V4Flow(80), 1000);
    Receive(V4Flow(81), 10);
    q = Query(4);
    EXPECT_EQ(q.rx, 1510u);
    EXPECT_EQ(q.tx, kSent);

    // The last one takes the counters with it; the next filter starts from zero.
    ASSERT_EQ(statis_filter_del(b), STATUS_SUCCESS);
    size_t mark = Mark();
    EXPECT_EQ(Query(4).status, STATUS_NOT_FOUND);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("Error: GEN_TERVANE_STATIS_QUERY_PID[4]: 0xc0000225.")));
    AddStatis(StatisRule(81, 4));
    q = Query(4);
    EXPECT_EQ(q.status, STATUS_SUCCESS);
    EXPECT_EQ(q.rx, 0u);
    EXPECT_EQ(q.tx, 0u);
    EXPECT_EQ(Query(8).rx, 7u);
    EXPECT_EQ(Tervane_flt.statis_entries_in_use_cnt, 2u);
}

TEST_F(StatisCounters, PacketMatchingTwoFiltersCountsTwice) {
    AddStatis(StatisRule(80, 4));
    AddStatis(StatisRule(80, 4));
    Receive(V4Flow(80), 1000);
    Send(V4Flow(80));
    PidQuery q = Query(4);
    EXPECT_EQ(q.rx, 2000u);
    EXPECT_EQ(q.tx, 2 * kSent);
}

TEST_F(StatisCounters, AdapterTotalIsInboundOfCountingRulesOnly) {
    UINT64 nic = AddStatis(StatisRule(80, 4, RULE_COUNT_NIC));
    AddStatis(StatisRule(81, 8));
    Receive(V4Flow(80), 1000);
    Receive(V4Flow(81), 500);
    Send(V4Flow(80));
    EXPECT_EQ(Nic(), 1000u);
    EXPECT_EQ(Query(4).rx, 1000u);
    EXPECT_EQ(Query(4).tx, kSent);

    // A single delete never lowers it.
    ASSERT_EQ(statis_filter_del(nic), STATUS_SUCCESS);
    Receive(V4Flow(80), 1000);
    EXPECT_EQ(Nic(), 1000u);

    // Delete-all does, and takes every process's counters and filters.
    size_t mark = Mark();
    EXPECT_EQ(DelAll(), STATUS_SUCCESS);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("GEN_TERVANE_STATIS_DEL_ALL: 0x00000000.")));
    EXPECT_EQ(Nic(), 0u);
    EXPECT_EQ(Query(8).status, STATUS_NOT_FOUND);
    ExpectNothingInUse();

    // With nothing to delete it succeeds all the same and still resets the total.
    UINT64 again = AddStatis(StatisRule(80, 4, RULE_COUNT_NIC));
    Receive(V4Flow(80), 5);
    ASSERT_EQ(statis_filter_del(again), STATUS_SUCCESS);
    EXPECT_EQ(Nic(), 5u);
    EXPECT_EQ(DelAll(), STATUS_SUCCESS);
    EXPECT_EQ(Nic(), 0u);
}

// Without RULE_HAS_PROTOCOL the outbound half matches TCP and UDP alike; the inbound half always
// matches the protocol that `transport` names.
TEST_F(StatisCounters, ProtocolBitShapesOnlyTheOutboundHalf) {
    TRAFFIC_RULE rule = StatisRule(80, 4);
    rule.flags &= ~RULE_HAS_PROTOCOL;
    AddStatis(rule);
    Flow udp = V4Flow(80);
    udp.tuple.protocol = 17;
    Receive(udp, 1000);
    Send(udp);
    PidQuery q = Query(4);
    EXPECT_EQ(q.rx, 0u);
    EXPECT_EQ(q.tx, kSent);
    Receive(V4Flow(80), 1000);
    Send(V4Flow(80));
    q = Query(4);
    EXPECT_EQ(q.rx, 1000u);
    EXPECT_EQ(q.tx, 2 * kSent);
}

TEST_F(StatisCounters, PairOfInspectionFiltersAtTheRulesFamily) {
    struct Case {
        UINT32 family;
        const char* in_layer;
        const char* out_layer;
        const GUID* rx_key;
        const GUID* tx_key;
    };
    const Case cases[] = {
        {RULE_IP_FAMILY_V4, "INBOUND_TRANSPORT_V4", "OUTBOUND_TRANSPORT_V4", &MIRLTS_CALLOUT_STATIS_RX_V4,
         &MIRLTS_CALLOUT_STATIS_TX_V4},
        {0, "INBOUND_TRANSPORT_V6", "OUTBOUND_TRANSPORT_V6", &MIRLTS_CALLOUT_STATIS_RX_V6,
         &MIRLTS_CALLOUT_STATIS_TX_V6},
        {2, "INBOUND_TRANSPORT_V6", "OUTBOUND_TRANSPORT_V6", &MIRLTS_CALLOUT_STATIS_RX_V6,
         &MIRLTS_CALLOUT_STATIS_TX_V6},
        {3, "INBOUND_TRANSPORT_V6", "OUTBOUND_TRANSPORT_V6", &MIRLTS_CALLOUT_STATIS_RX_V6,
         &MIRLTS_CALLOUT_STATIS_TX_V6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        TRAFFIC_RULE rule = StatisRule(80, 4, RULE_HAS_REMOTE_ADDR, c.family);
        for (int i = 0; i < 16; ++i) rule.remote_addr[i] = (UINT8)(0x20 + i);
        UINT64 id = AddStatis(rule);
        std::vector<fwp::FilterInfo> filters = StatisFilters();
        ASSERT_EQ(filters.size(), 2u);
        const fwp::FilterInfo& in = filters[0];
        const fwp::FilterInfo& out = filters[1];
        EXPECT_EQ(in.layer, c.in_layer);
        EXPECT_EQ(out.layer, c.out_layer);
        EXPECT_EQ(in.callout_key, *c.rx_key);
        EXPECT_EQ(out.callout_key, *c.tx_key);
        for (const fwp::FilterInfo* f : {&in, &out}) {
            EXPECT_EQ(f->action, "CALLOUT_INSPECTION");
            EXPECT_EQ(f->sublayer, MIRLTS_SUBLAYER_KEY);
            EXPECT_EQ(f->raw_context, in.raw_context);  // the entry of the pair
        }
        EXPECT_EQ(in.name, "Transport Tervane RX Filter");
        EXPECT_EQ(in.description, "Tervane inbound transport traffic shaping");
        EXPECT_EQ(out.name, "Transport Tervane TX Filter");
        EXPECT_EQ(out.description, "Tervane outbound transport traffic shaping");
        // Inbound: protocol, remote address, remote port; outbound: the same here, by the flags.
        ASSERT_EQ(in.conditions.size(), 3u);
        ASSERT_EQ(out.conditions.size(), 3u);
        const STATIS_ENTRY* entry = (const STATIS_ENTRY*)(uintptr_t)in.raw_context;
        EXPECT_EQ(entry->statis_entry_id, id);
        EXPECT_EQ(entry->rx_filter_id, in.id);
        EXPECT_EQ(entry->tx_filter_id, out.id);
        if (c.family == RULE_IP_FAMILY_V4) {
            EXPECT_EQ(in.conditions[1].value, 0x20212223u);
        } else {
            EXPECT_EQ(in.conditions[1].type, "BYTE_ARRAY16_TYPE");
            EXPECT_EQ(out.conditions[1].bytes, in.conditions[1].bytes);
            EXPECT_EQ(in.conditions[1].bytes[15], 0x2F);
        }
        ASSERT_EQ(statis_filter_del(id), STATUS_SUCCESS);
        EXPECT_THAT(StatisFilters(), IsEmpty());
    }
}

// The inspection filters leave the verdict to the driver's other filters.
TEST_F(StatisCounters, VerdictsAreTheOtherFiltersOwn) {
    AddStatis(StatisRule(443, 4));
    ShapingOn();
    AddLowq(443);
    EXPECT_TRUE(Send(V4Flow(443)).absorbed);
    EXPECT_EQ(Receive(V4Flow(443)).action, FWP_ACTION_PERMIT);
    pt::Advance(2 * kInterval);
}

// A packet the low queue holds is counted when first seen; its re-sent clone is not.
TEST_F(StatisCounters, HeldPacketCountedOnce) {
    ShapingOn();
    AddLowq(443);
    AddStatis(StatisRule(443, 4));
    ASSERT_TRUE(Send(V4Flow(443)).absorbed);
    EXPECT_EQ(Query(4).tx, kSent);
    pt::Advance(2 * kInterval);
    ASSERT_EQ(InjectedCount(), 1u);
    EXPECT_EQ(Query(4).tx, kSent);
}

// The query carries the id masked, the rules carry it plain.
TEST_F(StatisCounters, QueryDecodesTheProcessId) {
    AddStatis(StatisRule(80, 4));
    AddStatis(StatisRule(81, 0x100000004ull));
    Receive(V4Flow(81), 3);
    EXPECT_EQ(Query(0x100000004ull).rx, 3u);  // the high half passes unchanged

    UINT64 plain = 4;
    size_t mark = Mark();
    IoctlCall r = Ioctl(GEN_TERVANE_STATIS_QUERY_PID, Bytes(plain), 16);
    EXPECT_EQ(r.status, STATUS_NOT_FOUND);
    EXPECT_EQ(r.information, 0u);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("Error: GEN_TERVANE_STATIS_QUERY_PID[4294967291]: 0xc0000225.")));

    // The answer is exactly 16 bytes.
    Receive(V4Flow(80), 0x0102);
    r = Ioctl(GEN_TERVANE_STATIS_QUERY_PID, Bytes(MaskPid(4)), 20);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    EXPECT_THAT(std::vector<uint8_t>(r.out.begin(), r.out.begin() + 16),
                ElementsAre(2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_THAT(std::vector<uint8_t>(r.out.begin() + 16, r.out.end()), ElementsAre(0xA5, 0xA5, 0xA5, 0xA5));
}

// The controller's handle going away takes every pair out of the engine and every entry back.
TEST_F(StatisCounters, CleanupReleasesEveryPair) {
    for (UINT16 port = 1; port <= 10; ++port) AddStatis(StatisRule(port, port % 3));
    Controller();
    Close(Controller());
    ExpectNothingInUse();
}

}  // namespace
}  // namespace mirlts_test
