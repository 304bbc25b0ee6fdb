// Classify dispatch: weight order, inspection and terminating callouts, the write right, absorb,
// sublayer arbitration, and what a callout receives.
#include "fwp_fixture.h"

using namespace fwptest;
using platform::fwp::classify;

namespace {

// Installs filters whose callouts log their name and write a chosen result, classifies one packet,
// and checks both the order of the calls and the final verdict. Most tests make their callouts
// with step(), whose bodies append to shared logs in the order the engine calls them. Tests that
// need to look at the callout's arguments, or at the time of its registration, use a local body
// instead. Together they fix how weight, action type, the write right and sublayers combine into
// one verdict.
class DispatchTest : public EngineTest {
protected:
    // A body that records its name and then writes `action` (or leaves the output alone when 0).
    ClassifyBody* step(const std::string& name, FWP_ACTION_TYPE action = 0, UINT32 clearRights = 0, UINT32 flags = 0) {
        bodies_.push_back(std::make_unique<ClassifyBody>(
            [this, name, action, clearRights, flags](auto, auto, auto, auto, auto, FWPS_CLASSIFY_OUT0* out) {
                order_.push_back(name);
                // The rights are logged before this body changes them, so the entry shows what
                // earlier callouts left behind.
                seen_rights_.push_back(out->rights);
                // The action is written without looking at the right, which lets a test check that
                // the engine ignores a write made without it.
                if (action) out->actionType = action;
                out->rights &= ~clearRights;
                out->flags |= flags;
            }));
        return bodies_.back().get();
    }

