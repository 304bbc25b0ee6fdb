#include <atomic>
#include <set>
#include <thread>

#include "rx_fixture.h"

namespace mirlts_test {
namespace {

class RxConcurrency : public RxFixture {};

// Adds, deletes (also of ids that went already), deletes-all and listings race with inbound
// packets, first on a nearly full pool so that freed slots are taken again at once. Afterwards the
// table, the counts and the engine agree, and no slot was lost or shared.
TEST_F(RxConcurrency, TableStaysConsistent) {
    // A listing that runs while another thread has just deleted the last filter asserts the list is not empty.
    pt::ExpectAssertion("!d2list_empty(&Tervane_flt.rx_filters_in_use)");
    LoadOk();
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    constexpr int kFreeLeft = 8;
    for (int i = 0; i < MAX_SW_RX_FILTERS_COUNT - kFreeLeft; ++i) {
        TRAFFIC_RULE rule = TcpRemotePortRule((uint16_t)(20000 + i % 30000));
        UINT64 id = 0;
        ASSERT_EQ(rx_filter_add(&rule, &id), STATUS_SUCCESS);
    }
    std::atomic<bool> stop{false};

    auto churn = [&](int t, bool del_all) {
        std::vector<UINT64> mine;
        for (int i = 0; i < kRounds; ++i) {
            TRAFFIC_RULE rule = TcpRemotePortRule((uint16_t)(t * 1000 + i % 50), i % 2 ? RULE_IP_FAMILY_V4 : 0);
            UINT64 id = 0;
            if (rx_filter_add(&rule, &id) == STATUS_SUCCESS) mine.push_back(id);
            if (i % 2 == 0 && !mine.empty()) {
                rx_filter_del(mine.front());
                rx_filter_del(mine.front());  // a stale id: must find nothing
                mine.erase(mine.begin());
            }
            if (del_all && t == 0 && i % 100 == 99) rx_filters_del_all();
        }
    };
    auto lister = [&] {
        std::vector<uint8_t> buf(MAX_SW_RX_FILTERS_COUNT * sizeof(RX_FILTER_RECORD));
        while (!stop.load()) {
            INT32 count = 0;
            if (rx_filters_list(buf.data(), (ULONG)buf.size(), KernelMode, &count) == STATUS_SUCCESS) {
                for (INT32 i = 0; i < count; ++i) {
                    RX_FILTER_RECORD r;
                    memcpy(&r, buf.data() + i * sizeof(r), sizeof(r));
                    EXPECT_NE(r.rx_filter_id, RX_FILTER_ID_NONE);  // no freed slot is listed
                }
            }
        }
    };
    auto receiver = [&] {
        uint16_t port = 0;
        while (!stop.load()) {
            ++port;
            Receive(InboundTuple((uint16_t)(port % 2000)), {64}, port % 8 == 0 ? 7 : 0);
        }
    };

    std::thread list_thread(lister), recv_thread(receiver);
    for (bool del_all : {false, true}) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(churn, t, del_all);
        for (std::thread& th : threads) th.join();
    }
    stop = true;
    list_thread.join();
    recv_thread.join();

    EXPECT_EQ(Tervane_flt.rx_filters_free_cnt + Tervane_flt.rx_filters_in_use_cnt, MAX_SW_RX_FILTERS_COUNT);
    std::set<UINT64> in_table;
    int n = 0;
    for (d2list_entry* e = d2list_first(&Tervane_flt.rx_filters_in_use); e != nullptr; e = e->next, ++n) {
        const FILTER_SLOT* slot = D2LIST_RECORD(e, FILTER_SLOT, link);
        EXPECT_TRUE(in_table.insert(slot->rx_filter_id).second);
        EXPECT_TRUE(FilterById(slot->rx_filter_id).has_value());
    }
    EXPECT_EQ(n, Tervane_flt.rx_filters_in_use_cnt);
    int free_n = 0;
    for (d2list_entry* e = d2list_first(&Tervane_flt.rx_filters_free); e != nullptr; e = e->next) ++free_n;
    EXPECT_EQ(free_n, Tervane_flt.rx_filters_free_cnt);
    // Every engine filter at the inbound layers is a gate or one of the table's.
    size_t engine_rx =
        FiltersAt(FWPM_LAYER_INBOUND_TRANSPORT_V4).size() + FiltersAt(FWPM_LAYER_INBOUND_TRANSPORT_V6).size();
    EXPECT_EQ(engine_rx, in_table.size() + 2);
    const FRAME_STATISTICS& fs = Tervane_flt.frame_statistics;
    EXPECT_EQ(fs.highq_bytes + fs.lowq_bytes, (fs.highq_frames + fs.lowq_frames) * 64);
}

// GEN_FRAME_STATISTICS reads the counters without meter_lock while the gate meters on other
// threads: every counter read whole and never going back.
TEST_F(RxConcurrency, FrameStatisticsReadWhileMetering) {
    LoadOk();
    Controller();
    TRAFFIC_RULE rule = TcpRemotePortRule(443);
    UINT64 id = 0;
    ASSERT_EQ(rx_filter_add(&rule, &id), STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::vector<std::thread> receivers;
    for (uint16_t port : {443, 80})
        receivers.emplace_back([&, port] {
            while (!stop.load()) Receive(InboundTuple(port), {64});
        });

    FRAME_STATISTICS last{};
    for (int i = 0; i < 300; ++i) {
        IoctlCall r = Ioctl(GEN_FRAME_STATISTICS, {}, sizeof(FRAME_STATISTICS));
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        FRAME_STATISTICS fs;
        memcpy(&fs, r.out.data(), sizeof(fs));
        EXPECT_GE(fs.highq_frames, last.highq_frames);
        EXPECT_GE(fs.lowq_frames, last.lowq_frames);
        EXPECT_GE(fs.highq_bytes, last.highq_bytes);
        EXPECT_GE(fs.lowq_bytes, last.lowq_bytes);
        EXPECT_EQ(fs.highq_bytes % 64, 0u);
        EXPECT_EQ(fs.lowq_bytes % 64, 0u);
        last = fs;
    }
    stop = true;
    for (std::thread& t : receivers) t.join();
    const FRAME_STATISTICS& fs = Tervane_flt.frame_statistics;
    EXPECT_EQ(fs.highq_bytes, fs.highq_frames * 64);
    EXPECT_EQ(fs.lowq_bytes, fs.lowq_frames * 64);
}

}  // namespace
}  // namespace mirlts_test
