#include <set>

#include "driver/tx_filter.h"
#include "rx_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// An address the controller does not own: reading or writing it faults.
constexpr uint64_t kBadAddr = 0x10;

class BatchRequest : public RxFixture {
protected:
    void SetUp() override {
        // The base fixture must be ready before the driver is loaded, and the driver before the
        // controller connects to it.
        RxFixture::SetUp();
        LoadOk();
        Controller();
    }

    // A rule that matches a remote TCP port and also carries a priority. The tx-prio kind accepts
    // 2, 4 and 6 in these tests and refuses 3, while the lowq item further down passes 0.
    static TRAFFIC_RULE PrioRule(uint16_t port, uint32_t priority) {
        TRAFFIC_RULE r = TcpRemotePortRule(port);
        r.priority = priority;
        return r;
    }

    static size_t DriverFilterCount() {
        size_t n = 0;
        for (const fwp::FilterInfo& f : fwp::engine_snapshot().filters)
            n += f.weight != std::nullopt && *f.weight != 15;
        return n;
    }
};

TEST_F(BatchRequest, NoItems) {
    size_t mark = Mark();
    // The 0 is the item count placed in the request. An empty batch is a success, with a count of
    // 0 written back and nothing logged.
    BatchResult r = Batch({}, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.count, 0u);
    EXPECT_THAT(LinesSince(mark), IsEmpty());
    EXPECT_EQ(DriverFilterCount(), 0u);
}

TEST_F(BatchRequest, RxAndPrioFromOneRule) {
    BatchResult r =
        Batch({AddItem(FLT_KIND_RX | FLT_KIND_TX_PRIO, PrioRule(443, 2))}, std::nullopt, [](FLT_SET_OUT& out) {
            // Addresses of kinds the item does not select are never read.
            out.results[0].tx_lowq_id_addr = kBadAddr;
            out.results[0].statis_id_addr = kBadAddr;
        });
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.count, 1u);
    std::optional<fwp::FilterInfo> rx = FilterById(r.ids[0][0]);
    std::optional<fwp::FilterInfo> tx = FilterById(r.ids[0][1]);
    ASSERT_TRUE(rx.has_value());
    ASSERT_TRUE(tx.has_value());
    EXPECT_EQ(rx->layer_key, FWPM_LAYER_INBOUND_TRANSPORT_V4);
    EXPECT_EQ(tx->layer_key, FWPM_LAYER_OUTBOUND_TRANSPORT_V4);
    EXPECT_EQ(r.ids[0][2], kUnwritten);
    EXPECT_EQ(r.ids[0][3], kUnwritten);

    // And both go again with one delete item.
    r = Batch({DelItem(FLT_KIND_RX | FLT_KIND_TX_PRIO, r.ids[0][0], r.ids[0][1])});
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(DriverFilterCount(), 0u);
}

TEST_F(BatchRequest, KindsWithoutKnownBitsDoNothing) {
    size_t mark = Mark();
    BatchResult r = Batch(
        {AddItem(0, PrioRule(1, 2)), AddItem(0xFFFFFFF0u, PrioRule(1, 2)), DelItem(0, 1), DelItem(0x100, 1, 1, 1, 1)},
        std::nullopt, [](FLT_SET_OUT& out) {
            for (FLT_SET_RESULT& res : out.results)
                res.rx_id_addr = res.tx_prio_id_addr = res.tx_lowq_id_addr = res.statis_id_addr = kBadAddr;
        });
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.count, 4u);
    EXPECT_THAT(LinesSince(mark), IsEmpty());
    EXPECT_EQ(DriverFilterCount(), 0u);
}

