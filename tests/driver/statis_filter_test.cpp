#include "statis_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const NTSTATUS kRefused = (NTSTATUS)0xC0220035L;

class StatisPairs : public StatisFixture {};

TEST_F(StatisPairs, DeleteErrors) {
    UINT64 id = AddStatis(StatisRule(80, 4));
    struct Case {
        const char* name;
        UINT64 id;
        const char* line;
    };
    const Case cases[] = {
        {"id 0", 0, "Error: invalid statis_entry_id to remove"},
        {"unknown id", id + 1000, "Error: NULL pid entry when remove statis filter."},
        {"all ones", ~0ull, "Error: NULL pid entry when remove statis filter."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = Mark();
        EXPECT_EQ(statis_filter_del(c.id), STATUS_NOT_FOUND);
        EXPECT_THAT(LinesSince(mark), ElementsAre(Msg(c.line)));
    }
    // Nothing changed; the same id twice: the second finds nothing.
    EXPECT_EQ(StatisFilters().size(), 2u);
    EXPECT_EQ(statis_filter_del(id), STATUS_SUCCESS);
    size_t mark = Mark();
    EXPECT_EQ(statis_filter_del(id), STATUS_NOT_FOUND);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("Error: NULL pid entry when remove statis filter.")));
    ExpectNothingInUse();
}

// Ids are never handed out twice in a load, so an id kept from an earlier use of an entry, or from
// before a delete-all, matches nothing.
TEST_F(StatisPairs, StaleIdsNeverMatch) {
    // Leave one free entry, so that a delete and an add hand out the same entry again.
    for (UINT32 i = 0; i + 1 < STATIS_PREALLOC_ENTRIES; ++i) AddStatis(StatisRule((UINT16)(1000 + i), 4));
    UINT64 first = AddStatis(StatisRule(80, 4));
    UINT64 entry = StatisFilters().back().raw_context;
    ASSERT_EQ(statis_filter_del(first), STATUS_SUCCESS);
    UINT64 second = AddStatis(StatisRule(81, 4));
    EXPECT_EQ(StatisFilters().back().raw_context, entry);
    EXPECT_NE(second, first);
    EXPECT_EQ(statis_filter_del(first), STATUS_NOT_FOUND);
    EXPECT_EQ(Tervane_flt.statis_entries_in_use_cnt, STATIS_PREALLOC_ENTRIES);

    ASSERT_EQ(statis_del_all(), STATUS_SUCCESS);
    UINT64 third = AddStatis(StatisRule(81, 4));
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    EXPECT_EQ(statis_filter_del(second), STATUS_NOT_FOUND);
    EXPECT_EQ(statis_filter_del(third), STATUS_SUCCESS);
}

// One half of the pair refused: the other half is deleted again and the entry goes back; the id
// the controller got stays with it and names nothing.
TEST_F(StatisPairs, RefusedHalfUndoesThePair) {
    struct Case {
        const char* name;
        int after;
        int count;
        const char* line;
    };
    const Case cases[] = {
        {"inbound refused", 0, 1, "statisc add filter: rx[0xc0220035] tx[0x0]"},
        {"outbound refused", 1, 1, "statisc add filter: rx[0x0] tx[0xc0220035]"},
        {"both refused", 0, 2, "statisc add filter: rx[0xc0220035] tx[0xc0220035]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pt::PoolUsage pool = pt::PoolOutstanding("mirl");
        pt::ArmFault("FwpmFilterAdd0", c.after, c.count, kRefused);
        TRAFFIC_RULE rule = StatisRule(80, 4);
        UINT64 id = 0;
        size_t mark = Mark();
        EXPECT_EQ(statis_filter_add(&rule, &id), STATUS_UNSUCCESSFUL);
        pt::ClearFaults();
        EXPECT_THAT(LinesSince(mark), ElementsAre(Msg(c.line)));
        EXPECT_NE(id, 0u);
        ExpectNothingInUse();
        EXPECT_EQ(pt::PoolOutstanding("mirl").count, pool.count);
        EXPECT_EQ(Query(4).status, STATUS_NOT_FOUND);
        mark = Mark();
        EXPECT_EQ(statis_filter_del(id), STATUS_NOT_FOUND);
        EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("Error: NULL pid entry when remove statis filter.")));
    }
}

// An existing process keeps its counters when a further add for it fails.
TEST_F(StatisPairs, FailedAddKeepsTheProcessCounters) {
    AddStatis(StatisRule(80, 4));
    Receive(V4Flow(80), 100);
    pt::ArmFault("FwpmFilterAdd0", 1, 1, kRefused);
    TRAFFIC_RULE rule = StatisRule(81, 4);
    UINT64 id = 0;
    EXPECT_EQ(statis_filter_add(&rule, &id), STATUS_UNSUCCESSFUL);
    pt::ClearFaults();
    EXPECT_EQ(Query(4).rx, 100u);
    EXPECT_EQ(StatisFilters().size(), 2u);
    EXPECT_EQ(Tervane_flt.statis_entries_in_use_cnt, 1u);
}

