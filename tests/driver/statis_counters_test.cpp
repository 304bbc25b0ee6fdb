#include "statis_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr INT64 kInterval = 640000;  // the low queue's load-time interval
constexpr ULONG kSent = 120;  // what Send puts on the wire: a 20-byte header and 100 bytes

class StatisCounters : public StatisFixture {};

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
    EXPECT_THAT(StatisFilters(), IsEmpty());
    EXPECT_EQ(Tervane_flt.statis_entries_in_use_cnt, 0u);
    EXPECT_EQ(Tervane_flt.statis_entries_free_cnt, STATIS_PREALLOC_ENTRIES);

    // With nothing to delete it succeeds all the same and still resets the total.
    UINT64 again = AddStatis(StatisRule(80, 4, RULE_COUNT_NIC));
    Receive(V4Flow(80), 5);
    ASSERT_EQ(statis_filter_del(again), STATUS_SUCCESS);
    EXPECT_EQ(Nic(), 5u);
    EXPECT_EQ(DelAll(), STATUS_SUCCESS);
    EXPECT_EQ(Nic(), 0u);
}

}  // namespace
}  // namespace mirlts_test