TEST_F(BatchRequest, LastFailureDecides) {
    TRAFFIC_RULE invalid = TcpRemotePortRule(80);
    invalid.flags &= ~RULE_VALID;
    size_t mark = Mark();
    BatchResult r = Batch({AddItem(FLT_KIND_RX, invalid), AddItem(FLT_KIND_RX, TcpRemotePortRule(81))});
    EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.ids[0][0], kUnwritten);  // a failed add leaves its destination alone
    EXPECT_TRUE(FilterById(r.ids[1][0]).has_value());
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("Error:GEN_TERVANE_RX_FLT_ADD: 0xc00000bb.")));
    UINT64 good = r.ids[1][0];

    // Items 0 and 2 fail with different statuses: the request returns item 2's.
    mark = Mark();
    r = Batch(
        {AddItem(FLT_KIND_RX, invalid), AddItem(FLT_KIND_RX, TcpRemotePortRule(82)), DelItem(FLT_KIND_RX, 999999)});
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(FilterById(r.ids[1][0]).has_value());
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("Error:GEN_TERVANE_RX_FLT_ADD: 0xc00000bb."),
                                              Msg("Error:GEN_TERVANE_RX_FLT_DEL: 0xc0000001.")));
    // And within one item, the later kind's failure: rx refused, prio refused for its priority.
    mark = Mark();
    TRAFFIC_RULE bad_prio = invalid;
    bad_prio.priority = 3;
    r = Batch({AddItem(FLT_KIND_RX | FLT_KIND_TX_PRIO, bad_prio)});
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    std::vector<std::string> lines = LinesSince(mark);
    EXPECT_EQ(lines.front(), Msg("Error:GEN_TERVANE_RX_FLT_ADD: 0xc00000bb."));
    EXPECT_EQ(lines.back(), Msg("Error:GEN_TERVANE_TX_PRIO_ADD: status 0xc0000001."));
    EXPECT_TRUE(FilterById(good).has_value());
}

TEST_F(BatchRequest, FortyEightItems) {
    std::vector<FLT_SET_ITEM> items;
    for (uint16_t i = 0; i < MAX_ITEM_PER_QUERY; ++i)
        items.push_back(AddItem(FLT_KIND_RX, TcpRemotePortRule(1000 + i)));
    BatchResult r = Batch(items);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.count, 48u);
    std::set<uint64_t> ids;
    for (const auto& item : r.ids) {
        EXPECT_TRUE(FilterById(item[0]).has_value());
        ids.insert(item[0]);
    }
    EXPECT_EQ(ids.size(), 48u);
    EXPECT_EQ(Tervane_flt.rx_filters_in_use_cnt, 48);
}

TEST_F(BatchRequest, MoreThanFortyEightRefused) {
    pt::ExpectAssertion("set_in->item_count <= MAX_ITEM_PER_QUERY");
    // The item array itself stays at its full 48 entries; only the count sent with it is too
    // large.
    std::vector<FLT_SET_ITEM> items(MAX_ITEM_PER_QUERY, AddItem(FLT_KIND_RX, TcpRemotePortRule(1)));
    // 49 is the first value past the limit. 0xFFFFFFFF would be -1 if the count were read as
    // signed and would then pass a check for at most 48.
    for (uint32_t count : {49u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        size_t mark = Mark();
        BatchResult r = Batch(items, count);
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
        // The refusal comes before any item and before the output is written: the count and the
        // ids keep their markers, and no filter is added.
        EXPECT_EQ(r.count, kCountUnwritten);
        EXPECT_EQ(r.ids[0][0], kUnwritten);
        EXPECT_EQ(Tervane_flt.rx_filters_in_use_cnt, 0);
        std::vector<std::string> lines = LinesSince(mark);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[0], MatchesRegex("Assertion failed: set_in->item_count <= MAX_ITEM_PER_QUERY, file "
                                           "device.cpp, line [0-9]+"));
        char want[80];
        snprintf(want, sizeof(want), "Error: GEN_TERVANE_FLTS_SET: item_count %u above 48.", count);
        EXPECT_EQ(lines[1], Msg(want));
    }
}

TEST_F(BatchRequest, BadIdAddressFailsItsKindOnly) {
    void* small = pu::Alloc(4);  // the controller's, but too small for an id
    // One address is not the controller's at all, the other is valid for 4 bytes while an id needs
    // 8, so the whole width of the destination has to be checked.
    for (uint64_t addr : {kBadAddr, (uint64_t)(uintptr_t)small}) {
        size_t mark = Mark();
        BatchResult r = Batch({AddItem(FLT_KIND_RX | FLT_KIND_TX_PRIO, PrioRule(8080, 4))}, std::nullopt,
                              [&](FLT_SET_OUT& out) { out.results[0].rx_id_addr = addr; });
        // The failed kind decides the status although the prio filter was added. The caller finds
        // that filter's id in its slot and must still delete it.
        EXPECT_EQ(r.status, STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(r.count, 1u);
        // Refused before its add was tried: no rx filter; the prio kind went on.
        EXPECT_EQ(Tervane_flt.rx_filters_in_use_cnt, 0);
        // With no rx filter in use, the single filter at this layer is not one that the request
        // added.
        EXPECT_TRUE(FiltersAt(FWPM_LAYER_INBOUND_TRANSPORT_V4).size() == 1u);
        EXPECT_TRUE(FilterById(r.ids[0][1]).has_value());
        EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("Error:GEN_TERVANE_RX_FLT_ADD: 0xc0000005.")));
    }
    pu::Free(small);
}

