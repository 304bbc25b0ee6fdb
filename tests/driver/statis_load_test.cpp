// The statistics parts of load and unload: the preallocated entries and the four callouts.
#include "driver/statistics.h"
#include "driver_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::IsEmpty;

namespace fwp = platform::fwp;

class StatisLoad : public DriverFixture {};

// Walks the free list itself instead of relying on the counter, so a list that is shorter or
// longer than statis_entries_free_cnt claims also shows up.
TEST_F(StatisLoad, EntriesWaitFreshOnTheFreeList) {
    LoadOk();
    EXPECT_EQ(Tervane_flt.statis_entries_free_cnt, STATIS_PREALLOC_ENTRIES);
    EXPECT_EQ(Tervane_flt.statis_entries_in_use_cnt, 0u);
    EXPECT_EQ(Tervane_flt.statis_nic_bytes, 0u);
    UINT32 n = 0;
    for (d2list_entry* e = d2list_first(&Tervane_flt.statis_entries_free); e != nullptr; e = e->next, ++n) {
        const STATIS_ENTRY* entry = D2LIST_RECORD(e, STATIS_ENTRY, link);
        // STATIS_NO_FILTER_ID marks a half that has no filter in the engine. Id 0 belongs to no
        // pair: a successful add hands out a nonzero id, and statis_filter_del refuses 0.
        ASSERT_EQ(entry->rx_filter_id, STATIS_NO_FILTER_ID);
        ASSERT_EQ(entry->tx_filter_id, STATIS_NO_FILTER_ID);
        ASSERT_EQ(entry->statis_entry_id, 0u);
        ASSERT_EQ(entry->owner, nullptr);
    }
    EXPECT_EQ(n, STATIS_PREALLOC_ENTRIES);
    for (const UINT32* id : {&Tervane_flt.statis_rx_callout_idv4, &Tervane_flt.statis_rx_callout_idv6,
                             &Tervane_flt.statis_tx_callout_idv4, &Tervane_flt.statis_tx_callout_idv6})
        EXPECT_NE(*id, 0u);

    // The controller's cleanup unregisters them; the unload frees the entries.
    Controller();
    Close(Controller());
    for (const UINT32* id : {&Tervane_flt.statis_rx_callout_idv4, &Tervane_flt.statis_rx_callout_idv6,
                             &Tervane_flt.statis_tx_callout_idv4, &Tervane_flt.statis_tx_callout_idv6})
        EXPECT_EQ(*id, 0u);
    // Closing the controller takes the callouts away but leaves the preallocated entries on the
    // free list.
    EXPECT_EQ(Tervane_flt.statis_entries_free_cnt, STATIS_PREALLOC_ENTRIES);
}

TEST_F(StatisLoad, FailuresStopTheLoadAndReleaseEverything) {
    const NTSTATUS kFail = (NTSTATUS)0xC0220035L;
    struct Case {
        const char* name;
        const char* fault;
        int after;
        NTSTATUS status;
        std::vector<std::string> lines;
    };
    // The statistics callouts come after the 4 rx and 8 tx callouts; the entries after the filter pool.
    const Case cases[] = {
        {"first statistics callout registration",
         "FwpsCalloutRegister0",
         12,
         kFail,
         {Msg("Fail to register statistics callouts [0xc0220035]."), Msg("Fail to init all filters, status c0220035")}},
        {"last statistics callout addition",
         "FwpmCalloutAdd0",
         15,
         kFail,
         {Msg("Fail to add callouts [0xc0220035]."), Msg("Fail to init all filters, status c0220035")}},
        {"first entry",
         "ExAllocatePoolWithTag:mirl",
         1,
         STATUS_INSUFFICIENT_RESOURCES,
         {Msg("Fail to allocate filters.")}},
        {"an entry midway",
         "ExAllocatePoolWithTag:mirl",
         2500,
         STATUS_INSUFFICIENT_RESOURCES,
         {Msg("Fail to allocate filters.")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pt::Reset();
        pt::UseVirtualClock();
        pt::ArmFault(c.fault, c.after, 1, c.status);
        EXPECT_EQ(Load(), c.status);
        EXPECT_EQ(pt::FaultHits(c.fault), 1u);
        std::vector<std::string> lines = pt::DebugLines();
        EXPECT_TRUE(ContainsInOrder(lines, c.lines));
        char last[64];
        snprintf(last, sizeof(last), "Load inspect, status[0x%08x].", (unsigned)c.status);
        EXPECT_EQ(lines.back(), Msg(last));
        EXPECT_EQ(pt::PoolOutstanding("mirl").count, 0u);
        for (const auto& callout : fwp::engine_snapshot().callouts) EXPECT_FALSE(callout.registered) << callout.name;
        EXPECT_THAT(pt::Violations(), IsEmpty());
    }
}

}  // namespace
}  // namespace mirlts_test
