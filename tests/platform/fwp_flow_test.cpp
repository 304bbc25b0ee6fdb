// Flow contexts (association, removal, flow end, unregistration) and re-authorization of existing
// connections.
#include "fwp_fixture.h"

using namespace fwptest;
using platform::fwp::classify;
using platform::fwp::ClassifyValues;
using platform::fwp::flow_create;
using platform::fwp::flow_delete;
using platform::fwp::make_values;
using platform::fwp::Tuple;

namespace {

// Follows contexts attached to flows until they reach the flow-delete function, and checks which
// existing connections are classified again after a filter is added. Flows come from connect,
// contexts are attached under the id of the fixture's flow-established callout, and its
// flow-delete function writes each context it receives into globals that the tests compare. Each
// context must arrive there exactly once, whether it is removed, its flow ends or its callout is
// unregistered. The same records carry the IRQL, which shows the level the callbacks ran at.
struct Deleted {
    UINT16 layer;
    UINT32 callout;
    UINT64 context;
    bool operator==(const Deleted&) const = default;
};
// Global because the flow-delete callback is a plain function pointer and cannot capture the test.
// SetUp clears both lists, so nothing carries over between tests.
std::vector<Deleted> g_deleted;
std::vector<KIRQL> g_delete_irqls;
void record_delete(UINT16 layer, UINT32 callout, UINT64 context) {
    g_deleted.push_back({layer, callout, context});
    g_delete_irqls.push_back(KeGetCurrentIrql());
}

class FlowTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        g_deleted.clear();
        g_delete_irqls.clear();
        // Comes after the base SetUp, which opens the engine this needs. Of the callouts in these
        // tests only this one has a flow-delete function, so every record stems from it.
        estab_ = callout_at(FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, record_delete, &estab_id_);
    }

    // A connection's connect-layer values, registered as a flow.
    UINT64 connect(UINT16 port, UINT32 flags = 0, UINT16 layer = FWPS_LAYER_ALE_AUTH_CONNECT_V4) {
        Tuple t;
        t.local = {192, 168, 1, 10};
        t.remote = {10, 0, 0, 1};
        t.local_port = 40000;
        t.remote_port = port;
        t.flags = flags;
        auto v = make_values(layer, t);
        // Only creates the flow and returns its handle; tests that want a classify call it
        // themselves.
        return flow_create(v);
    }

    GUID estab_;
    UINT32 estab_id_ = 0;
};

// A flow holds one context per pair of layer and callout. The second associate for the same pair
// is refused and leaves 0x1111 in place, as the flow's end shows, while the same callout id at
// another layer is a separate slot. An unknown flow and an unregistered callout id give different
// errors.
TEST_F(FlowTest, AssociateOncePerLayerAndCalloutRemoveAndFlowEnd) {
    UINT64 flow = connect(80);
    EXPECT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, estab_id_, 0x1111), STATUS_SUCCESS);
    EXPECT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, estab_id_, 0x2222),
              STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_AUTH_CONNECT_V4, estab_id_, 0x3333), STATUS_SUCCESS);
    EXPECT_EQ(FwpsFlowAssociateContext0(flow + 999, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, estab_id_, 1),
              STATUS_NOT_FOUND);
    EXPECT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, 4242, 1),
              STATUS_FWP_CALLOUT_NOT_FOUND);

    // Removal hands the context to flow-delete before it returns, and only the one of the named
    // layer; 0x1111 stays until the flow ends.
    EXPECT_EQ(FwpsFlowRemoveContext0(flow, FWPS_LAYER_ALE_AUTH_CONNECT_V4, estab_id_), STATUS_SUCCESS);
    EXPECT_THAT(g_deleted, ::testing::ElementsAre(Deleted{FWPS_LAYER_ALE_AUTH_CONNECT_V4, estab_id_, 0x3333}));
    EXPECT_EQ(FwpsFlowRemoveContext0(flow, FWPS_LAYER_ALE_AUTH_CONNECT_V4, estab_id_), STATUS_NOT_FOUND);

    g_deleted.clear();
    EXPECT_TRUE(flow_delete(flow));
    EXPECT_THAT(g_deleted, ::testing::ElementsAre(Deleted{FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, estab_id_, 0x1111}));
    EXPECT_FALSE(flow_delete(flow));
}

