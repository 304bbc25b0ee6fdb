// Statistics filters through the batch request, as the controller adds and deletes them.
#include "driver/statistics.h"
#include "rx_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::ElementsAre;

// Returned by the engine's filter add through the fault below; the expected log line spells the
// same value, so the two change together.
const NTSTATUS kRefused = (NTSTATUS)0xC0220035L;

class StatisBatch : public RxFixture {
protected:
    void SetUp() override {
        RxFixture::SetUp();
        LoadOk();
        Controller();
    }

    static TRAFFIC_RULE Rule(uint16_t port, uint64_t pid) {
        TRAFFIC_RULE r = TcpRemotePortRule(port);
        r.process_id = pid;
        return r;
    }

    // Counts by weight, which tells the statistics filters from the driver's others.
    static size_t StatisFilterCount() {
        size_t n = 0;
        for (const fwp::FilterInfo& f : fwp::engine_snapshot().filters) n += f.weight == statis_filter_weight;
        return n;
    }
};

TEST_F(StatisBatch, AddThenDeleteByTheStoredId) {
    // One rule, an rx filter and a statistics pair; only their two addresses are written.
    BatchResult r = Batch({AddItem(FLT_KIND_RX | FLT_KIND_STATIS, Rule(443, 4))});
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // Kept now because r is overwritten by the delete request further down.
    uint64_t statis = r.ids[0][3];
    uint64_t rx = r.ids[0][0];
    EXPECT_NE(statis, 0u);
    EXPECT_NE(statis, kUnwritten);
    EXPECT_TRUE(FilterById(r.ids[0][0]).has_value());
    EXPECT_EQ(r.ids[0][1], kUnwritten);
    EXPECT_EQ(r.ids[0][2], kUnwritten);
    EXPECT_EQ(StatisFilterCount(), 2u);

    Receive(InboundTuple(443), {1000});
    // The query takes the process id with its low 32 bits inverted, so 4 goes out as 0xFFFFFFFB.
    IoctlCall q = Ioctl(GEN_TERVANE_STATIS_QUERY_PID, Bytes<uint64_t>(4 ^ 0xFFFFFFFFull), 16);
    ASSERT_EQ(q.status, STATUS_SUCCESS);
    // The byte count comes back little-endian; its two low bytes, 0xE8 and 0x03, make 1000.
    EXPECT_EQ(q.out[0] | q.out[1] << 8, 1000);

    size_t mark = Mark();
    r = Batch({DelItem(FLT_KIND_STATIS, 0, 0, 0, statis)});
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_THAT(LinesSince(mark), ::testing::IsEmpty());
    EXPECT_EQ(StatisFilterCount(), 0u);
    EXPECT_TRUE(FilterById(rx).has_value());  // the rx filter stays
}

TEST_F(StatisBatch, FailedAddLeavesItsIdWithTheController) {
    // Fails the rx half of the pair. The add must leave neither filter behind, and the engine's
    // status shows only in the log; the request itself answers STATUS_UNSUCCESSFUL.
    pt::ArmFault("FwpmFilterAdd0", 0, 1, kRefused);
    size_t mark = Mark();
    BatchResult r = Batch({AddItem(FLT_KIND_STATIS, Rule(443, 4))});
    pt::ClearFaults();
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("statisc add filter: rx[0xc0220035] tx[0x0]"),
                                              Msg("Error:GEN_TERVANE_STATIS_FLT_ADD status: 0xc0000001.")));
    // The id is written out even though the add fails and is not taken back, so the controller
    // must go by the status, not by a nonzero id.
    uint64_t stale = r.ids[0][3];
    EXPECT_NE(stale, 0u);
    EXPECT_NE(stale, kUnwritten);
    EXPECT_EQ(StatisFilterCount(), 0u);

    struct Case {
        const char* name;
        uint64_t id;
        const char* line;
    };
    // Both ids end in STATUS_NOT_FOUND but by different routes: 0 is refused as an id, while the
    // stale one is looked up and has no entry.
    const Case cases[] = {
        {"the stale id", stale, "Error: NULL pid entry when remove statis filter."},
        {"id 0", 0, "Error: invalid statis_entry_id to remove"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mark = Mark();
        r = Batch({DelItem(FLT_KIND_STATIS, 0, 0, 0, c.id)});
        EXPECT_EQ(r.status, STATUS_NOT_FOUND);
        EXPECT_THAT(LinesSince(mark),
                    ElementsAre(Msg(c.line), Msg("Error:GEN_TERVANE_STATIS_FLT_DEL status: 0xc0000225.")));
    }
}

// An id address the controller does not own fails the kind before anything is taken.
TEST_F(StatisBatch, BadIdAddressTakesNoEntry) {
    BatchResult r = Batch({AddItem(FLT_KIND_STATIS, Rule(443, 4))}, std::nullopt,
                          [](FLT_SET_OUT& out) { out.results[0].statis_id_addr = 0x10; });
    EXPECT_EQ(r.status, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(StatisFilterCount(), 0u);
    // The in-use count and the list are checked apart from the engine, since an entry could be
    // taken even though no filter was added.
    EXPECT_EQ(Tervane_flt.statis_entries_in_use_cnt, 0u);
    EXPECT_TRUE(d2list_empty(&Tervane_flt.statis_pid_list));
}

}  // namespace
}  // namespace mirlts_test
