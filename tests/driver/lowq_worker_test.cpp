#include "tx_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr INT64 kInterval = 640000;  // the load-time interval, 64 ms

class LowQueue : public TxFixture {
protected:
    void Hold(size_t n, const Flow& f = V4Flow(443)) {
        for (size_t i = 0; i < n; ++i) ASSERT_TRUE(Send(f).absorbed) << i;
    }

    // Injected packets on the wire, by the time they left (relative to t0).
    std::vector<LONGLONG> InjectedTimes(LONGLONG t0) {
        std::vector<LONGLONG> t;
        for (const auto& w : Wire())
            if (w.injected) t.push_back(w.time - t0);
        return t;
    }

    void ClassifyDirect(FWPS_CLASSIFY_OUT0* out, void* layer_data) {
        fwp::ClassifyValues v = OutValues(V4Flow(443), 20);
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        tx_lowq_classify(v.values(), &v.meta, layer_data, nullptr, 0, out);
        KeLowerIrql(irql);
    }
};

TEST(LowQueueQuota, WholeIntervalsCappedAtTwenty) {
    struct Case {
        const char* name;
        INT64 elapsed, interval, quota;
    };
    const Case cases[] = {
        {"less than one interval: nothing", 639999, 640000, 0},
        {"exactly one", 640000, 640000, 1},
        {"remainder dropped", 1600000, 640000, 2},
        {"twenty", 20 * 640000, 640000, 20},
        {"idle spell capped", 10000000000LL, 640000, 20},
        // Above 2^31 intervals: the 64-bit quotient is capped, not a truncated 32-bit one.
        {"quotient above 2^31", (INT64)20 * ((1LL << 32) + 5), 20, 20},
        {"clock went back", -640000, 640000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lowq_cycle_quota(c.elapsed, c.interval), c.quota);
    }
}

TEST_F(LowQueue, NonPositiveIntervalPacesAtTheShortest) {
    for (INT64 bad : {0LL, -5LL}) {
        Tervane_flt.shaping.lowq_tx_interval = bad;
        EXPECT_EQ(lowq_pacing_interval(), LOWQ_TX_INTERVAL_MIN);
    }
    Tervane_flt.shaping.lowq_tx_interval = 0;
    ShapingOn();
    AddLowq(443);
    LONGLONG t0 = pt::Now();
    Hold(3);
    pt::Advance(3 * LOWQ_TX_INTERVAL_MIN);
    EXPECT_THAT(InjectedTimes(t0), ElementsAre(20, 40, 60));
}

TEST_F(LowQueue, WithoutRxFilterNothingIsHeld) {
    AddLowq(443);
    fwp::Verdict v = Send(V4Flow(443));
    EXPECT_EQ(v.action, FWP_ACTION_PERMIT);
    EXPECT_FALSE(v.absorbed);
    EXPECT_EQ(Queued(), 0u);
    ASSERT_EQ(Wire().size(), 1u);
    EXPECT_FALSE(Wire()[0].injected);
    EXPECT_EQ(KeReadStateEvent(&Tervane_flt.lowq_event), 0);
}

TEST_F(LowQueue, OnePacketPerInterval) {
    ShapingOn();
    AddLowq(443);
    AddLowq(443, true);
    LONGLONG t0 = pt::Now();
    Hold(3);
    Hold(2, V6Flow(443));
    EXPECT_EQ(Queued(), 5u);
    EXPECT_NE(KeReadStateEvent(&Tervane_flt.lowq_event), 0);
    pt::Advance(kInterval - 1);
    EXPECT_THAT(Wire(), IsEmpty());
    pt::Advance(1 + 4 * kInterval);
    EXPECT_THAT(InjectedTimes(t0), ElementsAre(kInterval, 2 * kInterval, 3 * kInterval, 4 * kInterval, 5 * kInterval));
    // Arrival order, each family through its own layer.
    std::vector<ADDRESS_FAMILY> families;
    for (const auto& w : Wire()) families.push_back(w.send.family);
    EXPECT_THAT(families, ElementsAre(AF_INET, AF_INET, AF_INET, AF_INET6, AF_INET6));
    // The queue is empty again: the event is cleared and the worker waits.
    EXPECT_EQ(KeReadStateEvent(&Tervane_flt.lowq_event), 0);
    EXPECT_EQ(pt::NextTimer(), std::nullopt);
    // The re-sent clones passed the low-queue filter once more and were not held again.
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(sends_, 5u);
    EXPECT_EQ(Completed().size(), 5u);
}