TEST_F(BatchRequest, BadBuffersProcessNothing) {
    pt::ExpectAssertion("NULL != set_in");
    pt::ExpectAssertion("NULL != set_out");
    struct Case {
        const char* name;
        bool in_null, out_null, out_freed;
        std::string assertion;  // empty: none
    };
    const Case cases[] = {
        {"null input", true, false, false, "NULL != set_in"},
        {"null output", false, true, false, "NULL != set_out"},
        {"output not the caller's", false, false, true, ""},
    };
    // The input is valid in itself, so only the buffers can be the reason that nothing is
    // processed.
    FLT_SET_IN in{};
    in.item_count = 1;
    in.items[0] = AddItem(FLT_KIND_RX, TcpRemotePortRule(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* in_buf = nullptr;
        if (!c.in_null) {
            in_buf = pu::Alloc(sizeof(in));
            pu::WriteMemory(in_buf, &in, sizeof(in));
        }
        void* out_buf = nullptr;
        if (!c.out_null) out_buf = pu::Alloc(sizeof(FLT_SET_OUT));
        // The address stays non-null after the free, so the null check passes and the failure
        // comes from the access, with no assertion line.
        if (c.out_freed) pu::Free(out_buf);
        size_t mark = Mark();
        // Calls the device directly, since the test has to pass null and freed buffers.
        pu::IoResult r =
            pu::DeviceIoControl(Controller(), GEN_TERVANE_FLTS_SET, in_buf, sizeof(in), out_buf, sizeof(FLT_SET_OUT));
        EXPECT_EQ(r.status, STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(Tervane_flt.rx_filters_in_use_cnt, 0);
        std::vector<std::string> lines = LinesSince(mark);
        if (c.assertion.empty()) {
            EXPECT_THAT(lines, IsEmpty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_THAT(lines[0], MatchesRegex("Assertion failed: " + c.assertion + ", file device.cpp, line [0-9]+"));
        }
        if (in_buf) pu::Free(in_buf);
        // The freed output case must be left out here, or the block would be freed twice.
        if (out_buf && !c.out_freed) pu::Free(out_buf);
    }
}

TEST_F(BatchRequest, OutboundKinds) {
    BatchResult r = Batch({AddItem(FLT_KIND_TX_PRIO, PrioRule(1, 6)), AddItem(FLT_KIND_TX_LOWQ, PrioRule(2, 0))});
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // Copied before r is reused by the next request. The first item fills slot 1 and the second
    // slot 2.
    UINT64 prio = r.ids[0][1], lowq = r.ids[1][2];
    EXPECT_TRUE(FilterById(prio).has_value());
    EXPECT_TRUE(FilterById(lowq).has_value());
    // Both outbound kinds share one table, so the two filters are counted together.
    EXPECT_EQ(Tervane_flt.tx_filters_in_use_cnt, 2);

    // One delete item can remove filters that came from separate add items, as long as each id
    // sits in the slot of its kind.
    r = Batch({DelItem(FLT_KIND_TX_PRIO | FLT_KIND_TX_LOWQ, 0, prio, lowq)});
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_FALSE(FilterById(prio).has_value());
    EXPECT_FALSE(FilterById(lowq).has_value());

    // A failed low-queue delete names itself; the outbound table writes its own line before it.
    size_t mark = Mark();
    // The same id was deleted a moment ago, so this second delete has to fail.
    r = Batch({DelItem(FLT_KIND_TX_LOWQ, 0, 0, lowq)});
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    std::vector<std::string> lines = LinesSince(mark);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), Msg("Error:GEN_TERVANE_TX_LOWQ_DEL: 0xc0000001."));
}

}  // namespace
}  // namespace mirlts_test
