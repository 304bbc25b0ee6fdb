// Condition matching per value type and match, add-time checks of filters, and the exact-match
// index with many filters.
#include <algorithm>
#include <random>

#include "fwp_fixture.h"

using namespace fwptest;
using platform::fwp::classify;
using platform::fwp::make_values;
using platform::fwp::Tuple;

namespace {

// Adds filters through the fixture, feeds hand-built packet values to classify and checks which
// callout bodies ran, and in what order. Bodies are lambdas that count or record, and the filter
// holds only their address, so a body has to outlive the last classify that can reach it. Classify
// runs them before it returns, so results are read straight after the call. The tests go from
// single conditions and rejected adds to the exact-match index, which is held against known
// answers and against a plain scan of the live filters.
class ConditionTest : public EngineTest {
protected:
    // How many times the callout of a filter with `conds` runs for `values`.
    int hits(std::vector<FWPM_FILTER_CONDITION0> conds, const platform::fwp::ClassifyValues& values,
             const GUID& layer = FWPM_LAYER_INBOUND_TRANSPORT_V4) {
        int n = 0;
        ClassifyBody body = [&](auto, auto, auto, auto, auto, auto) { ++n; };
        UINT64 id = add({.layer = layer, .conditions = std::move(conds), .body = &body});
        classify(values, nullptr);
        // The filter points at the local body, so it has to go before this returns; a leftover
        // would also run in the caller's next classify.
        EXPECT_EQ(FwpmFilterDeleteById0(engine_, id), STATUS_SUCCESS);
        return n;
    }
};

TEST_F(ConditionTest, EachTypeAndMatch) {
    Tuple t;
    t.protocol = 6;
    t.local = {192, 168, 1, 10};
    t.remote = {10, 0, 0, 1};
    t.local_port = 443;
    t.remote_port = 5000;
    t.flags = FWP_CONDITION_FLAG_IS_REAUTHORIZE;
    auto v4 = make_values(FWPS_LAYER_INBOUND_TRANSPORT_V4, t);
    struct Case {
        const char* name;
        FWPM_FILTER_CONDITION0 c;
        int expected;
    } cases[] = {
        {"proto equal", cond_u8(FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL, 6), 1},
        {"proto other", cond_u8(FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL, 17), 0},
        {"port equal", cond_u16(FWPM_CONDITION_IP_LOCAL_PORT, FWP_MATCH_EQUAL, 443), 1},
        {"port other", cond_u16(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, 443), 0},
        {"v4 addr host order", cond_u32(FWPM_CONDITION_IP_LOCAL_ADDRESS, FWP_MATCH_EQUAL, 0xC0A8010A), 1},
        {"v4 addr byte-swapped", cond_u32(FWPM_CONDITION_IP_LOCAL_ADDRESS, FWP_MATCH_EQUAL, 0x0A01A8C0), 0},
        {"flags all set", cond_u32(FWPM_CONDITION_FLAGS, FWP_MATCH_FLAGS_ALL_SET, FWP_CONDITION_FLAG_IS_REAUTHORIZE),
         1},
        {"flags all set, one missing",
         cond_u32(FWPM_CONDITION_FLAGS, FWP_MATCH_FLAGS_ALL_SET, FWP_CONDITION_FLAG_IS_REAUTHORIZE | 1), 0},
        {"flags none set", cond_u32(FWPM_CONDITION_FLAGS, FWP_MATCH_FLAGS_NONE_SET, FWP_CONDITION_FLAG_IS_LOOPBACK), 1},
        {"flags none set, one present", cond_u32(FWPM_CONDITION_FLAGS, FWP_MATCH_FLAGS_NONE_SET, 5), 0},
        {"addr type", cond_u8(FWPM_CONDITION_IP_LOCAL_ADDRESS_TYPE, FWP_MATCH_EQUAL, NlatUnicast), 1},
    };
    for (const auto& c : cases) {
        // Names the failing row in the output, since all rows share one expectation line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hits({c.c}, v4), c.expected);
    }
}

// The two arrays differ only in byte 15 (7 against 8), so a compare that stopped early would
// wrongly hit on the second one. The condition carries a pointer to the array, not the bytes, so
// both arrays stay in scope across the calls to hits.
TEST_F(ConditionTest, Ipv6AddressesCompareAllSixteenBytes) {
    Tuple t;
    t.family = AF_INET6;
    t.remote = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    auto v6 = make_values(FWPS_LAYER_INBOUND_TRANSPORT_V6, t);
    FWP_BYTE_ARRAY16 same{}, last_differs{};
    std::copy(t.remote.begin(), t.remote.end(), same.byteArray16);
    last_differs = same;
    last_differs.byteArray16[15] = 8;
    EXPECT_EQ(hits({cond_bytes(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, &same)}, v6,
                   FWPM_LAYER_INBOUND_TRANSPORT_V6),
              1);
    EXPECT_EQ(hits({cond_bytes(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, &last_differs)}, v6,
                   FWPM_LAYER_INBOUND_TRANSPORT_V6),
              0);
}

TEST_F(ConditionTest, AllConditionsMustHoldAndAreCopiedAtAdd) {
    int n = 0;
    ClassifyBody body = [&](auto, auto, auto, auto, auto, auto) { ++n; };
    // The caller's array goes away right after the add.
    {
        FWP_BYTE_ARRAY16 unused{};
        (void)unused;
        std::vector<FWPM_FILTER_CONDITION0> conds = {cond_u8(FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL, 6),
                                                     cond_u16(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, 80)};
        // The array the engine is handed is a vector local to try_add, gone once add returns. The
        // classifies below can therefore only work from the engine's own copy.
        add({.conditions = conds, .body = &body});
        conds[1].conditionValue.uint16 = 81;
    }
    classify(inbound_v4(80), nullptr);
    // Port 81 fits the protocol condition but not the port condition, so only the classify for
    // port 80 counts.
    classify(inbound_v4(81), nullptr);
    EXPECT_EQ(n, 1);
}

// Each row spoils one part of an otherwise valid shape and names the status expected for it. The
// unknown layer uses a permit action because with a callout action try_add would first try to
// create a default callout at that layer, and fail there.
TEST_F(ConditionTest, AddRejectsWhatTheLayerCannotMatch) {
    FWP_BYTE_ARRAY16 bytes{};
    GUID ale_callout = callout_at(FWPM_LAYER_ALE_AUTH_CONNECT_V4);
    struct Case {
        const char* name;
        FilterShape shape;
        NTSTATUS status;
    } cases[] = {
        {"unknown layer", {.layer = key(1), .action = FWP_ACTION_PERMIT}, STATUS_FWP_LAYER_NOT_FOUND},
        {"unknown sublayer", {.sublayer = key(2)}, STATUS_FWP_SUBLAYER_NOT_FOUND},
        {"unknown callout", {.callout = key(3)}, STATUS_FWP_CALLOUT_NOT_FOUND},
        {"callout of another layer", {.callout = ale_callout}, STATUS_FWP_INCOMPATIBLE_LAYER},
        {"field not at the layer",
         {.conditions = {cond_u32(FWPM_CONDITION_REAUTHORIZE_REASON, FWP_MATCH_EQUAL, 1)}},
         STATUS_FWP_CONDITION_NOT_FOUND},
        {"v4 address as bytes",
         {.conditions = {cond_bytes(FWPM_CONDITION_IP_LOCAL_ADDRESS, FWP_MATCH_EQUAL, &bytes)}},
         STATUS_FWP_TYPE_MISMATCH},
        {"v6 address without value",
         {.layer = FWPM_LAYER_INBOUND_TRANSPORT_V6,
          .conditions = {cond_bytes(FWPM_CONDITION_IP_LOCAL_ADDRESS, FWP_MATCH_EQUAL, nullptr)}},
         STATUS_FWP_NULL_POINTER},
        {"flags match on bytes",
         {.layer = FWPM_LAYER_INBOUND_TRANSPORT_V6,
          .conditions = {cond_bytes(FWPM_CONDITION_IP_LOCAL_ADDRESS, FWP_MATCH_FLAGS_ALL_SET, &bytes)}},
         STATUS_FWP_MATCH_TYPE_MISMATCH},
        {"bad action", {.action = 0x1234}, STATUS_FWP_INVALID_ACTION_TYPE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An arbitrary marker: a rejected add must leave the caller's id as it was.
        UINT64 id = 77;
        EXPECT_EQ(try_add(c.shape, &id), c.status);
        EXPECT_EQ(id, 77u);
    }
    EXPECT_TRUE(platform::fwp::engine_snapshot().filters.empty());
}

// The set drops duplicates, so a size of 50 proves that all ids differ. Zero must not be a real id
// because add returns it when the add fails.
TEST_F(ConditionTest, IdsAreUniqueAndNonZero) {
    std::set<UINT64> ids;
    for (int i = 0; i < 50; ++i) ids.insert(add({}));
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_FALSE(ids.count(0));
}

// Shaped like the driver's inbound rules: protocol first, then remote address and port. All share the
// protocol value, so indexing by it would put every filter into one bucket.
TEST_F(ConditionTest, IndexFindsTheOneMatchAmongManyAndSurvivesDeletes) {
    std::vector<int> seen;
    // Each body sits in its own allocation because filters keep its address; storing the bodies
    // directly in the vector would move them when it grows.
    std::vector<std::unique_ptr<ClassifyBody>> bodies;
    std::vector<UINT64> ids;
    for (int i = 0; i < 2000; ++i) {
        bodies.push_back(
            std::make_unique<ClassifyBody>([&seen, i](auto, auto, auto, auto, auto, auto) { seen.push_back(i); }));
        ids.push_back(add({.weight = 16,
                           .conditions = {cond_u8(FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL, 6),
                                          cond_u32(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, 0x0A000001),
                                          cond_u16(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, (UINT16)(2000 + i))},
                           .body = bodies.back().get()}));
    }
    int all = 0;
    ClassifyBody gate = [&](auto, auto, auto, auto, auto, auto) { ++all; };
    // Without conditions this filter has no value to be indexed by, yet it must still run next to
    // the one indexed match.
    add({.weight = 15, .body = &gate});
    classify(inbound_v4(2000 + 1234), nullptr);
    EXPECT_THAT(seen, ::testing::ElementsAre(1234));
    EXPECT_EQ(all, 1);
    ASSERT_EQ(FwpmFilterDeleteById0(engine_, ids[1234]), STATUS_SUCCESS);
    seen.clear();
    // Port 3234 belonged to the deleted filter and must now find nothing, while port 3999 still
    // reaches filter 1999. A delete must not disturb its neighbours.
    classify(inbound_v4(2000 + 1234), nullptr);
    classify(inbound_v4(2000 + 1999), nullptr);
    EXPECT_THAT(seen, ::testing::ElementsAre(1999));
    EXPECT_EQ(FwpmFilterDeleteById0(engine_, ids[1234]), STATUS_FWP_FILTER_NOT_FOUND);
}

// Many filters share few values, and adds and deletes interleave, so buckets fill, empty and move
// within the index; every classify must still see exactly the live filters on its port, in run order.
TEST_F(ConditionTest, IndexAgreesWithAScanThroughInterleavedAddsAndDeletes) {
    constexpr int kPorts = 97;
    // The test's own list of what is in the engine, from which the expected order is worked out.
    struct Live {
        UINT64 id;
        UINT16 port;
        UINT64 weight;
    };
    std::vector<UINT64> seen;
    ClassifyBody record = [&](auto, auto, auto, const FWPS_FILTER0* f, auto, auto) { seen.push_back(f->filterId); };
    std::vector<Live> live;
    // A fixed seed repeats the same sequence of adds and deletes in each run, so a failure can be
    // reproduced.
    std::mt19937 rng(17);
    auto check_port = [&](UINT16 port) {
        std::vector<const Live*> want;
        for (const auto& l : live)
            if (l.port == port) want.push_back(&l);
        std::stable_sort(want.begin(), want.end(), [](const Live* a, const Live* b) {
            // Run order is heavier first, and the lower id first among equal weights. With weights
            // 3, 1, 3 and ids 5, 6, 7 the order is 5, 7, 6.
            return a->weight != b->weight ? a->weight > b->weight : a->id < b->id;
        });
        std::vector<UINT64> ids;
        for (const Live* l : want) ids.push_back(l->id);
        seen.clear();
        classify(inbound_v4(port), nullptr);
        EXPECT_EQ(seen, ids) << "port " << port;
    };
    for (int step = 0; step < 3000; ++step) {
        // About two steps in three add, so the list grows by roughly one filter every three steps
        // and ends near 1000, or about ten per port.
        if (live.empty() || rng() % 3 != 0) {
            UINT16 port = (UINT16)(5000 + rng() % kPorts * 64);  // values that crowd few hash slots
            UINT64 weight = rng() % 4;
            UINT64 id = add({.weight = weight,
                             .conditions = {cond_u16(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, port)},
                             .body = &record});
            live.push_back({id, port, weight});
        } else {
            size_t victim = rng() % live.size();
            ASSERT_EQ(FwpmFilterDeleteById0(engine_, live[victim].id), STATUS_SUCCESS);
            // Read before the erase, which moves the later entries down over this one.
            UINT16 port = live[victim].port;
            live.erase(live.begin() + (long)victim);
            check_port(port);
        }
        // The sweep also visits ports with no live filter, where the expected list is empty and
        // classify must call nothing.
        if (step % 100 == 0)
            for (int p = 0; p < kPorts; ++p) check_port((UINT16)(5000 + p * 64));
    }
    for (int p = 0; p < kPorts; ++p) check_port((UINT16)(5000 + p * 64));
}

// Filters are added in rising weight, the reverse of the expected run order, so insertion order
// cannot pass by luck. Those with an equality condition alternate with those without, so running
// one kind before the other would fail as well.
TEST_F(ConditionTest, IndexedAndScannedFiltersKeepWeightOrder) {
    std::vector<std::string> order;
    ClassifyBody a = [&](auto, auto, auto, auto, auto, auto) { order.push_back("port w17"); };
    ClassifyBody b = [&](auto, auto, auto, auto, auto, auto) { order.push_back("any w16"); };
    ClassifyBody c = [&](auto, auto, auto, auto, auto, auto) { order.push_back("proto w15"); };
    ClassifyBody d = [&](auto, auto, auto, auto, auto, auto) { order.push_back("any w18"); };
    add({.weight = 15, .conditions = {cond_u8(FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL, 6)}, .body = &c});
    add({.weight = 16, .body = &b});
    add({.weight = 17, .conditions = {cond_u16(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, 80)}, .body = &a});
    add({.weight = 18, .conditions = {cond_u32(FWPM_CONDITION_FLAGS, FWP_MATCH_FLAGS_NONE_SET, 1)}, .body = &d});
    classify(inbound_v4(80), nullptr);
    EXPECT_THAT(order, ::testing::ElementsAre("any w18", "port w17", "any w16", "proto w15"));
}

}  // namespace