// The interval changes while the second cycle sleeps the old one: that cycle counts its elapsed
// time in the new interval, later cycles also sleep it. Each case ends with the queue drained
// right at its last cycle, so the next one starts from there.
TEST_F(LowQueue, FollowsTheIntervalOfEachCycle) {
    struct Case {
        const char* name;
        INT64 interval;
        LONGLONG run;  // after the change
        std::vector<LONGLONG> times;
    };
    const Case cases[] = {
        {"shorter: the second cycle sends two", kInterval / 2, kInterval, {kInterval, 2 * kInterval, 2 * kInterval}},
        {"longer: the second cycle sends none",
         2 * kInterval,
         5 * kInterval,
         {kInterval, 4 * kInterval, 6 * kInterval}},
    };
    ShapingOn();
    AddLowq(443);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tervane_flt.shaping.lowq_tx_interval = kInterval;
        size_t before = Wire().size();
        LONGLONG t0 = pt::Now();
        Hold(3);
        pt::Advance(kInterval);
        Tervane_flt.shaping.lowq_tx_interval = c.interval;
        pt::Advance(c.run);
        std::vector<LONGLONG> times = InjectedTimes(t0);
        times.erase(times.begin(), times.begin() + (std::ptrdiff_t)before);
        EXPECT_EQ(times, c.times);
        EXPECT_EQ(Queued(), 0u);
    }
}

TEST_F(LowQueue, FirstCycleAfterAnIdleSpellSendsAtMostTwenty) {
    ShapingOn();
    AddLowq(443);
    pt::Advance(10LL * 10000000);  // ten idle seconds
    LONGLONG t0 = pt::Now();
    Hold(30);
    pt::Advance(kInterval);
    EXPECT_EQ(InjectedCount(), 20u);
    EXPECT_EQ(Queued(), 10u);
    pt::Advance(kInterval);
    EXPECT_EQ(InjectedCount(), 21u);
    pt::Advance(9 * kInterval);
    EXPECT_EQ(InjectedCount(), 30u);
    EXPECT_EQ(InjectedTimes(t0).back(), 11 * kInterval);
}

TEST_F(LowQueue, LastRxFilterGoneReleasesTheWholeQueue) {
    UINT64 rx = ShapingOn();
    AddLowq(443);
    LONGLONG t0 = pt::Now();
    Hold(25);
    pt::Advance(kInterval);
    EXPECT_EQ(InjectedCount(), 1u);
    ASSERT_EQ(rx_filter_del(rx), STATUS_SUCCESS);
    pt::Advance(kInterval);
    // Unpaced and beyond the cap of twenty, in one cycle.
    EXPECT_EQ(InjectedCount(), 25u);
    EXPECT_EQ(InjectedTimes(t0).back(), 2 * kInterval);
    EXPECT_EQ(Queued(), 0u);
    // From now on packets pass at once.
    EXPECT_FALSE(Send(V4Flow(443)).absorbed);
}

TEST_F(LowQueue, PacketInjectedByAnotherHandleIsHeld) {
    ShapingOn();
    AddLowq(443);
    HANDLE other = nullptr;
    ASSERT_EQ(FwpsInjectionHandleCreate0(AF_INET, FWPS_INJECTION_TYPE_TRANSPORT, &other), STATUS_SUCCESS);

    fwp::ClassifyValues v = OutValues(V4Flow(443), 20);
    NET_BUFFER_LIST* nbl = fwp::nbl_create(120, 0, NewCookie(v));
    NET_BUFFER_LIST* clone = nullptr;
    ASSERT_EQ(FwpsAllocateCloneNetBufferList0(nbl, nullptr, nullptr, 0, &clone), STATUS_SUCCESS);
    static NET_BUFFER_LIST* completed_clone;
    completed_clone = nullptr;
    auto done = [](void*, NET_BUFFER_LIST* c, BOOLEAN) {
        completed_clone = c;
        FwpsFreeCloneNetBufferList0(c, 0);
    };
    ASSERT_EQ(FwpsInjectTransportSendAsync0(other, nullptr, 0x5000, 0, nullptr, AF_INET, 1, clone, done, nullptr),
              STATUS_SUCCESS);
    pt::WaitIdle();
    // The other handle's packet went to the low queue like any other.
    EXPECT_EQ(Queued(), 1u);
    EXPECT_THAT(Wire(), IsEmpty());
    pt::Advance(kInterval);
    ASSERT_EQ(Wire().size(), 1u);
    EXPECT_EQ(Wire()[0].send.injection_handle, Tervane_flt.injection_handle);
    EXPECT_EQ(completed_clone, clone);
    fwp::nbl_release(nbl);  // the other injector kept its source until its clone came back
    EXPECT_EQ(FwpsInjectionHandleDestroy0(other), STATUS_SUCCESS);
}