// An armed STATUS_OBJECT_NAME_EXISTS answers as a flow that holds a context already: nothing is
// associated, so ending the flow hands no context to flow-delete.
TEST_F(FlowTest, AnArmedExistsAssociatesNothing) {
    UINT64 flow = connect(81);
    ASSERT_TRUE(platform::testing::ArmFault("FwpsFlowAssociateContext0", 0, 1, STATUS_OBJECT_NAME_EXISTS));
    EXPECT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, estab_id_, 0x1111),
              STATUS_OBJECT_NAME_EXISTS);
    // Succeeds only because the armed answer stored nothing and is used up after one call.
    EXPECT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, estab_id_, 0x2222), STATUS_SUCCESS);
    g_deleted.clear();
    EXPECT_TRUE(flow_delete(flow));
    EXPECT_THAT(g_deleted, ::testing::ElementsAre(Deleted{FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, estab_id_, 0x2222}));
}

// The first classify runs before a context exists and must pass 0; the second, with the same
// values, must pass 0xABC.
TEST_F(FlowTest, ClassifyPassesTheContextOfItsLayerAndCallout) {
    UINT64 flow = connect(80);
    std::vector<UINT64> seen;
    ClassifyBody body = [&](auto, auto, auto, auto, UINT64 ctx, auto) { seen.push_back(ctx); };
    add({.layer = FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, .callout = estab_, .body = &body});
    Tuple t;
    auto est = make_values(FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, t);
    est.meta.flowHandle = flow;
    // The flow handle counts only when its bit is set here, so both fields are filled in.
    est.meta.currentMetadataValues = FWPS_METADATA_FIELD_FLOW_HANDLE;
    classify(est, nullptr);
    ASSERT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, estab_id_, 0xABC), STATUS_SUCCESS);
    classify(est, nullptr);
    EXPECT_THAT(seen, ::testing::ElementsAre(0u, 0xABCu));
    flow_delete(flow);
}

TEST_F(FlowTest, UnregisteringACalloutHandsItsContextsToFlowDelete) {
    UINT64 flow = connect(80);
    ASSERT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, estab_id_, 7), STATUS_SUCCESS);
    // Closing the dynamic session takes the filters and the callout object with it, leaving only
    // the runtime registration and its flow context.
    ASSERT_EQ(FwpmEngineClose0(engine_), STATUS_SUCCESS);
    // Busy is the expected answer while a context is left, yet the call already hands that context
    // to flow-delete.
    EXPECT_EQ(FwpsCalloutUnregisterById0(estab_id_), STATUS_DEVICE_BUSY);
    EXPECT_THAT(g_deleted, ::testing::ElementsAre(Deleted{FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, estab_id_, 7}));
    EXPECT_TRUE(platform::fwp::flow_contexts(flow).empty());
    flow_delete(flow);
    // The count stays at 1: a context handed over by the unregister must not come again when its
    // flow ends.
    EXPECT_EQ(g_deleted.size(), 1u);
}

// Of the four flows only a qualifies. The loopback flow fails the NONE_SET condition, gone ends
// before the pass runs, and accepted belongs to the receive-accept layer, which the new filters do
// not cover.
TEST_F(FlowTest, AddingAnAleAuthFilterReauthorizesExistingConnectionsLater) {
    UINT64 a = connect(80);
    UINT64 b = connect(81, FWP_CONDITION_FLAG_IS_LOOPBACK);
    UINT64 gone = connect(82);
    UINT64 accepted = connect(83, 0, FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4);
    struct Seen {
        UINT64 flow;
        UINT32 flags;
        UINT32 reason;
    };
    std::vector<Seen> seen;
    ClassifyBody body = [&](const FWPS_INCOMING_VALUES0* v, const FWPS_INCOMING_METADATA_VALUES0* m, auto, auto, auto,
                            auto) {
        // These indexes are those of the connect layer, the only one the body's filters are added
        // at.
        seen.push_back({m->flowHandle, v->incomingValue[FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS].value.uint32,
                        v->incomingValue[FWPS_FIELD_ALE_AUTH_CONNECT_V4_REAUTHORIZE_REASON].value.uint32});
    };
    GUID k = callout_at(FWPM_LAYER_ALE_AUTH_CONNECT_V4);
    auto reauth_filter = [&] {
        add({.layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4,
             .callout = k,
             .conditions = {cond_u32(FWPM_CONDITION_FLAGS, FWP_MATCH_FLAGS_NONE_SET, FWP_CONDITION_FLAG_IS_LOOPBACK),
                            cond_u32(FWPM_CONDITION_FLAGS, FWP_MATCH_FLAGS_ALL_SET, FWP_CONDITION_FLAG_IS_REAUTHORIZE),
                            cond_u32(FWPM_CONDITION_REAUTHORIZE_REASON, FWP_MATCH_FLAGS_ALL_SET,
                                     FWP_CONDITION_REAUTHORIZE_REASON_POLICY_CHANGE)},
             .body = &body});
    };
    reauth_filter();
    reauth_filter();  // a second add before the pass runs does not add a second pass
    flow_delete(gone);
    EXPECT_TRUE(seen.empty()) << "re-authorization runs after the add returns";

    // Waits until the deferred pass has run. Two filters meeting one flow give 2 records; a
    // separate pass for each add would give 4.
    platform::testing::WaitIdle();
    // Both filters match each non-loopback flow of the connect layer once.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.flow, a);
        EXPECT_EQ(s.flags, FWP_CONDITION_FLAG_IS_REAUTHORIZE);
        EXPECT_EQ(s.reason, FWP_CONDITION_REAUTHORIZE_REASON_POLICY_CHANGE);
    }

    // A new connection is no re-authorization.
    seen.clear();
    Tuple t;
    // These values lack the reauthorize flag, so the filters' ALL_SET condition fails and the body
    // must not run.
    auto fresh = make_values(FWPS_LAYER_ALE_AUTH_CONNECT_V4, t);
    flow_create(fresh);
    classify(fresh, nullptr);
    EXPECT_TRUE(seen.empty());
    (void)b;
    (void)accepted;
}

