#include <atomic>
#include <thread>

#include "statis_fixture.h"

namespace mirlts_test {
namespace {

class StatisConcurrency : public StatisFixture {};

// Packets of a steady pair are counted exactly while other pairs come and go beside it and the
// counters are read.
TEST_F(StatisConcurrency, SteadyPairCountsExactlyWhileOthersChurn) {
    constexpr int kPackets = 2000;
    AddStatis(StatisRule(80, 4, RULE_COUNT_NIC));
    std::atomic<bool> stop{false};

    auto receiver = [&] {
        for (int i = 0; i < kPackets; ++i) {
            Receive(V4Flow(80), 100);
            Receive(V4Flow(81), 10);
        }
    };
    auto sender = [&] {
        for (int i = 0; i < kPackets; ++i) Send(V4Flow(80));
    };
    auto churn = [&] {
        TRAFFIC_RULE rule = StatisRule(81, 5);
        while (!stop.load()) {
            UINT64 id = 0;
            if (statis_filter_add(&rule, &id) == STATUS_SUCCESS) {
                EXPECT_EQ(statis_filter_del(id), STATUS_SUCCESS);
            }
            STATIS_PID_COUNTERS c;
            statis_query_pid(4, &c, KernelMode);
            EXPECT_LE(statis_nic_total(), 2ull * kPackets * 100);
        }
    };
    std::thread c1(churn), c2(churn);
    std::thread r1(receiver), r2(receiver), s1(sender);
    r1.join();
    r2.join();
    s1.join();
    stop = true;
    c1.join();
    c2.join();

    PidQuery q = Query(4);
    EXPECT_EQ(q.rx, 2ull * kPackets * 100);
    EXPECT_EQ(q.tx, (UINT64)kPackets * 120);
    EXPECT_EQ(Nic(), 2ull * kPackets * 100);
    EXPECT_EQ(Tervane_flt.statis_entries_in_use_cnt, 1u);
}

// Delete-all races with adds and deletes: afterwards no pair is left half in place, no entry is
// lost, and the engine holds no statistics filter.
TEST_F(StatisConcurrency, DeleteAllRacingAddsLeavesNothingBehind) {
    constexpr int kRounds = 300;
    auto churn = [&](UINT16 base) {
        for (int i = 0; i < kRounds; ++i) {
            TRAFFIC_RULE rule = StatisRule((UINT16)(base + i % 20), i % 3);
            UINT64 id = 0;
            if (statis_filter_add(&rule, &id) == STATUS_SUCCESS && i % 2) statis_filter_del(id);
            Receive(V4Flow((UINT16)(base + i % 20)), 10);
        }
    };
    auto deleter = [&] {
        for (int i = 0; i < kRounds / 10; ++i) statis_del_all();
    };
    std::thread a(churn, 100), b(churn, 200), d(deleter);
    a.join();
    b.join();
    d.join();
    statis_del_all();
    ExpectNothingInUse();
}

}  // namespace
}  // namespace mirlts_test
