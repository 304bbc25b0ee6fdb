// A fresh stand-in with an open engine session, and tiny callouts whose behaviour each test gives as
// a lambda (the filter's raw context points at it).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/fwp.h"
#include "platform/host.h"
#include "platform/testing.h"

namespace fwptest {

using ClassifyBody = std::function<void(const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*,
                                        const FWPS_FILTER0*, UINT64, FWPS_CLASSIFY_OUT0*)>;

// The classify of every test callout: runs the body the filter's raw context names.
inline void trampoline(const FWPS_INCOMING_VALUES0* v, const FWPS_INCOMING_METADATA_VALUES0* m, void* data,
                       const FWPS_FILTER0* f, UINT64 ctx, FWPS_CLASSIFY_OUT0* out) {
    // try_add stores the address of the body as the raw context, or zero when the shape has none.
    // A null or empty body makes the callout do nothing; calling an empty std::function would
    // throw.
    auto* body = reinterpret_cast<ClassifyBody*>(f->context);
    if (body && *body) (*body)(v, m, data, f, ctx, out);
}

// Accepts every notification, so a callout never vetoes a filter by itself.
inline NTSTATUS accept_notify(FWPS_CALLOUT_NOTIFY_TYPE, const GUID*, const FWPS_FILTER0*) { return STATUS_SUCCESS; }

// Different n give different keys through Data1: key(0x5B) starts with 0xC0DE005B. Data2 is never
// zero, so no key equals the zero GUID that FilterShape reads as "use the default".
inline GUID key(UINT32 n) {
    GUID g{};
    g.Data1 = 0xC0DE0000 + n;
    g.Data2 = 0x1234;
    g.Data4[7] = (UINT8)n;
    return g;
}

// A condition of the given type; the typed makers below set its value.
inline FWPM_FILTER_CONDITION0 cond_of(const GUID& field, FWP_MATCH_TYPE m, FWP_DATA_TYPE type) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = field;
    c.matchType = m;
    c.conditionValue.type = type;
    return c;
}
inline FWPM_FILTER_CONDITION0 cond_u8(const GUID& field, FWP_MATCH_TYPE m, UINT8 v) {
    FWPM_FILTER_CONDITION0 c = cond_of(field, m, FWP_UINT8);
    c.conditionValue.uint8 = v;
    return c;
}
inline FWPM_FILTER_CONDITION0 cond_u16(const GUID& field, FWP_MATCH_TYPE m, UINT16 v) {
    FWPM_FILTER_CONDITION0 c = cond_of(field, m, FWP_UINT16);
    c.conditionValue.uint16 = v;
    return c;
}
inline FWPM_FILTER_CONDITION0 cond_u32(const GUID& field, FWP_MATCH_TYPE m, UINT32 v) {
    FWPM_FILTER_CONDITION0 c = cond_of(field, m, FWP_UINT32);
    c.conditionValue.uint32 = v;
    return c;
}
// Stores the pointer only, so the array must live until the add has returned. Null is passed
// through, which the rejection test relies on.
inline FWPM_FILTER_CONDITION0 cond_bytes(const GUID& field, FWP_MATCH_TYPE m, FWP_BYTE_ARRAY16* v) {
    FWPM_FILTER_CONDITION0 c = cond_of(field, m, FWP_BYTE_ARRAY16_TYPE);
    c.conditionValue.byteArray16 = v;
    return c;
}

// Describes a filter by what differs from the default: an empty shape is an inspection callout
// without conditions at the inbound IPv4 transport layer. Designated initializers must follow the
// order of the fields here, so reordering them breaks the tests that use them.
struct FilterShape {
    GUID layer = FWPM_LAYER_INBOUND_TRANSPORT_V4;
    GUID sublayer{};                              // zero: the fixture's sublayer
    std::optional<UINT64> weight = std::nullopt;  // empty: FWP_EMPTY
    FWP_ACTION_TYPE action = FWP_ACTION_CALLOUT_INSPECTION;
    GUID callout{};  // zero: the fixture's callout for the layer
    std::vector<FWPM_FILTER_CONDITION0> conditions = {};
    ClassifyBody* body = nullptr;  // the callout's behaviour for this filter
};

// Holds the engine session, one sublayer and the callouts made so far. A derived SetUp must call
// this one first, since adding callouts and filters needs the open engine.
class EngineTest : public ::testing::Test {
protected:
    static inline int device_stand_in = 0;  // any non-null device object will do for registration

