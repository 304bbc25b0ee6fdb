#include <atomic>
#include <thread>

#include "driver/shaping_cfg.h"
#include "tx_fixture.h"

namespace mirlts_test {
namespace {

// Outbound and inbound classifies on several threads while the controller adds and deletes
// filters and the worker drains the low queue; the clock moves on the test's thread.
class LowQueueConcurrency : public TxFixture {
protected:
    void Receive(UINT16 remote_port) {
        Flow f = V4Flow(remote_port);
        fwp::ClassifyValues v = fwp::make_values(FWPS_LAYER_INBOUND_TRANSPORT_V4, f.tuple);
        v.meta.currentMetadataValues |= FWPS_METADATA_FIELD_COMPARTMENT_ID;
        v.meta.compartmentId = 1;
        NET_BUFFER_LIST* nbl = fwp::nbl_create(500);
        fwp::classify(v, nbl);
        fwp::nbl_release(nbl);
    }
};

TEST_F(LowQueueConcurrency, ClassifiesFilterChangesAndTheWorker) {
    TX_THROTTLE_CFG cfg = {};
    cfg.lowq_tx_interval = 100;
    cfg.threshold_sample = 1000;
    cfg.threshold_max = 1000;
    cfg.step = 5;
    ASSERT_EQ(Ioctl(GEN_TERVANE_TX_THROTTLE_CFG, Bytes(cfg), 0).status, STATUS_SUCCESS);
    UINT64 rx_keep = ShapingOn();
    AddLowq(443);

    std::atomic<bool> stop{false};
    std::atomic<bool> queued{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> threads;
    for (UINT16 port : {443, 444, 445}) {
        threads.emplace_back([&, port] {
            while (!stop.load())
                if (Send(V4Flow(port), port == 444 ? 0 : 100).absorbed && port == 443) queued.store(true);
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) Receive(80);
    });
    threads.emplace_back([&] {
        // The first round deletes 443's low-queue filter: on a busy machine the senders may not have
        // run yet, and the queue would see nothing to drain.
        while (!queued.load() && !stop.load()) std::this_thread::yield();
        TRAFFIC_RULE rx = RxRule(80);
        for (int i = 0; !stop.load(); ++i) {
            UINT64 prio = 0, lowq = 0, rx_id = 0;
            TRAFFIC_RULE p = TxRule(i % 2 ? 2 : 6, 444);
            TRAFFIC_RULE l = TxRule(0, 445);
            EXPECT_EQ(tx_filter_add(&p, &prio, 0), STATUS_SUCCESS);
            EXPECT_EQ(tx_filter_add(&l, &lowq, 1), STATUS_SUCCESS);
            EXPECT_EQ(rx_filter_add(&rx, &rx_id), STATUS_SUCCESS);
            EXPECT_EQ(tx_filter_del(prio), STATUS_SUCCESS);
            if (i % 3 == 0) {
                tx_filters_del_all(0, 1);
            } else {
                EXPECT_EQ(tx_filter_del(lowq), STATUS_SUCCESS);
            }
            EXPECT_EQ(rx_filter_del(rx_id), STATUS_SUCCESS);
            if (i % 10 == 0) throttle_cfg_apply(&cfg);
            ++rounds;
        }
    });

    for (int i = 0; i < 300 || rounds.load() < 2000; ++i) pt::Advance(100);
    stop = true;
    for (auto& t : threads) t.join();

    // With the last rx filter gone the rest of the queue leaves in one cycle, at the latest after
    // the cycle under way, whose interval the throttle may have taken to its bound.
    tx_filters_del_all(1, 1);
    ASSERT_EQ(rx_filter_del(rx_keep), STATUS_SUCCESS);
    pt::Advance(2 * LOWQ_TX_INTERVAL_MAX);
    EXPECT_EQ(Queued(), 0u);
    EXPECT_GT(InjectedCount(), 0u);
    EXPECT_EQ(fwp::nbl_counts().sends_in_flight, 0u);
    EXPECT_EQ(Tervane_flt.tx_filters_free_cnt, MAX_SW_TX_FILTERS_COUNT);
}

}  // namespace
}  // namespace mirlts_test