TEST_F(StatisPairs, ProcessEntryWithoutPoolLeavesNothing) {
    pt::PoolUsage pool = pt::PoolOutstanding("mirl");
    pt::ArmFault("ExAllocatePoolWithTag:mirl", 0, 1, STATUS_INSUFFICIENT_RESOURCES);
    TRAFFIC_RULE rule = StatisRule(80, 4);
    UINT64 id = 0;
    size_t mark = Mark();
    EXPECT_EQ(statis_filter_add(&rule, &id), STATUS_INSUFFICIENT_RESOURCES);
    pt::ClearFaults();
    EXPECT_EQ(id, 0u);
    EXPECT_THAT(LinesSince(mark), IsEmpty());
    EXPECT_EQ(pt::PoolOutstanding("mirl").count, pool.count);
    ExpectNothingInUse();
}

// Beyond the 5000 preallocated entries one is allocated on demand and stays on the free list
// after its delete; without pool for it the add fails and leaves nothing behind.
TEST_F(StatisPairs, EntriesBeyondThePreallocatedOnes) {
    for (UINT32 i = 0; i < STATIS_PREALLOC_ENTRIES; ++i) AddStatis(StatisRule((UINT16)(1000 + i), 4));
    EXPECT_EQ(Tervane_flt.statis_entries_free_cnt, 0u);
    size_t blocks = pt::PoolOutstanding("mirl").count;

    struct Case {
        const char* name;
        UINT64 pid;
        int after;  // successful allocations before the refused one
    };
    const Case cases[] = {
        {"known process, no entry", 4, 0},
        {"new process, no entry", 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pt::ArmFault("ExAllocatePoolWithTag:mirl", c.after, 1, STATUS_INSUFFICIENT_RESOURCES);
        TRAFFIC_RULE rule = StatisRule(80, c.pid);
        UINT64 id = 0;
        EXPECT_EQ(statis_filter_add(&rule, &id), STATUS_INSUFFICIENT_RESOURCES);
        pt::ClearFaults();
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(pt::PoolOutstanding("mirl").count, blocks);
        EXPECT_EQ(Tervane_flt.statis_entries_in_use_cnt, STATIS_PREALLOC_ENTRIES);
    }
    EXPECT_EQ(Query(9).status, STATUS_NOT_FOUND);

    UINT64 extra = AddStatis(StatisRule(80, 9));
    EXPECT_EQ(pt::PoolOutstanding("mirl").count, blocks + 2);  // the entry and the process
    Receive(V4Flow(80), 10);
    EXPECT_EQ(Query(9).rx, 10u);
    ASSERT_EQ(statis_filter_del(extra), STATUS_SUCCESS);
    EXPECT_EQ(pt::PoolOutstanding("mirl").count, blocks + 1);  // the entry stays
    EXPECT_EQ(Tervane_flt.statis_entries_free_cnt, 1u);
    EXPECT_EQ(Tervane_flt.statis_entries_in_use_cnt, STATIS_PREALLOC_ENTRIES);

    // Taken again without allocating.
    AddStatis(StatisRule(80, 4));
    EXPECT_EQ(pt::PoolOutstanding("mirl").count, blocks + 1);
    EXPECT_EQ(Tervane_flt.statis_entries_free_cnt, 0u);
    EXPECT_EQ(statis_del_all(), STATUS_SUCCESS);
    EXPECT_EQ(Tervane_flt.statis_entries_free_cnt, STATIS_PREALLOC_ENTRIES + 1);
}

// Delete-all goes on past refused deletes and reports the last engine result; a refused filter
// stays in the engine (until the session closes), its entry is free all the same.
TEST_F(StatisPairs, DeleteAllReportsTheLastEngineResult) {
    struct Case {
        const char* name;
        int after;  // successful deletes before the refused one, of four
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"last refused", 3, kRefused},
        {"first refused, later ones decide", 0, STATUS_SUCCESS},
    };
    size_t left = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddStatis(StatisRule(80, 4));
        AddStatis(StatisRule(81, 8));
        pt::ArmFault("FwpmFilterDeleteById0", c.after, 1, kRefused);
        EXPECT_EQ(statis_del_all(), c.expected);
        pt::ClearFaults();
        EXPECT_EQ(StatisFilters().size(), ++left);
        EXPECT_EQ(Tervane_flt.statis_entries_in_use_cnt, 0u);
        EXPECT_EQ(Tervane_flt.statis_entries_free_cnt, STATIS_PREALLOC_ENTRIES);
        EXPECT_TRUE(d2list_empty(&Tervane_flt.statis_pid_list));
    }
}

}  // namespace
}  // namespace mirlts_test