    void SetUp() override {
        platform::testing::Reset();
        FWPM_SESSION0 session{};
        // Objects added in a dynamic session are removed when it closes, so a test can close the
        // engine to drop its filters and callouts together.
        session.flags = FWPM_SESSION_FLAG_DYNAMIC;
        ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine_), STATUS_SUCCESS);
        FWPM_SUBLAYER0 sl{};
        sl.subLayerKey = sublayer_;
        sl.displayData.name = u"test sublayer";
        sl.weight = 10;
        ASSERT_EQ(FwpmSubLayerAdd0(engine_, &sl, nullptr), STATUS_SUCCESS);
    }

    void TearDown() override {
        // A test that provokes a violation on purpose must clear it before it ends, or it fails
        // here.
        EXPECT_THAT(platform::testing::Violations(), ::testing::IsEmpty());
        EXPECT_THAT(platform::testing::UnexpectedAssertions(), ::testing::IsEmpty());
    }

    // A registered and added callout at `layer`; its key is returned.
    GUID callout_at(const GUID& layer, FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flowDelete = nullptr, UINT32* id = nullptr) {
        // The first key is key(101), clear of the sublayer's key(0x5B), which is 91, and of the
        // small numbers tests use for unknown objects.
        GUID k = key(++next_key_);
        FWPS_CALLOUT0 c{};
        c.calloutKey = k;
        c.classifyFn = trampoline;
        c.notifyFn = accept_notify;
        c.flowDeleteFn = flowDelete;
        UINT32 rid = 0;
        // Registration supplies the function pointers and yields the runtime id that flow and
        // unregister calls take. The add below makes the callout known to the engine at one layer;
        // the shared key ties the two together.
        EXPECT_EQ(FwpsCalloutRegister0(&device_stand_in, &c, &rid), STATUS_SUCCESS);
        FWPM_CALLOUT0 m{};
        m.calloutKey = k;
        m.displayData.name = u"test callout";
        m.applicableLayer = layer;
        EXPECT_EQ(FwpmCalloutAdd0(engine_, &m, nullptr, nullptr), STATUS_SUCCESS);
        if (id) *id = rid;
        return k;
    }

    NTSTATUS try_add(const FilterShape& s, UINT64* id) {
        FWPM_FILTER0 f{};
        f.layerKey = s.layer;
        f.subLayerKey = s.sublayer == GUID{} ? sublayer_ : s.sublayer;
        // Declared outside the if because the filter keeps a pointer to it until the add call
        // below.
        UINT64 w = s.weight.value_or(0);
        if (s.weight) {
            f.weight.type = FWP_UINT64;
            f.weight.uint64 = &w;
        }
        f.action.type = s.action;
        // Only callout actions carry a callout key; permit and block leave it unset.
        if (s.action & FWP_ACTION_FLAG_CALLOUT) {
            GUID ck = s.callout;
            if (ck == GUID{}) ck = default_callout(s.layer);
            f.action.calloutKey = ck;
        }
        // The filter takes a pointer to non-const conditions while the shape is const, hence the
        // copy.
        std::vector<FWPM_FILTER_CONDITION0> conds = s.conditions;
        f.numFilterConditions = (UINT32)conds.size();
        f.filterCondition = conds.empty() ? nullptr : conds.data();
        f.rawContext = reinterpret_cast<UINT64>(s.body);
        f.displayData.name = u"test filter";
        return FwpmFilterAdd0(engine_, &f, nullptr, id);
    }

    // A failure is recorded but does not stop the test; the caller then gets 0.
    UINT64 add(const FilterShape& s) {
        UINT64 id = 0;
        EXPECT_EQ(try_add(s, &id), STATUS_SUCCESS);
        return id;
    }

    // Created on first use and then shared by all filters at the layer. Sharing works because the
    // behaviour comes from each filter's raw context, not from the callout.
    GUID default_callout(const GUID& layer) {
        for (auto& [l, k] : callouts_)
            if (l == layer) return k;
        GUID k = callout_at(layer);
        callouts_.push_back({layer, k});
        return k;
    }

    HANDLE engine_ = nullptr;
    GUID sublayer_ = key(0x5B);
    int next_key_ = 100;
    std::vector<std::pair<GUID, GUID>> callouts_;
};

// Values of an inbound IPv4 TCP packet 10.0.0.2:1000 <- 10.0.0.1:port.
inline platform::fwp::ClassifyValues inbound_v4(UINT16 remotePort = 80) {
    platform::fwp::Tuple t;
    t.local = {10, 0, 0, 2};
    t.remote = {10, 0, 0, 1};
    t.local_port = 1000;
    t.remote_port = remotePort;
    return platform::fwp::make_values(FWPS_LAYER_INBOUND_TRANSPORT_V4, t);
}

}  // namespace fwptest
