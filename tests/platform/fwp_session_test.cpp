// Sessions, transactions, fault points, level checks and the inspection of engine objects.
#include "fwp_fixture.h"

using namespace fwptest;
using platform::fwp::engine_snapshot;

namespace {

// Adds nothing to the fixture; it just gives these tests a suite name of their own.
class SessionTest : public EngineTest {};

TEST_F(SessionTest, ClosingADynamicSessionRemovesEverythingItAdded) {
    UINT32 id = 0;
    // The id is kept because the registration outlives the session and is undone by hand at the
    // end.
    GUID k = callout_at(FWPM_LAYER_OUTBOUND_TRANSPORT_V4, nullptr, &id);
    add({.layer = FWPM_LAYER_OUTBOUND_TRANSPORT_V4, .callout = k});
    add({.layer = FWPM_LAYER_OUTBOUND_TRANSPORT_V4, .action = FWP_ACTION_BLOCK});

    // Objects of a second, static session stay.
    HANDLE other = nullptr;
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &other), STATUS_SUCCESS);
    FWPM_SUBLAYER0 sl{};
    sl.subLayerKey = key(9);
    ASSERT_EQ(FwpmSubLayerAdd0(other, &sl, nullptr), STATUS_SUCCESS);

    // The fixture's own sublayer was added through engine_ as well, so it goes too and key(9) is
    // the one left.
    ASSERT_EQ(FwpmEngineClose0(engine_), STATUS_SUCCESS);
    auto snap = engine_snapshot();
    EXPECT_TRUE(snap.filters.empty());
    ASSERT_EQ(snap.sublayers.size(), 1u);
    EXPECT_EQ(snap.sublayers[0].key, key(9));
    // The run-time callout is not the session's: it stays registered, without its management object.
    ASSERT_EQ(snap.callouts.size(), 1u);
    EXPECT_TRUE(snap.callouts[0].registered);
    EXPECT_FALSE(snap.callouts[0].added);
    EXPECT_EQ(platform::fwp::classify(inbound_v4(), nullptr).action, FWP_ACTION_PERMIT);
    // The closed handle is reported ahead of the null filter pointer, so the handle check comes
    // first.
    EXPECT_EQ(FwpmFilterAdd0(engine_, nullptr, nullptr, nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(FwpsCalloutUnregisterById0(id), STATUS_SUCCESS);
    EXPECT_EQ(FwpmEngineClose0(other), STATUS_SUCCESS);
    // The engine counts as open until the last session is closed, here the second one.
    EXPECT_FALSE(engine_snapshot().engine_open);
}

TEST_F(SessionTest, AbortUndoesWhatTheTransactionAddedAndCommitKeepsIt) {
    // Added before the transaction starts, so that deleting it inside gives the abort something to
    // restore.
    UINT64 before = add({.action = FWP_ACTION_BLOCK});
    ASSERT_EQ(FwpmTransactionBegin0(engine_, 0), STATUS_SUCCESS);
    // Transactions don't nest. The refused second begin leaves the first one running, as the calls
    // below rely on it.
    EXPECT_EQ(FwpmTransactionBegin0(engine_, 0), STATUS_FWP_TXN_IN_PROGRESS);
    FWPM_SUBLAYER0 sl{};
    sl.subLayerKey = key(40);
    ASSERT_EQ(FwpmSubLayerAdd0(engine_, &sl, nullptr), STATUS_SUCCESS);
    GUID k = callout_at(FWPM_LAYER_INBOUND_TRANSPORT_V4);
    // The filter names a sublayer and a callout added in the same transaction, so a transaction
    // has to see its own uncommitted objects.
    add({.sublayer = key(40), .callout = k});
    ASSERT_EQ(FwpmFilterDeleteById0(engine_, before), STATUS_SUCCESS);
    ASSERT_EQ(FwpmTransactionAbort0(engine_), STATUS_SUCCESS);

    auto snap = engine_snapshot();
    // The filter added inside is gone and the deleted one is back, with its old id.
    ASSERT_EQ(snap.filters.size(), 1u);
    EXPECT_EQ(snap.filters[0].id, before) << "the delete inside the transaction is undone too";
    EXPECT_EQ(snap.sublayers.size(), 1u);
    ASSERT_EQ(snap.callouts.size(), 1u);
    EXPECT_FALSE(snap.callouts[0].added) << "registration is not transactional, the callout add is";
    EXPECT_EQ(FwpmTransactionAbort0(engine_), STATUS_FWP_NO_TXN_IN_PROGRESS);

    ASSERT_EQ(FwpmTransactionBegin0(engine_, 0), STATUS_SUCCESS);
    // The same key can be added again because the abort removed the first one. After the commit
    // there are two sublayers: the fixture's and key(40).
    ASSERT_EQ(FwpmSubLayerAdd0(engine_, &sl, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(FwpmTransactionCommit0(engine_), STATUS_SUCCESS);
    EXPECT_EQ(engine_snapshot().sublayers.size(), 2u);
    EXPECT_EQ(FwpmTransactionCommit0(engine_), STATUS_FWP_NO_TXN_IN_PROGRESS);
}

TEST_F(SessionTest, FallibleCallsFailAtTheirFaultPoint) {
    FWPS_CALLOUT0 c{};
    c.calloutKey = key(50);
    c.classifyFn = trampoline;
    c.notifyFn = accept_notify;
    UINT32 id = 0;
    HANDLE inj = nullptr;
    FWPM_SUBLAYER0 sl{};
    sl.subLayerKey = key(51);
    struct Case {
        const char* api;
        std::function<NTSTATUS()> call;
    } cases[] = {
        {"FwpmEngineOpen0",
         [&] {
             HANDLE h;
             return FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h);
         }},
        {"FwpmTransactionBegin0", [&] { return FwpmTransactionBegin0(engine_, 0); }},
        {"FwpmSubLayerAdd0", [&] { return FwpmSubLayerAdd0(engine_, &sl, nullptr); }},
        {"FwpsCalloutRegister0", [&] { return FwpsCalloutRegister0(&device_stand_in, &c, &id); }},
        {"FwpmFilterAdd0", [&] { return try_add({.action = FWP_ACTION_BLOCK}, nullptr); }},
        {"FwpsInjectionHandleCreate0",
         [&] { return FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_TRANSPORT, &inj); }},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.api);
        platform::testing::ArmFault(cs.api, 0, 1, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(cs.call(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(platform::testing::FaultHits(cs.api), 1u);
    }
    EXPECT_TRUE(engine_snapshot().filters.empty());
    EXPECT_TRUE(engine_snapshot().callouts.empty());
    EXPECT_EQ(engine_snapshot().sublayers.size(), 1u);
}

TEST_F(SessionTest, ManagementAbovePassiveLevelIsAViolation) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    HANDLE h = nullptr;
    // The returned status is dropped: what counts is that the call is recorded as made at the
    // wrong level.
    FwpmTransactionBegin0(engine_, 0);
    FwpsInjectionHandleCreate0(AF_INET, FWPS_INJECTION_TYPE_TRANSPORT, &h);
    // Lowered before anything else is checked, so that the list holds the two calls above and
    // nothing later.
    KeLowerIrql(old);
    auto v = platform::testing::Violations();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_THAT(v[0], ::testing::HasSubstr("FwpmTransactionBegin0"));
    EXPECT_THAT(v[1], ::testing::HasSubstr("FwpsInjectionHandleCreate0"));
    platform::testing::ClearViolations();
    // Runs after the list was cleared and the level restored, so a violation from this call would
    // still show in TearDown.
    FwpsInjectionHandleDestroy0(h);
}

TEST_F(SessionTest, SnapshotShowsObjectsAsAdded) {
    // Just the management object is added and nothing is registered, which is why the snapshot
    // shows the run-time id as 0.
    FWPM_CALLOUT0 m{};
    m.calloutKey = key(60);
    m.displayData.name = u"Name \u00e9";
    m.displayData.description = u"Desc";
    m.applicableLayer = FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6;
    ASSERT_EQ(FwpmCalloutAdd0(engine_, &m, nullptr, nullptr), STATUS_SUCCESS);
    FWP_BYTE_ARRAY16 addr{};
    // With the last byte set to 1 this is the IPv6 loopback address ::1. The condition holds a
    // pointer to it, so it is a local that outlives the add.
    addr.byteArray16[15] = 1;
    add({.layer = FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6,
         .callout = key(60),
         .conditions = {cond_u32(FWPM_CONDITION_FLAGS, FWP_MATCH_FLAGS_NONE_SET, 1),
                        cond_bytes(FWPM_CONDITION_IP_LOCAL_ADDRESS, FWP_MATCH_EQUAL, &addr)}});
    // This filter uses the fixture's default layer and sublayer, and permit needs no callout, so
    // the snapshot still holds one callout.
    add({.weight = 17, .action = FWP_ACTION_PERMIT});

    auto snap = engine_snapshot();
    EXPECT_TRUE(snap.engine_open);
    ASSERT_EQ(snap.sublayers.size(), 1u);
    EXPECT_EQ(snap.sublayers[0].name, "test sublayer");
    EXPECT_EQ(snap.sublayers[0].weight, 10);
    ASSERT_EQ(snap.callouts.size(), 1u);
    // Names go in as UTF-16 and come out as UTF-8: U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(snap.callouts[0].name, "Name \xc3\xa9");
    EXPECT_EQ(snap.callouts[0].layer, "ALE_FLOW_ESTABLISHED_V6");
    EXPECT_EQ(snap.callouts[0].id, 0u);
    ASSERT_EQ(snap.filters.size(), 2u);
    // Filters are listed in the order they were added, so index 0 is the callout filter and index
    // 1 the permit filter.
    const auto& f = snap.filters[0];
    EXPECT_EQ(f.layer, "ALE_FLOW_ESTABLISHED_V6");
    // No weight was given, and the snapshot keeps that apart from a weight of 0.
    EXPECT_FALSE(f.weight.has_value());
    EXPECT_EQ(f.action, "CALLOUT_INSPECTION");
    EXPECT_EQ(f.callout_key, key(60));
    ASSERT_EQ(f.conditions.size(), 2u);
    EXPECT_EQ(f.conditions[0].field, "FLAGS");
    EXPECT_EQ(f.conditions[0].match, "FLAGS_NONE_SET");
    EXPECT_EQ(f.conditions[0].type, "UINT32");
    EXPECT_EQ(f.conditions[0].value, 1u);
    EXPECT_EQ(f.conditions[1].field, "IP_LOCAL_ADDRESS");
    EXPECT_EQ(f.conditions[1].type, "BYTE_ARRAY16_TYPE");
    // The byte was reached through the condition's pointer, so the snapshot shows the address
    // itself and not where it was stored.
    EXPECT_EQ(f.conditions[1].bytes[15], 1);
    EXPECT_EQ(snap.filters[1].weight, std::optional<UINT64>(17));
    EXPECT_EQ(snap.filters[1].action, "PERMIT");
    EXPECT_EQ(platform::fwp::guid_to_string(FWPM_CONDITION_REAUTHORIZE_REASON), "11205e8c-11ae-457a-8a44-477026dd764a");
}

}  // namespace
