// The engine's answer to "could any filter at this layer match this flow", and its change reports.
#include <random>

#include "fwp_fixture.h"

using namespace fwptest;
namespace fwp = platform::fwp;

namespace {

class QueryTest : public EngineTest {};

fwp::Tuple inbound(UINT32 remote, UINT16 remotePort, UINT8 protocol = 6) {
    fwp::Tuple t;
    t.protocol = protocol;
    t.local = {10, 0, 0, 2};
    t.remote = {(UINT8)(remote >> 24), (UINT8)(remote >> 16), (UINT8)(remote >> 8), (UINT8)remote};
    t.local_port = 1000;
    t.remote_port = remotePort;
    return t;
}

// A layer as full as a busy host's: filters indexed on ports and addresses, some with conditions no
// index takes (ranges), so the query goes through every path a classify does; it must say yes
// exactly when a classify meets a filter.
TEST_F(QueryTest, AgreesWithClassifyAcrossTenThousandFilters) {
    int met = 0;
    ClassifyBody count = [&](auto, auto, auto, auto, auto, auto) { ++met; };
    std::mt19937 rng(5);
    for (int i = 0; i < 10240; ++i) {
        UINT32 address = 0x0A010000 + (UINT32)(rng() % 4096);
        UINT16 port = (UINT16)(1 + rng() % 30000);
        std::vector<FWPM_FILTER_CONDITION0> conds = {
            cond_u8(FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL, i % 2 ? 6 : 17)};
        switch (i % 4) {
            case 0:
                conds.push_back(cond_u16(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, port));
                break;
            case 1:
                conds.push_back(cond_u32(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, address));
                break;
            case 2:
                conds.push_back(cond_u32(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, address));
                conds.push_back(cond_u16(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, port));
                break;
            default:
                if (i % 400 == 3)
                    conds = {cond_u16(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_GREATER, 60000)};
                else
                    conds.push_back(cond_u16(FWPM_CONDITION_IP_LOCAL_PORT, FWP_MATCH_EQUAL, port));
        }
        add({.weight = 16, .conditions = conds, .body = &count});
    }
    int yes = 0;
    for (int i = 0; i < 4000; ++i) {
        fwp::Tuple t = inbound(0x0A010000 + (UINT32)(rng() % 4200), (UINT16)(1 + rng() % 65535), i % 3 ? 6 : 17);
        t.local_port = (UINT16)(1 + rng() % 30000);
        met = 0;
        classify(fwp::make_values(FWPS_LAYER_INBOUND_TRANSPORT_V4, t), nullptr);
        ASSERT_EQ(fwp::flow_may_match(FWPS_LAYER_INBOUND_TRANSPORT_V4, t), met > 0) << "flow " << i;
        yes += met > 0;
    }
    // Both answers were asked for many times.
    EXPECT_GT(yes, 400);
    EXPECT_LT(yes, 3600);
    EXPECT_FALSE(fwp::flow_may_match(FWPS_LAYER_OUTBOUND_TRANSPORT_V4, inbound(0x0A010001, 80)));
}

// A gate that meters only while some other filter exists: dormant without one, so a flow no other
// filter matches is out of reach; any filter it is active with (whatever it matches) wakes it.
TEST_F(QueryTest, DormantGateCountsOnlyWhileAFilterItIsActiveWithExists) {
    const GUID& layer = FWPM_LAYER_INBOUND_TRANSPORT_V4;
    GUID gate = callout_at(layer), shaped = callout_at(layer), counted = callout_at(layer);
    std::vector<fwp::DormantCallout> dormant = {{gate, {shaped}}};
    UINT16 L = FWPS_LAYER_INBOUND_TRANSPORT_V4;
    add({.layer = layer, .weight = 15, .action = FWP_ACTION_CALLOUT_TERMINATING, .callout = gate});
    fwp::Tuple flow = inbound(0x0A000001, 80), other = inbound(0x0A000009, 80);
    EXPECT_TRUE(fwp::flow_may_match(L, flow)) << "without the stack's word the gate matches all";
    EXPECT_FALSE(fwp::flow_may_match(L, flow, dormant));

    UINT64 stats = add({.layer = layer,
                        .weight = 17,
                        .callout = counted,
                        .conditions = {cond_u32(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, 0x0A000001)}});
    EXPECT_TRUE(fwp::flow_may_match(L, flow, dormant));
    EXPECT_FALSE(fwp::flow_may_match(L, other, dormant)) << "a filter the gate is not active with leaves it dormant";

    UINT64 rx = add({.layer = layer,
                     .weight = 16,
                     .callout = shaped,
                     .conditions = {cond_u32(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, 0x0A000005)}});
    EXPECT_TRUE(fwp::flow_may_match(L, other, dormant)) << "the gate meters every flow once it is active";
    ASSERT_EQ(FwpmFilterDeleteById0(engine_, rx), STATUS_SUCCESS);
    EXPECT_FALSE(fwp::flow_may_match(L, other, dormant));
    ASSERT_EQ(FwpmFilterDeleteById0(engine_, stats), STATUS_SUCCESS);
    EXPECT_FALSE(fwp::flow_may_match(L, flow, dormant));
}

// Reports come from inside the add or delete, with the change already in force, and the count is
// raised before; management elsewhere (ALE layers) is not reported; an aborted transaction's undo is.
TEST_F(QueryTest, ChangesAreReportedInForceBeforeTheCallReturns) {
    struct Seen {
        fwp::FilterChange change;
        UINT64 generation;
        bool matched;
    };
    std::vector<Seen> seen;
    fwp::Tuple flow = inbound(0x0A000001, 443);
    fwp::set_filter_change_observer([&](const fwp::FilterChange& c) {
        seen.push_back({c, fwp::transport_filter_generation(), fwp::flow_may_match(c.layer_id, flow)});
    });
    UINT64 g0 = fwp::transport_filter_generation();
    UINT64 id = add({.weight = 1, .conditions = {cond_u16(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, 443)}});
    add({.layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4, .weight = 1});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].change.layer_id, FWPS_LAYER_INBOUND_TRANSPORT_V4);
    EXPECT_EQ(seen[0].change.filter_id, id);
    EXPECT_TRUE(seen[0].change.added);
    EXPECT_EQ(seen[0].generation, g0 + 1);
    EXPECT_TRUE(seen[0].matched);

    ASSERT_EQ(FwpmTransactionBegin0(engine_, 0), STATUS_SUCCESS);
    ASSERT_EQ(FwpmFilterDeleteById0(engine_, id), STATUS_SUCCESS);
    ASSERT_EQ(FwpmTransactionAbort0(engine_), STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[1].change.added);
    EXPECT_FALSE(seen[1].matched);
    EXPECT_TRUE(seen[2].change.added) << "the undo puts it back";
    EXPECT_TRUE(seen[2].matched);
    EXPECT_EQ(seen[2].generation, g0 + 3);
    fwp::set_filter_change_observer(nullptr);
}

}  // namespace
