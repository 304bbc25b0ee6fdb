// Race windows of the driver, entered deterministically through the stand-in's interleaving points:
// another thread's work runs exactly where the window is, and the driver's re-checks must hold.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "flow_fixture.h"
#include "tx_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::HasSubstr;

class InterleavingThreads : public FlowFixture {};

// The flow-delete function looks at the unloading flag, then takes flow_lock. A teardown that runs in
// between frees every context, this flow's too: under the lock the function must look again and leave
// the freed context alone.
TEST_F(InterleavingThreads, AFlowEndRacingTheTeardownLeavesTheFreedContextAlone) {
    LoadOk();
    HANDLE controller = Controller();
    UINT64 flow = OpenFlow(TcpV4(1000));
    bool ran = false;
    pt::SetPointHook("spin_lock.acquire", [&](const void* lock) {
        if (lock != &Tervane_flt.flow_lock || ran) return;
        ran = true;
        // The controller goes away on another processor: its cleanup is the teardown.
        std::thread([&] { Close(controller); }).join();
    });
    CloseFlow(flow);
    pt::ClearPointHooks();
    ASSERT_TRUE(ran) << "the flow end never reached flow_lock";
    EXPECT_TRUE(Tervane_flt.driver_unloading);
    EXPECT_TRUE(d2list_empty(&Tervane_flt.flow_unnotify) && d2list_empty(&Tervane_flt.flow_wait_del));
}

// A read that finds the queue empty parks itself; an event queued, or a teardown run, after the
// queue was found empty and before the read was parked found no read to complete. Once parked, the
// read looks again, so it is not left waiting for an event that already came.
TEST_F(InterleavingThreads, WhatHappensBeforeTheReadIsParkedIsSeenOnceItIs) {
    struct Case {
        const char* name;
        bool teardown;  // otherwise a new flow's event
        NTSTATUS status;
        UINT32 records;
    };
    const Case cases[] = {
        {"an event", false, STATUS_SUCCESS, 1},
        {"a teardown", true, STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pt::Reset();
        pt::UseVirtualClock();
        LoadOk();
        HANDLE controller = Controller();
        bool ran = false;
        // The read's first release of flow_lock is the one after it found the queue empty.
        pt::SetPointHook("spin_lock.released", [&](const void* lock) {
            if (lock != &Tervane_flt.flow_lock || ran) return;
            ran = true;
            std::thread([&] {
                if (c.teardown)
                    Close(controller);
                else
                    OpenFlow(TcpV4(1000));
            }).join();
        });
        {
            PendingRead read(controller, FLOW_READ_MIN_LENGTH);
            pt::ClearPointHooks();
            ASSERT_TRUE(ran);
            ASSERT_TRUE(read.Done()) << "the read stayed parked";
            ReadReply reply = read.Reply(0);
            EXPECT_EQ(reply.status, c.status);
            if (NT_SUCCESS(reply.status)) {
                EXPECT_EQ(reply.count(), c.records);
            }
        }
        Unload();
    }
}

class LowQueueLockThreads : public TxFixture {};

// The classify appends to the low queue under the queue's lock: while the worker holds that lock, a
// classify of a low-queue packet waits for it instead of changing the queue under the worker.
TEST_F(LowQueueLockThreads, AClassifyWaitsForTheLockTheWorkerHolds) {
    ShapingOn();
    AddLowq(443);
    ASSERT_EQ(Send(V4Flow(443)).action, FWP_ACTION_BLOCK);  // queued; the worker wakes

    std::mutex mu;
    std::condition_variable cv;
    bool worker_in = false, go = false, classify_waits = false, classify_done = false;
    auto notify = [&](bool& flag) {
        std::lock_guard lk(mu);
        flag = true;
        cv.notify_all();
    };
    // Platform threads (the worker) have a thread object; the test's threads have none.
    pt::SetPointHook("spin_lock.acquired", [&](const void* lock) {
        if (lock != &Tervane_flt.lowq_lock || KeGetCurrentThread() == nullptr) return;
        pt::ClearPointHook("spin_lock.acquired");
        notify(worker_in);
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return go; });
    });
    pt::SetPointHook("spin_lock.contended", [&](const void* lock) {
        if (lock == &Tervane_flt.lowq_lock && KeGetCurrentThread() == nullptr) notify(classify_waits);
    });
    std::thread clock([&] { pt::Advance(Tervane_flt.shaping.lowq_tx_interval); });
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return worker_in; }));
    }
    std::thread sender([&] {
        Send(V4Flow(443));
        notify(classify_done);
    });
    {
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(5), [&] { return classify_waits || classify_done; });
        EXPECT_TRUE(classify_waits) << "the classify did not wait for the low queue's lock";
        EXPECT_FALSE(classify_done) << "the classify changed the low queue while the worker held its lock";
        go = true;
        cv.notify_all();
    }
    sender.join();
    clock.join();
    pt::ClearPointHooks();
    pt::Advance(10 * Tervane_flt.shaping.lowq_tx_interval);
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(InjectedCount(), 2u);
}

}  // namespace
}  // namespace mirlts_test
