// Classifies on several threads while filters come and go: no callout runs for a filter once its
// delete has returned, and the engine stays consistent.
#include <atomic>
#include <chrono>
#include <thread>

#include "fwp_fixture.h"

using namespace fwptest;

namespace {

struct Slot {
    std::atomic<bool> deleted{false};
    std::atomic<int> late_calls{0};
    std::atomic<int> calls{0};
};

class EngineConcurrency : public EngineTest {};

TEST_F(EngineConcurrency, DeletedFilterIsNeverCalledAfterItsDeleteReturns) {
    constexpr int kSlots = 64;
    constexpr int kRounds = 10;
    std::vector<Slot> slots(kSlots);
    std::vector<ClassifyBody> bodies;
    bodies.reserve(kSlots);
    for (int i = 0; i < kSlots; ++i)
        bodies.emplace_back([&slots, i](auto, auto, auto, auto, auto, auto) {
            slots[i].calls.fetch_add(1);
            if (slots[i].deleted.load()) slots[i].late_calls.fetch_add(1);
        });

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&, t] {
            auto v = inbound_v4((UINT16)(80 + t % 2));
            while (!stop.load()) platform::fwp::classify(v, nullptr);
        });

    for (int round = 0; round < kRounds; ++round) {
        std::vector<UINT64> ids(kSlots);
        for (int i = 0; i < kSlots; ++i) {
            slots[i].deleted = false;
            ids[i] =
                add({.weight = (UINT64)i,
                     .conditions = {cond_u16(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, (UINT16)(80 + i % 2))},
                     .body = &bodies[i]});
        }
        // Let the classifies meet this round's filters before they go.
        auto total = [&] {
            int n = 0;
            for (auto& s : slots) n += s.calls.load();
            return n;
        };
        for (int seen = total(); total() == seen;) std::this_thread::yield();
        for (int i = 0; i < kSlots; ++i) {
            ASSERT_EQ(FwpmFilterDeleteById0(engine_, ids[i]), STATUS_SUCCESS);
            slots[i].deleted = true;
        }
    }
    stop = true;
    for (auto& w : workers) w.join();

    int calls = 0;
    for (auto& s : slots) {
        EXPECT_EQ(s.late_calls.load(), 0);
        calls += s.calls.load();
    }
    EXPECT_GT(calls, 0);
    EXPECT_TRUE(platform::fwp::engine_snapshot().filters.empty());
}

// A delete waits only for the classifies that hold its filter: one stuck in another filter's
// callout does not hold it up.
TEST_F(EngineConcurrency, DeleteDoesNotWaitForAClassifyThatDoesNotHoldTheFilter) {
    std::atomic<bool> inside{false}, release{false};
    ClassifyBody stuck = [&](auto, auto, auto, auto, auto, auto) {
        inside = true;
        while (!release.load()) std::this_thread::yield();
    };
    ClassifyBody other = [](auto, auto, auto, auto, auto, auto) {};
    add({.weight = 2, .conditions = {cond_u16(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, 80)}, .body = &stuck});
    UINT64 unrelated = add(
        {.weight = 1, .conditions = {cond_u16(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, 81)}, .body = &other});
    std::thread classifier([] { platform::fwp::classify(inbound_v4(80), nullptr); });
    while (!inside.load()) std::this_thread::yield();

    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        EXPECT_EQ(FwpmFilterDeleteById0(engine_, unrelated), STATUS_SUCCESS);
        deleted = true;
    });
    // Generous: the delete is a few microseconds of work; only a wait on the stuck classify is longer.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!deleted.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    bool returned_first = deleted.load();
    release = true;
    classifier.join();
    deleter.join();
    EXPECT_TRUE(returned_first) << "the delete waited for a classify that never held its filter";
}

}  // namespace
