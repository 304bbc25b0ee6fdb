#include "tx_fixture.h"

namespace mirlts_test {
namespace {

constexpr LONGLONG kTick = 1000000;  // 100 ms

// The shaping loop on the virtual clock: inbound high-queue traffic over the budget slows the
// low queue down, traffic under it speeds the queue up again.
class LowQueueShaping : public TxFixture {
protected:
    void Configure() {
        TX_THROTTLE_CFG cfg = {};
        cfg.lowq_tx_interval = 640000;
        cfg.threshold_sample = 10000000;  // 1 s windows
        cfg.threshold_max = 10000;        // bytes per window
        cfg.step = 5;
        ASSERT_EQ(Ioctl(GEN_TERVANE_TX_THROTTLE_CFG, Bytes(cfg), 0).status, STATUS_SUCCESS);
    }

    void Receive(ULONG bytes) {
        Flow f = V4Flow(80);
        fwp::ClassifyValues v = fwp::make_values(FWPS_LAYER_INBOUND_TRANSPORT_V4, f.tuple);
        v.meta.currentMetadataValues |= FWPS_METADATA_FIELD_COMPARTMENT_ID;
        v.meta.compartmentId = 1;
        NET_BUFFER_LIST* nbl = fwp::nbl_create(bytes);
        fwp::classify(v, nbl);
        fwp::nbl_release(nbl);
    }

    // Runs `seconds` of traffic with `inbound` bytes arriving every tick, keeping the low queue
    // full; returns how many held packets left meanwhile.
    size_t Run(int seconds, ULONG inbound) {
        size_t before = InjectedCount();
        for (int tick = 0; tick < seconds * 10; ++tick) {
            while (Queued() < 30) EXPECT_TRUE(Send(V4Flow(443)).absorbed);
            Receive(inbound);
            pt::Advance(kTick);
        }
        return InjectedCount() - before;
    }
};

TEST_F(LowQueueShaping, InboundOverBudgetSlowsTheLowQueueUnderItSpeedsItUp) {
    Configure();
    TRAFFIC_RULE rx = RxRule(80);
    UINT64 rx_id = 0;
    ASSERT_EQ(rx_filter_add(&rx, &rx_id), STATUS_SUCCESS);
    AddLowq(443);

    Run(3, 100);  // 1000 bytes a second: under budget
    INT64 fast = Tervane_flt.shaping.lowq_tx_interval;
    EXPECT_LT(fast, 640000);
    size_t free_running = Run(2, 100);

    Run(6, 5000);  // 50000 bytes a second: over budget, one step longer per window
    size_t congested = Run(2, 5000);
    INT64 slow = Tervane_flt.shaping.lowq_tx_interval;
    EXPECT_GT(slow, 640000);

    Run(8, 100);
    size_t recovered = Run(2, 100);
    EXPECT_LT(Tervane_flt.shaping.lowq_tx_interval, slow);

    EXPECT_LT(congested, free_running);
    EXPECT_LT(congested, recovered);
}

}  // namespace
}  // namespace mirlts_test
