// Flows opening and closing on several threads while the controller keeps one read outstanding.
// Some flows are ended by another thread while their flow-established classify is still running,
// so the platform ends them anywhere between allocation, association and queueing.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "flow_fixture.h"

namespace mirlts_test {
namespace {

UINT16 PortOf(const FLOW_RECORD& r) { return __builtin_bswap16((UINT16)r.row.tcp4.local_port); }

class FlowConcurrencyTest : public FlowFixture {};

TEST_F(FlowConcurrencyTest, EveryReportedFlowGetsExactlyOneAddAndOneDeleteRecord) {
    constexpr int kOpeners = 4;
    constexpr int kFlowsPerOpener = 300;
    constexpr UINT16 kSentinelPort = 60000;
    // Real time: the reader waits on its own thread, and a lost wake-up shows as a time-out.
    pt::UseRealClock();
    LoadOk();
    HANDLE h = Controller();
    size_t pool = PoolBytes();

    // Flows handed to the closer as soon as the platform knows them.
    std::mutex handoff_mu;
    std::vector<UINT64> handoff;
    std::atomic<int> openers_left{kOpeners};

    std::map<UINT16, std::pair<int, int>> seen;  // local port -> (adds, deletes); reader only
    std::atomic<bool> reader_failed{false};
    std::thread reader([&] {
        for (;;) {
            PendingRead read(h, FLOW_READ_MIN_LENGTH);
            ReadReply reply = read.Reply(30 * pt::kTicksPerSecond);
            if (reply.status != STATUS_SUCCESS) {
                reader_failed = true;
                return;
            }
            for (UINT32 i = 0; i < reply.count(); ++i) {
                FLOW_RECORD r = reply.record(i);
                if (PortOf(r) == kSentinelPort) return;
                auto& [adds, dels] = seen[PortOf(r)];
                (r.add_or_del == FLOW_RECORD_ADD ? adds : dels)++;
            }
        }
    });

    std::vector<std::thread> openers;
    for (int t = 0; t < kOpeners; ++t) {
        openers.emplace_back([&, t] {
            for (int i = 0; i < kFlowsPerOpener; ++i) {
                fwp::Tuple tuple = TcpV4((UINT16)(1000 + t * kFlowsPerOpener + i));
                fwp::ClassifyValues auth(0);
                UINT64 flow = CreateFlowOnly(tuple, 100 + t, &auth);
                bool hand_off = i % 2 == 1;
                if (hand_off) {
                    std::lock_guard lk(handoff_mu);
                    handoff.push_back(flow);
                }
                fwp::classify(auth, nullptr);
                Established(tuple, auth.meta);
                if (!hand_off) fwp::flow_delete(flow);
            }
            openers_left--;
        });
    }
    std::thread closer([&] {
        for (;;) {
            std::vector<UINT64> batch;
            {
                std::lock_guard lk(handoff_mu);
                batch.swap(handoff);
            }
            for (UINT64 flow : batch) fwp::flow_delete(flow);
            if (batch.empty()) {
                if (openers_left == 0) {
                    std::lock_guard lk(handoff_mu);
                    if (handoff.empty()) return;
                } else {
                    std::this_thread::yield();
                }
            }
        }
    });
    for (auto& t : openers) t.join();
    closer.join();

    // Every flow has ended; the sentinel's add record comes after everything they left queued.
    UINT64 sentinel = OpenFlow(TcpV4(kSentinelPort));
    reader.join();
    ASSERT_FALSE(reader_failed);

    for (const auto& [port, counts] : seen) {
        EXPECT_EQ(counts.first, 1) << "port " << port;
        EXPECT_EQ(counts.second, 1) << "port " << port;
    }
    // Nothing is left waiting for a flow end that will never come.
    CloseFlow(sentinel);
    ReadReply last = Read();
    ASSERT_EQ(last.count(), 1u);
    EXPECT_EQ(last.record(0).add_or_del, FLOW_RECORD_DEL);
    EXPECT_EQ(PoolBytes(), pool);
}

}  // namespace
}  // namespace mirlts_test