TEST_F(LowQueue, ClassifyCases) {
    pt::ExpectAssertion("NULL != layer_data");
    ShapingOn();
    {
        SCOPED_TRACE("no write right: untouched");
        FWPS_CLASSIFY_OUT0 out = {};
        out.actionType = FWP_ACTION_CONTINUE;
        NET_BUFFER_LIST* nbl = fwp::nbl_create(120);
        ClassifyDirect(&out, nbl);
        EXPECT_EQ(out.actionType, FWP_ACTION_CONTINUE);
        EXPECT_EQ(out.flags, 0u);
        EXPECT_EQ(Queued(), 0u);
        fwp::nbl_release(nbl);
    }
    {
        SCOPED_TRACE("no layer data: permitted");
        FWPS_CLASSIFY_OUT0 out = {};
        out.rights = FWPS_RIGHT_ACTION_WRITE;
        ClassifyDirect(&out, nullptr);
        EXPECT_EQ(out.actionType, FWP_ACTION_PERMIT);
        auto asserts = pt::Assertions();
        ASSERT_EQ(asserts.size(), 1u);
        EXPECT_EQ(asserts[0].expr, "NULL != layer_data");
        EXPECT_EQ(asserts[0].file, "tx_lowq_filter.cpp");
    }
    {
        SCOPED_TRACE("driver stopping: permitted, record released");
        size_t mirl = pt::PoolOutstanding("mirl").count;
        FWPS_CLASSIFY_OUT0 out = {};
        out.rights = FWPS_RIGHT_ACTION_WRITE;
        NET_BUFFER_LIST* nbl = fwp::nbl_create(120);
        // Only the flag: the worker is waiting on an empty queue and does not look at it.
        Tervane_flt.driver_unloading = 1;
        ClassifyDirect(&out, nbl);
        Tervane_flt.driver_unloading = 0;
        EXPECT_EQ(out.actionType, FWP_ACTION_PERMIT);
        EXPECT_EQ(out.flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB, 0u);
        EXPECT_EQ(Queued(), 0u);
        EXPECT_EQ(KeReadStateEvent(&Tervane_flt.lowq_event), 0);
        EXPECT_EQ(pt::PoolOutstanding("mirl").count, mirl);
        EXPECT_EQ(fwp::nbl_counts().references, 0u);
        fwp::nbl_release(nbl);
    }
}

TEST_F(LowQueue, TeardownWithPacketsQueuedSendsNone) {
    ShapingOn();
    AddLowq(443);
    Hold(5);
    Close(Controller());  // the teardown: the worker is sleeping its interval
    Unload();
    EXPECT_THAT(Wire(), IsEmpty());
    EXPECT_EQ(sends_, 0u);
    EXPECT_EQ(Completed().size(), 5u);
    EXPECT_EQ(fwp::nbl_counts().references, 0u);
}

TEST_F(LowQueue, TeardownWithEmptyQueueEndsTheWorker) {
    ShapingOn();
    AddLowq(443);
    Hold(2);
    pt::Advance(2 * kInterval);
    EXPECT_EQ(InjectedCount(), 2u);
    EXPECT_EQ(KeReadStateEvent(&Tervane_flt.lowq_event), 0);
    EXPECT_EQ(pt::LivePlatformThreads(), 1u);
    Close(Controller());
    EXPECT_NE(KeReadStateEvent(&Tervane_flt.lowq_event), 0);
    pt::WaitIdle();
    EXPECT_EQ(pt::LivePlatformThreads(), 0u);
    EXPECT_THAT(pt::Assertions(), IsEmpty());
}

}  // namespace
}  // namespace mirlts_test