    // Owns the bodies that filters point to. Separate allocations keep the addresses stable while
    // the vector grows.
    std::vector<std::unique_ptr<ClassifyBody>> bodies_;
    std::vector<std::string> order_;
    // Runs parallel to order_: entry i holds the rights that the callout named in order_[i]
    // received.
    std::vector<UINT32> seen_rights_;
};

TEST_F(DispatchTest, RunsHighestWeightFirstAndInspectionNeverDecides) {
    // The adds come as 15, 17, 16, so neither insertion order nor its reverse gives the expected
    // sequence. Two of the callouts write a block, yet the verdict stays permit because they are
    // only inspecting.
    add({.weight = 15, .action = FWP_ACTION_CALLOUT_INSPECTION, .body = step("w15", FWP_ACTION_BLOCK)});
    add({.weight = 17, .action = FWP_ACTION_CALLOUT_INSPECTION, .body = step("w17", FWP_ACTION_BLOCK)});
    add({.weight = 16, .action = FWP_ACTION_CALLOUT_INSPECTION, .body = step("w16")});
    auto v = classify(inbound_v4(), nullptr);
    EXPECT_THAT(order_, ::testing::ElementsAre("w17", "w16", "w15"));
    EXPECT_EQ(v.action, FWP_ACTION_PERMIT);
}

TEST_F(DispatchTest, TerminatingPermitOrBlockEndsTheSublayerAndContinueGoesOn) {
    struct Case {
        FWP_ACTION_TYPE first;
        std::vector<std::string> expected;
        FWP_ACTION_TYPE verdict;
    } cases[] = {
        {FWP_ACTION_PERMIT, {"first"}, FWP_ACTION_PERMIT},
        {FWP_ACTION_BLOCK, {"first"}, FWP_ACTION_BLOCK},
        {FWP_ACTION_CONTINUE, {"first", "second"}, FWP_ACTION_BLOCK},
        {0, {"first", "second"}, FWP_ACTION_BLOCK},  // untouched output counts as continue
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Each case needs an empty engine. The reset drops the old filters, SetUp() prepares the
        // fixture again, and callouts_ is cleared because its entries date from before the reset.
        // Without clearing order_, names from the previous case would fail the comparison.
        platform::testing::Reset();
        SetUp();
        callouts_.clear();
        order_.clear();
        add({.weight = 9, .action = FWP_ACTION_CALLOUT_TERMINATING, .body = step("first", c.first)});
        // The second callout always blocks, so the verdict also tells whether it ran: a permit
        // from the first survives only if the sublayer ended there.
        add({.weight = 8, .action = FWP_ACTION_CALLOUT_TERMINATING, .body = step("second", FWP_ACTION_BLOCK)});
        auto v = classify(inbound_v4(), nullptr);
        EXPECT_EQ(order_, c.expected);
        EXPECT_EQ(v.action, c.verdict);
    }
}

TEST_F(DispatchTest, WriteRightStaysClearedOnceACalloutClearsIt) {
    add({.weight = 30, .action = FWP_ACTION_CALLOUT_INSPECTION, .body = step("clears", 0, FWPS_RIGHT_ACTION_WRITE)});
    add({.weight = 20, .action = FWP_ACTION_CALLOUT_TERMINATING, .body = step("tries", FWP_ACTION_BLOCK)});
    add({.weight = 10, .action = FWP_ACTION_CALLOUT_INSPECTION, .body = step("last")});
    auto v = classify(inbound_v4(), nullptr);
    // "last" still runs because the block from "tries" was ignored and so did not end the
    // sublayer. On entry the three callouts see the right set, then cleared, then still cleared.
    EXPECT_THAT(order_, ::testing::ElementsAre("clears", "tries", "last"));
    EXPECT_THAT(seen_rights_, ::testing::ElementsAre(FWPS_RIGHT_ACTION_WRITE, 0u, 0u));
    EXPECT_EQ(v.action, FWP_ACTION_PERMIT) << "an action written without the right is ignored";
    EXPECT_EQ(v.rights, 0u);
}

TEST_F(DispatchTest, AbsorbIsABlockThatConsumesThePacket) {
    // This callout writes its block and clears the write right in the same call. The block must
    // still count, because the right was there when the callout was entered.
    add({.weight = 5,
         .action = FWP_ACTION_CALLOUT_TERMINATING,
         .body = step("absorb", FWP_ACTION_BLOCK, FWPS_RIGHT_ACTION_WRITE, FWPS_CLASSIFY_OUT_FLAG_ABSORB)});
    auto v = classify(inbound_v4(), nullptr);
    EXPECT_EQ(v.action, FWP_ACTION_BLOCK);
    EXPECT_TRUE(v.absorbed);
}

TEST_F(DispatchTest, BlockInAnySublayerWinsOverPermit) {
    GUID low = key(0x77);
    FWPM_SUBLAYER0 sl{};
    sl.subLayerKey = low;
    // The second sublayer gets a low weight so that it is evaluated after the one holding the
    // permit.
    sl.weight = 1;
    ASSERT_EQ(FwpmSubLayerAdd0(engine_, &sl, nullptr), STATUS_SUCCESS);
    add({.weight = 1, .action = FWP_ACTION_CALLOUT_TERMINATING, .body = step("high permits", FWP_ACTION_PERMIT)});
    // A plain block has no callout, so it leaves no name in order_; the verdict's filter id is
    // what shows that it decided. The permit ends only its own sublayer and cannot keep this
    // filter from being reached.
    UINT64 blocker = add({.sublayer = low, .weight = 1, .action = FWP_ACTION_BLOCK});
    auto v = classify(inbound_v4(), nullptr);
    EXPECT_THAT(order_, ::testing::ElementsAre("high permits"));
    EXPECT_EQ(v.action, FWP_ACTION_BLOCK);
    EXPECT_EQ(v.filter_id, blocker);
}

TEST_F(DispatchTest, CalloutSeesItsFilterRawContextWeightAndLayerData) {
    const FWPS_FILTER0* seen = nullptr;
    void* seen_data = nullptr;
    UINT64 seen_weight = 0;
    UINT16 seen_layer = 0;
    ClassifyBody body = [&](const FWPS_INCOMING_VALUES0* v, auto, void* data, const FWPS_FILTER0* f, auto, auto) {
        seen = f;
        seen_data = data;
        // The weight is reached through a pointer in the filter, so the value itself is copied out
        // during the call.
        seen_weight = *f->weight.uint64;
        seen_layer = v->layerId;
    };
    UINT64 id = add({.weight = 16, .body = &body});
    // The packet serves only as an identity here: the callout must receive this same pointer as
    // its layer data.
    NET_BUFFER_LIST* nbl = platform::fwp::nbl_create(100);
    classify(inbound_v4(), nbl);
    platform::fwp::nbl_release(nbl);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->filterId, id);
    // The context must arrive unchanged, as the plain address of the body given to add().
    EXPECT_EQ(seen->context, reinterpret_cast<UINT64>(&body));
    EXPECT_EQ(seen_weight, 16u);
    EXPECT_EQ(seen_data, nbl);
    EXPECT_EQ(seen_layer, FWPS_LAYER_INBOUND_TRANSPORT_V4);
}

