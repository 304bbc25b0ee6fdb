// The flow callouts and filters as the load puts them into the engine, and their failure paths.
#include "flow_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FlowFiltersTest : public FlowFixture {};

TEST_F(FlowFiltersTest, TheLoadRegistersSixFlowCalloutsAndAddsTwoFlowEstablishedFilters) {
    LoadOk();
    auto snapshot = fwp::engine_snapshot();
    std::vector<std::pair<std::string, std::string>> flow_callouts;
    for (const auto& c : snapshot.callouts) {
        if (c.name == "Tervane Datagram-Data Flow-Established Callout") {
            EXPECT_EQ(c.description, "Tervane Intercepts flow creations");
            flow_callouts.push_back({c.name, c.layer});
        } else if (c.name == "Ale reauthorize callout") {
            EXPECT_EQ(c.description, "Ale reauthorize callout of previous flow info");
            flow_callouts.push_back({c.name, c.layer});
        }
        EXPECT_TRUE(c.registered && c.added) << c.name;
    }
    const std::string estab = "Tervane Datagram-Data Flow-Established Callout";
    const std::string reauth = "Ale reauthorize callout";
    EXPECT_THAT(flow_callouts, ElementsAre(std::pair{estab, std::string("ALE_FLOW_ESTABLISHED_V4")},
                                           std::pair{estab, std::string("ALE_FLOW_ESTABLISHED_V6")},
                                           std::pair{reauth, std::string("ALE_AUTH_RECV_ACCEPT_V4")},
                                           std::pair{reauth, std::string("ALE_AUTH_RECV_ACCEPT_V6")},
                                           std::pair{reauth, std::string("ALE_AUTH_CONNECT_V4")},
                                           std::pair{reauth, std::string("ALE_AUTH_CONNECT_V6")}));

    std::vector<fwp::FilterInfo> filters = FiltersNamed("Tervane Datagram-Data Flow-Established Filter");
    ASSERT_EQ(filters.size(), 2u);
    const UINT64 ids[] = {Tervane_flt.estab_filter_idv4, Tervane_flt.estab_filter_idv6};
    const GUID* keys[] = {&MIRLTS_CALLOUT_FLOW_ESTAB_V4, &MIRLTS_CALLOUT_FLOW_ESTAB_V6};
    const UINT16 layers[] = {FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const fwp::FilterInfo& f = filters[i];
        ExpectFlowFilter(f, ids[i], layers[i], "Tervane filter Intercepts flow creations", *keys[i]);
        EXPECT_THAT(ConditionRows(f), ElementsAre(std::tuple{"FLAGS", "FLAGS_NONE_SET", "UINT32", 1u},
                                                  std::tuple{"IP_LOCAL_ADDRESS_TYPE", "EQUAL", "UINT8", 1u}));
    }
}

TEST_F(FlowFiltersTest, AFailedFlowEstablishedFilterFailsTheLoadWithNeitherFilterLeft) {
    // The pass number is how many filter adds succeed before the fault. With n = 0 the V4 add
    // fails at once; with n = 1 the V4 filter goes in and the V6 add fails, so the load must also
    // take the V4 filter out again.
    for (int n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        // SetUp prepares only the first pass; each later one needs its own fresh platform and
        // virtual clock.
        pt::Reset();
        pt::UseVirtualClock();
        // The flow-established filters are the first filters of the load.
        pt::ArmFault("FwpmFilterAdd0", n, 1, STATUS_INSUFFICIENT_RESOURCES);
        size_t mark = Mark();
        EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);
        auto lines = LinesSince(mark);
        const std::string failed = n == 0 ? "Error: ale established_v4 add filter fail[c000009a]"
                                          : "Error: ale established_v6 add filter fail[c000009a]";
        auto at = std::find(lines.begin(), lines.end(), Msg(failed));
        ASSERT_NE(at, lines.end()) << ::testing::PrintToString(lines);
        // Checked before the next line is read: the general failure message must directly follow
        // the specific one.
        ASSERT_NE(at + 1, lines.end());
        EXPECT_EQ(*(at + 1), Msg("Fail to add established filters, status c000009a"));
        // Both stored ids must be zero after the failure, including the V4 id that was assigned
        // when only the V6 add failed.
        EXPECT_EQ(Tervane_flt.estab_filter_idv4, 0u);
        EXPECT_EQ(Tervane_flt.estab_filter_idv6, 0u);
        EXPECT_THAT(fwp::engine_snapshot().filters, IsEmpty());
        EXPECT_THAT(pt::Violations(), IsEmpty());
    }
}

// A sweep over every callout registration and add of the load: each flow callout's failure is
// reported with its own message, and a failed load leaves nothing behind.
TEST_F(FlowFiltersTest, EveryFlowCalloutFailureFailsTheLoadCleanly) {
    const struct {
        const char* fault;
        const char* estab_msg;
        const char* reauth_msg;
    } sweeps[] = {
        {"FwpsCalloutRegister0", "Error: fail to register flow established callouts [0xc0000001].",
         "Error: fail to register ale reauthorize callouts [0xc0000001]."},
        {"FwpmCalloutAdd0", "Error: fail to add flow established callouts [0xc0000001].",
         "Error: fail to add ale reauthorize callouts [0xc0000001]."},
    };
    for (const auto& sweep : sweeps) {
        SCOPED_TRACE(sweep.fault);
        int estab = 0, reauth = 0;
        // Fails the n-th call of the swept function, one load per pass. If a load makes k such
        // calls, passes 0 to k - 1 fail and pass k succeeds, which ends the sweep; 64 is only an
        // upper bound.
        for (int n = 0; n < 64; ++n) {
            pt::Reset();
            pt::UseVirtualClock();
            pt::ArmFault(sweep.fault, n, 1);
            size_t mark = Mark();
            NTSTATUS status = Load();
            if (NT_SUCCESS(status)) {
                // Unloaded here because the next sweep begins with a reset, and the teardown would
                // come too late for this load.
                Unload();
                break;
            }
            auto lines = LinesSince(mark);
            // Sums over the passes. A pass that hits some other callout adds to neither counter,
            // though its load must still clean up.
            estab += (int)std::count(lines.begin(), lines.end(), Msg(sweep.estab_msg));
            reauth += (int)std::count(lines.begin(), lines.end(), Msg(sweep.reauth_msg));
            EXPECT_THAT(pt::Violations(), IsEmpty()) << n;
            EXPECT_EQ(pt::PoolOutstanding("mirl").count, 0u) << n;
            EXPECT_THAT(fwp::engine_snapshot().callouts, IsEmpty()) << n;
        }
        // One message for each flow callout that was made to fail: established on V4 and V6 gives
        // 2, receive-accept and connect on V4 and V6 give 4.
        EXPECT_EQ(estab, 2);
        EXPECT_EQ(reauth, 4);
    }
}

}  // namespace
}  // namespace mirlts_test