// The platform may call ALE classifies and flow-delete functions at DISPATCH_LEVEL, so they run there:
// a passive-only call in them is caught even when the caller of the classify is at PASSIVE_LEVEL.
TEST_F(FlowTest, AleClassifiesAndFlowDeletesRunAtDispatchLevel) {
    UINT64 flow = connect(80);
    std::vector<KIRQL> seen;
    ClassifyBody body = [&](auto, auto, auto, auto, auto, auto) {
        seen.push_back(KeGetCurrentIrql());
        PEPROCESS process = nullptr;
        // Called for the violation it causes at DISPATCH_LEVEL, not for its result. If a process
        // is found, its reference still has to be released.
        if (NT_SUCCESS(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)4242, &process))) ObDereferenceObject(process);
    };
    add({.layer = FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, .callout = estab_, .body = &body});
    add({.layer = FWPM_LAYER_ALE_AUTH_CONNECT_V4, .body = &body});
    Tuple t;
    auto est = make_values(FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, t);
    est.meta.flowHandle = flow;
    est.meta.currentMetadataValues = FWPS_METADATA_FIELD_FLOW_HANDLE;
    classify(est, nullptr);
    classify(make_values(FWPS_LAYER_ALE_AUTH_CONNECT_V4, t), nullptr);
    EXPECT_THAT(seen, ::testing::ElementsAre(DISPATCH_LEVEL, DISPATCH_LEVEL));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    auto v = platform::testing::Violations();
    // One violation for each run of the body: one at the flow-established layer and one at the
    // connect layer.
    ASSERT_THAT(v, ::testing::SizeIs(2));
    for (const auto& text : v) EXPECT_THAT(text, ::testing::HasSubstr("PsLookupProcessByProcessId called at IRQL 2"));
    // These two were provoked on purpose; left in place they would fail the check in TearDown.
    platform::testing::ClearViolations();

    // Removing a context, ending a flow and unregistering a callout with contexts left.
    ASSERT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, estab_id_, 1), STATUS_SUCCESS);
    // Contexts 1, 2 and 3 each leave by a different route: removal, end of flow and
    // unregistration. The three records below prove that all of them raise the IRQL.
    ASSERT_EQ(FwpsFlowRemoveContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, estab_id_), STATUS_SUCCESS);
    ASSERT_EQ(FwpsFlowAssociateContext0(flow, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, estab_id_, 2), STATUS_SUCCESS);
    EXPECT_TRUE(flow_delete(flow));
    UINT64 other = connect(81);
    ASSERT_EQ(FwpsFlowAssociateContext0(other, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, estab_id_, 3), STATUS_SUCCESS);
    ASSERT_EQ(FwpmEngineClose0(engine_), STATUS_SUCCESS);
    EXPECT_EQ(FwpsCalloutUnregisterById0(estab_id_), STATUS_DEVICE_BUSY);
    EXPECT_EQ(g_deleted.size(), 3u);
    EXPECT_THAT(g_delete_irqls, ::testing::ElementsAre(DISPATCH_LEVEL, DISPATCH_LEVEL, DISPATCH_LEVEL));
    // The raised level must be undone after each callback, so the caller is back where it started.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    flow_delete(other);
}

}  // namespace