TEST_F(DispatchTest, TransportLayersClassifyAtDispatchLevel) {
    // 0xFF is no real level, so the check also fails if the callout never runs.
    KIRQL at = 0xFF;
    ClassifyBody body = [&](auto, auto, auto, auto, auto, auto) { at = KeGetCurrentIrql(); };
    add({.body = &body});
    classify(inbound_v4(), nullptr);
    EXPECT_EQ(at, DISPATCH_LEVEL);
    // The raised level must last only for the classify; the thread has to be back where it
    // started.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(DispatchTest, TerminatingFilterWithoutRegisteredCalloutBlocks) {
    GUID k = key(0x99);
    FWPM_CALLOUT0 m{};
    m.calloutKey = k;
    m.applicableLayer = FWPM_LAYER_INBOUND_TRANSPORT_V4;
    // The callout is made known to the engine but no classify function is registered for it, so
    // filters can name it though nothing can be called.
    ASSERT_EQ(FwpmCalloutAdd0(engine_, &m, nullptr, nullptr), STATUS_SUCCESS);
    add({.weight = 1, .action = FWP_ACTION_CALLOUT_INSPECTION, .callout = k});
    EXPECT_EQ(classify(inbound_v4(), nullptr).action, FWP_ACTION_PERMIT);
    // An inspection filter without a function is passed over, but a terminating one was meant to
    // decide, so it blocks. The earlier filter stays in place and does not change that.
    add({.weight = 1, .action = FWP_ACTION_CALLOUT_TERMINATING, .callout = k});
    EXPECT_EQ(classify(inbound_v4(), nullptr).action, FWP_ACTION_BLOCK);
}

// Filters find their callout when it is registered after them, and lose it when it goes.
TEST_F(DispatchTest, CalloutRegisteredAfterItsFiltersRunsUntilUnregistered) {
    GUID k = key(0x9A);
    FWPM_CALLOUT0 m{};
    m.calloutKey = k;
    m.applicableLayer = FWPM_LAYER_INBOUND_TRANSPORT_V4;
    ASSERT_EQ(FwpmCalloutAdd0(engine_, &m, nullptr, nullptr), STATUS_SUCCESS);
    int calls = 0;
    ClassifyBody permit = [&](auto, auto, auto, auto, auto, FWPS_CLASSIFY_OUT0* out) {
        ++calls;
        out->actionType = FWP_ACTION_PERMIT;
    };
    UINT64 id = add({.weight = 1, .action = FWP_ACTION_CALLOUT_TERMINATING, .callout = k, .body = &permit});
    // The filter has its body already, but no function is registered to reach it, so the classify
    // blocks without a call. The later check that calls is 1 confirms this.
    EXPECT_EQ(classify(inbound_v4(), nullptr).action, FWP_ACTION_BLOCK);

    FWPS_CALLOUT0 c{};
    c.calloutKey = k;
    c.classifyFn = trampoline;
    c.notifyFn = accept_notify;
    UINT32 rid = 0;
    // Registering must take effect for the filter added earlier, which is not added again; the
    // same id then appears in the verdict.
    ASSERT_EQ(FwpsCalloutRegister0(&device_stand_in, &c, &rid), STATUS_SUCCESS);
    platform::fwp::Verdict v = classify(inbound_v4(), nullptr);
    EXPECT_EQ(v.action, FWP_ACTION_PERMIT);
    EXPECT_EQ(v.filter_id, id);
    EXPECT_EQ(calls, 1);

    // Unregistering leaves the filter in place, so it returns to blocking, and calls stays at 1
    // because the body is no longer reached.
    ASSERT_EQ(FwpsCalloutUnregisterById0(rid), STATUS_SUCCESS);
    EXPECT_EQ(classify(inbound_v4(), nullptr).action, FWP_ACTION_BLOCK);
    EXPECT_EQ(calls, 1);
}

TEST_F(DispatchTest, EmptyWeightRunsAfterExplicitWeights) {
    // Added first and without a weight, this filter would lead if insertion order counted; it must
    // still run after one with a weight as low as 1.
    add({.action = FWP_ACTION_CALLOUT_INSPECTION, .body = step("empty")});
    add({.weight = 1, .action = FWP_ACTION_CALLOUT_INSPECTION, .body = step("one")});
    classify(inbound_v4(), nullptr);
    EXPECT_THAT(order_, ::testing::ElementsAre("one", "empty"));
}

}  // namespace
