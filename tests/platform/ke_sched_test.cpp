// Events, waits, sleeps and system threads on the virtual clock; deferred work; processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "../../platform/src/internal.h"
#include "platform/ke.h"
#include "platform/testing.h"

namespace pt = platform::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

// Drives events, waits, sleeps, system threads, deferred work and process lookups, mostly on a
// virtual clock that counts in 100 ns ticks. Rel makes the negative due time that marks a relative
// wait, and Start and Join frame the life of a thread. A typical test lets its threads block with
// WaitIdle, then sets an event or advances the clock and compares times exactly with
// kVirtualClockStart. The reference Start takes must be given back, by Join or by hand. Two tests
// use the real clock and check bounds instead.
LARGE_INTEGER Rel(LONGLONG ticks) {
    LARGE_INTEGER t;
    t.QuadPart = -ticks;
    return t;
}

// Starts a platform thread and returns its referenced thread object.
PVOID Start(PKSTART_ROUTINE routine, PVOID ctx) {
    // The handle is only a way to reach the thread object. The reference is taken before the
    // handle is closed and keeps the object valid even if the thread has ended by then.
    HANDLE h = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, ctx), STATUS_SUCCESS);
    PVOID obj = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *PsThreadType, KernelMode, &obj, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    return obj;
}

// The wait comes first because the reference keeps the object alive for it; after the dereference
// the pointer must not be used.
void Join(PVOID thread) {
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObfDereferenceObject(thread);
}

// A worker shaped like a driver's: waits for its event, sleeps one interval, records the time.
struct Worker {
    KEVENT wake;
    // Read only after a wait on wake returns, so stopping takes two steps in this order: set stop,
    // then set wake.
    std::atomic<bool> stop{false};
    std::vector<LONGLONG> cycles;  // written by the worker, read while it is blocked
    // In 100 ns ticks, so 640000 is 64 ms.
    LONGLONG interval = 640000;
};

// Each round records its wake-up time as an offset from the clock's start. With a notification
// event left set, the wait passes at once and the rounds follow each other without a gap. A stop
// requested during a sleep takes effect only after that sleep has ended and been recorded.
VOID WorkerMain(PVOID ctx) {
    auto* w = (Worker*)ctx;
    for (;;) {
        KeWaitForSingleObject(&w->wake, Executive, KernelMode, FALSE, nullptr);
        if (w->stop) break;
        LARGE_INTEGER d = Rel(w->interval);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        w->cycles.push_back(now.QuadPart - pt::kVirtualClockStart);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

TEST(KeSched, EventKindsAndStates) {
    KEVENT n, s;
    KeInitializeEvent(&n, NotificationEvent, FALSE);
    KeInitializeEvent(&s, SynchronizationEvent, TRUE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&n, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    // KeSetEvent returns the state before the call: 0 for the first set, 1 for the second.
    EXPECT_EQ(KeSetEvent(&n, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&n, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(KeWaitForSingleObject(&n, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&n), 1);  // notification events stay set
    KeClearEvent(&n);
    EXPECT_EQ(KeReadStateEvent(&n), 0);
    EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&s), 0);  // a satisfied wait resets a synchronization event
    KEVENT zeroed;
    memset(&zeroed, 0, sizeof(zeroed));  // a zero-filled event is a clear notification event
    EXPECT_EQ(KeReadStateEvent(&zeroed), 0);
}

TEST(KeSched, TimedWaitsAndDelaysFollowTheVirtualClock) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    LONGLONG start = pt::Now();
    EXPECT_EQ(start, pt::kVirtualClockStart);
    LARGE_INTEGER t = Rel(5000);
    // A caller outside the platform with nothing else to run moves the clock to its own deadline.
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
    EXPECT_EQ(pt::Now(), start + 5000);
    t = Rel(300);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &t), STATUS_SUCCESS);
    EXPECT_EQ(pt::Now(), start + 5300);
    LARGE_INTEGER sys;
    KeQuerySystemTime(&sys);
    EXPECT_EQ(sys.QuadPart, start + 5300);
    const KSYSTEM_TIME& st = SharedUserData->SystemTime;
    // The shared page holds the time in two 32-bit halves, joined here by shifting the high one.
    // The high half is stored twice so that a reader can tell a torn read by the copies differing.
    EXPECT_EQ(((LONGLONG)st.High1Time << 32) | st.LowPart, start + 5300);
    EXPECT_EQ(st.High1Time, st.High2Time);
    pt::Advance(std::chrono::milliseconds(2));
    // Two milliseconds are 20000 ticks, on top of the 5000 and 300 already passed.
    EXPECT_EQ(pt::Now(), start + 5300 + 20000);
}

TEST(KeSchedThreads, AdvanceRunsAPlatformThreadDeterministically) {
    Worker w;
    KeInitializeEvent(&w.wake, NotificationEvent, FALSE);
    PVOID thread = Start(WorkerMain, &w);
    pt::WaitIdle();  // the worker now waits for its event
    // The worker waits without a timeout, so nothing is due on the clock.
    EXPECT_EQ(pt::NextTimer(), std::nullopt);

    KeSetEvent(&w.wake, IO_NO_INCREMENT, FALSE);
    pt::WaitIdle();  // it sleeps one interval
    EXPECT_EQ(pt::NextTimer(), pt::kVirtualClockStart + 640000);
    // The sleeps end at 640000, 1280000 and 1920000, so stopping at 1919999 leaves the third one
    // tick short and the next Advance completes it.
    pt::Advance(640000 * 3 - 1);
    EXPECT_THAT(w.cycles, ElementsAre(640000, 1280000));
    pt::Advance(1);
    EXPECT_THAT(w.cycles, ElementsAre(640000, 1280000, 1920000));

    // The worker is already in its fourth sleep, due at 2560000, so clearing the event does not
    // cancel that cycle. It adds the fourth entry and then blocks, and the rest of the ten
    // intervals adds nothing.
    KeClearEvent(&w.wake);
    pt::Advance(640000 * 10);  // it finishes its sleep, then waits for the event
    EXPECT_THAT(w.cycles, SizeIs(4));
    w.stop = true;
    KeSetEvent(&w.wake, IO_NO_INCREMENT, FALSE);
    Join(thread);  // the thread object is signalled when the thread ends
    EXPECT_EQ(pt::LivePlatformThreads(), 0u);
    EXPECT_THAT(pt::Violations(), IsEmpty());
}

TEST(KeSchedThreads, AWaiterOutsideThePlatformDrivesTheClock) {
    // Like an unload waiting for the worker: the clock jumps through the worker's sleeps.
    Worker w;
    w.interval = 1000;
    KeInitializeEvent(&w.wake, NotificationEvent, TRUE);
    struct Stopper {
        Worker* w;
    } s{&w};
    // This thread uses only the interval of the Worker: three sleeps of 1000 ticks each. Nobody
    // calls Advance, so the clock reaches 3000 only because the wait in Join moves it.
    PVOID thread = Start(
        [](PVOID ctx) {
            auto* w = ((Stopper*)ctx)->w;
            for (int i = 0; i < 3; ++i) {
                LARGE_INTEGER d = Rel(w->interval);
                KeDelayExecutionThread(KernelMode, FALSE, &d);
            }
        },
        &s);
    Join(thread);
    EXPECT_EQ(pt::Now(), pt::kVirtualClockStart + 3000);
    EXPECT_THAT(pt::Violations(), IsEmpty());
}

TEST(KeSchedThreads, AWaitNothingCanEndIsReportedInsteadOfHanging) {
    pt::SetStallGrace(std::chrono::milliseconds(20));
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    // A wait without a timeout cannot time out by itself; this status is how the stalled caller is
    // let go, along with one violation.
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr), STATUS_TIMEOUT);
    auto v = pt::Violations();
    ASSERT_THAT(v, SizeIs(1));
    EXPECT_THAT(v[0], HasSubstr("can never end"));
    pt::ClearViolations();
}

TEST(KeSchedThreads, SynchronizationEventWakesOneWaiter) {
    static KEVENT gate;
    static std::atomic<int> passed{0};
    KeInitializeEvent(&gate, SynchronizationEvent, FALSE);
    auto body = [](PVOID) {
        KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr);
        ++passed;
    };
    PVOID a = Start(body, nullptr), b = Start(body, nullptr);
    // Both threads must be waiting before the first set. An event holds one signal at most, so two
    // sets with no waiter between them would let only one thread through.
    pt::WaitIdle();
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    pt::WaitIdle();
    EXPECT_EQ(passed, 1);
    // The released waiter consumed the signal, so the second thread stays blocked until the next
    // set.
    EXPECT_EQ(KeReadStateEvent(&gate), 0);
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    Join(a);
    Join(b);
    EXPECT_EQ(passed, 2);
}

// Whatever wakes a thread, it runs until it blocks before the clock moves on: it sees the time of
// its wake, not the time the advance goes to.
TEST(KeSchedThreads, AThreadRunsAtTheTimeItWasWokenOrStarted) {
    struct Seen {
        KEVENT go;
        bool wait_first;
        std::vector<LONGLONG> times;
    };
    static Seen seen;
    auto body = [](PVOID) {
        if (seen.wait_first) KeWaitForSingleObject(&seen.go, Executive, KernelMode, FALSE, nullptr);
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        seen.times.push_back(now.QuadPart);
        LARGE_INTEGER d = Rel(100);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
        KeQuerySystemTime(&now);
        seen.times.push_back(now.QuadPart);
    };
    for (bool wait_first : {false, true}) {
        SCOPED_TRACE(wait_first ? "woken" : "started");
        KeInitializeEvent(&seen.go, SynchronizationEvent, FALSE);
        seen.wait_first = wait_first;
        seen.times.clear();
        PVOID thread = Start(body, nullptr);
        if (wait_first) pt::Advance(1000);  // it waits all along
        LONGLONG at = pt::Now();
        if (wait_first) KeSetEvent(&seen.go, IO_NO_INCREMENT, FALSE);
        pt::Advance(5000);
        EXPECT_THAT(seen.times, ElementsAre(at, at + 100));
        Join(thread);
    }
    EXPECT_THAT(pt::Violations(), IsEmpty());
}

// Each thread keeps its own IRQL and thread object across its waits, whichever thread settles the
// clock while it runs; the settling thread keeps its own.
TEST(KeSchedThreads, EachThreadKeepsItsStateAcrossWaitsWhoeverRunsIt) {
    struct Probe {
        KEVENT go;
        KIRQL irql;  // raised to before the waits
        PKTHREAD self = nullptr;
        std::vector<std::pair<KIRQL, PKTHREAD>> seen;
    };
    static Probe probes[2];
    probes[0].irql = PASSIVE_LEVEL;
    probes[1].irql = APC_LEVEL;
    constexpr int kRounds = 3;
    auto body = [](PVOID ctx) {
        auto* p = (Probe*)ctx;
        KIRQL old;
        KeRaiseIrql(p->irql, &old);
        p->self = KeGetCurrentThread();
        for (int round = 0; round < kRounds; ++round) {
            KeWaitForSingleObject(&p->go, Executive, KernelMode, FALSE, nullptr);
            p->seen.push_back({KeGetCurrentIrql(), KeGetCurrentThread()});
        }
        KeLowerIrql(old);
    };
    PVOID threads[2];
    for (int i = 0; i < 2; ++i) {
        KeInitializeEvent(&probes[i].go, SynchronizationEvent, FALSE);
        probes[i].seen.clear();
        threads[i] = Start(body, &probes[i]);
    }
    pt::WaitIdle();
    auto wake_both = [] {
        for (Probe& p : probes) KeSetEvent(&p.go, IO_NO_INCREMENT, FALSE);
        pt::WaitIdle();
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(KeGetCurrentThread(), nullptr);
    };
    for (int round = 0; round < kRounds; ++round) {
        if (round == 1)
            std::thread(wake_both).join();
        else
            wake_both();
    }
    for (int i = 0; i < 2; ++i) {
        Join(threads[i]);
        EXPECT_EQ(probes[i].self, threads[i]);
        EXPECT_THAT(probes[i].seen, SizeIs(kRounds));
        for (const auto& [irql, self] : probes[i].seen) {
            EXPECT_EQ(irql, probes[i].irql);
            EXPECT_EQ(self, threads[i]);
        }
    }
    EXPECT_THAT(pt::Violations(), IsEmpty());
}

// A spin lock held by the thread that settles the clock is its own, not the platform thread's it
// runs meanwhile: that thread cannot release it, and takes it cleanly once it is free.
TEST(KeSchedThreads, ASpinLockOfTheSettlingThreadIsNotTheThreadsItRuns) {
    struct Shared {
        KEVENT go;
        KSPIN_LOCK lock;
    };
    static Shared sh;
    KeInitializeEvent(&sh.go, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&sh.lock);
    PVOID thread = Start(
        [](PVOID) {
            KeWaitForSingleObject(&sh.go, Executive, KernelMode, FALSE, nullptr);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeReleaseSpinLockFromDpcLevel(&sh.lock);  // not its lock
            KeLowerIrql(old);
            KeWaitForSingleObject(&sh.go, Executive, KernelMode, FALSE, nullptr);
            old = KeAcquireSpinLockRaiseToDpc(&sh.lock);
            KeReleaseSpinLock(&sh.lock, old);
        },
        nullptr);
    pt::WaitIdle();
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&sh.lock);
    KeSetEvent(&sh.go, IO_NO_INCREMENT, FALSE);
    pt::WaitIdle();
    auto v = pt::Violations();
    ASSERT_THAT(v, SizeIs(1));
    EXPECT_THAT(v[0], HasSubstr("released by a thread that does not own it"));
    pt::ClearViolations();
    KeReleaseSpinLock(&sh.lock, old);
    KeSetEvent(&sh.go, IO_NO_INCREMENT, FALSE);
    Join(thread);
    EXPECT_EQ(sh.lock, 0u);
    EXPECT_THAT(pt::Violations(), IsEmpty());
}

// A thread of the virtual clock runs only when the platform settles: the real clock, which nobody
// settles, is refused while one is alive, and the thread goes on once the virtual clock is back.
TEST(KeSchedThreads, TheRealClockIsReportedWhileAThreadOfTheVirtualOneLives) {
    static KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    PVOID thread = Start([](PVOID) { KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr); }, nullptr);
    pt::WaitIdle();
    pt::UseRealClock();
    auto v = pt::Violations();
    ASSERT_THAT(v, SizeIs(1));
    EXPECT_THAT(v[0], HasSubstr("1 system thread(s) of the virtual clock still running"));
    pt::ClearViolations();
    pt::UseVirtualClock();
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    Join(thread);
    EXPECT_THAT(pt::Violations(), IsEmpty());
}

TEST(KeSched, DeferredWorkRunsAtDispatchDuringAdvance) {
    std::vector<int> order;
    KIRQL seen = 0;
    // Deferring only queues the work. The first item queues 3 while it runs, behind the waiting 2,
    // and a single Advance(0) still runs all three in that order.
    platform::defer([&] {
        seen = KeGetCurrentIrql();
        order.push_back(1);
        platform::defer([&] { order.push_back(3); });
    });
    platform::defer([&] { order.push_back(2); });
    EXPECT_THAT(order, IsEmpty());
    pt::Advance(0);
    EXPECT_THAT(order, ElementsAre(1, 2, 3));
    EXPECT_EQ(seen, DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(KeSched, RealClockIsWallTimeOnThePlatformEpoch) {
    pt::UseRealClock();
    auto unix100ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() /
        100;
    LONGLONG now = pt::Now();
    EXPECT_NEAR((double)now, (double)(unix100ns + 116444736000000000LL), 1e7);
    LARGE_INTEGER d = Rel(20000);  // 2 ms of real time
    KeDelayExecutionThread(KernelMode, FALSE, &d);
    EXPECT_GE(pt::Now() - now, 20000);
    std::atomic<bool> ran{false};
    platform::defer([&] { ran = true; });
    pt::WaitIdle();
    EXPECT_TRUE(ran);
}

TEST(KeSched, ProcessObjectsCarryTheirImageNames) {
    pt::AddProcess(1234, u"\\Device\\HarddiskVolume2\\Tools\\app.exe", "app.exe");
    pt::AddProcess(88, std::nullopt, "a-very-long-process-name.exe");
    PEPROCESS p = nullptr;
    ASSERT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)1234, &p), STATUS_SUCCESS);
    // The object holds a pointer to the full image name at each of the listed offsets, and the
    // test follows every one. Length counts bytes, so it is halved to get UTF-16 units.
    for (size_t off : EPROCESS_IMAGE_NAME_OFFSETS) {
        UNICODE_STRING* name;
        memcpy(&name, (const char*)p + off, sizeof(name));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::u16string(name->Buffer, name->Length / 2), u"\\Device\\HarddiskVolume2\\Tools\\app.exe");
    }
    EXPECT_EQ(std::string((const char*)PsGetProcessImageFileName(p)), "app.exe");
    EXPECT_EQ(PsGetProcessId(p), (HANDLE)(ULONG_PTR)1234);
    EXPECT_EQ(pt::ProcessReferences(), 1u);
    ObfDereferenceObject(p);
    EXPECT_EQ(pt::ProcessReferences(), 0u);

    ASSERT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)88, &p), STATUS_SUCCESS);
    UNICODE_STRING* none;
    // Offset 0x184 is not a multiple of eight, so the pointer is copied out rather than read in
    // place. It is null because this process was added without a full name.
    memcpy(&none, (const char*)p + 0x184, sizeof(none));
    EXPECT_EQ(none, nullptr);
    // The short name keeps 15 characters and a terminator; comparing all 16 bytes checks the
    // terminator too.
    EXPECT_EQ(std::string((const char*)PsGetProcessImageFileName(p), 16), std::string("a-very-long-pro\0", 16));
    pt::RemoveProcess(88);  // the object lives on until the driver drops its reference
    EXPECT_EQ(std::string((const char*)PsGetProcessImageFileName(p)), "a-very-long-pro");
    ObfDereferenceObject(p);

    EXPECT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)88, &p), STATUS_INVALID_PARAMETER);
    // Process 1234 is still present, so only the armed fault can make this lookup fail.
    pt::ArmFault("PsLookupProcessByProcessId", 0, 1, STATUS_ACCESS_DENIED);
    EXPECT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)1234, &p), STATUS_ACCESS_DENIED);
    EXPECT_THAT(pt::Violations(), IsEmpty());
}

// Reads the full name through one offset and returns a copy, which stays valid after the object is
// released. A null pointer gives "(none)", so a process without a name can be compared like the
// others.
std::u16string FullName(PEPROCESS p) {
    UNICODE_STRING* name;
    memcpy(&name, (const char*)p + 0x390, sizeof(name));
    return name ? std::u16string(name->Buffer, name->Length / 2) : u"(none)";
}

TEST(KeSched, ProcessSourceAnswersIdsNotAddedEveryTime) {
    std::map<ULONG_PTR, pt::ProcessRecord> live = {{500, {u"/usr/bin/worker", "worker"}},
                                                   {501, {std::nullopt, "kthread-with-a-long-name"}}};
    int asked = 0;
    pt::AddProcess(7, u"C:\\added.exe", "added.exe");
    pt::SetProcessSource([&](ULONG_PTR pid) -> std::optional<pt::ProcessRecord> {
        ++asked;
        // Called outside the stand-in's locks: a lookup from inside must not deadlock.
        PEPROCESS inner = nullptr;
        // The inner reference is dropped at once, or the reference counts checked at the end would
        // be too high.
        if (PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)7, &inner) == STATUS_SUCCESS) ObfDereferenceObject(inner);
        auto it = live.find(pid);
        if (it == live.end()) return std::nullopt;
        return it->second;
    });

    PEPROCESS added = nullptr;
    ASSERT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)7, &added), STATUS_SUCCESS);
    EXPECT_EQ(asked, 0) << "an added process is answered without the source";
    ObfDereferenceObject(added);

    PEPROCESS a = nullptr, b = nullptr;
    ASSERT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)500, &a), STATUS_SUCCESS);
    EXPECT_EQ(FullName(a), u"/usr/bin/worker");
    EXPECT_EQ(std::string((const char*)PsGetProcessImageFileName(a)), "worker");
    EXPECT_EQ(PsGetProcessId(a), (HANDLE)(ULONG_PTR)500);
    ASSERT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)500, &b), STATUS_SUCCESS);
    EXPECT_EQ(a, b) << "the same answer reuses the object";
    // The source is asked on each lookup, here twice. The object is reused because the second
    // answer equals the first, not because the source was skipped.
    EXPECT_EQ(asked, 2);
    ObfDereferenceObject(b);

    // The process runs another image: a new object; the held one keeps its names until dropped.
    live[500] = {u"/usr/bin/other", "other"};
    ASSERT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)500, &b), STATUS_SUCCESS);
    EXPECT_NE(a, b);
    EXPECT_EQ(FullName(b), u"/usr/bin/other");
    EXPECT_EQ(FullName(a), u"/usr/bin/worker");
    ObfDereferenceObject(b);

    // It exits: not found, though the driver still holds the first object.
    live.erase(500);
    EXPECT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)500, &b), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(std::string((const char*)PsGetProcessImageFileName(a)), "worker");
    ObfDereferenceObject(a);

    ASSERT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)501, &a), STATUS_SUCCESS);
    EXPECT_EQ(FullName(a), u"(none)");
    EXPECT_EQ(std::string((const char*)PsGetProcessImageFileName(a)), "kthread-with-a-");
    EXPECT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)502, &b), STATUS_INVALID_PARAMETER);

    // Without a source only added processes are found; a held object outlives its source.
    pt::SetProcessSource(nullptr);
    EXPECT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)501, &b), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(std::string((const char*)PsGetProcessImageFileName(a)), "kthread-with-a-");
    // Only the object for 501 is still held here; the references to 7 and 500 have been given
    // back.
    EXPECT_EQ(pt::ProcessReferences(), 1u);
    ObfDereferenceObject(a);
    EXPECT_EQ(pt::ProcessReferences(), 0u);
    // The source would answer for 501, so the failure shows that an armed fault wins over it.
    pt::ArmFault("PsLookupProcessByProcessId", 0, 1, STATUS_ACCESS_DENIED);
    pt::SetProcessSource([&](ULONG_PTR) { return std::optional<pt::ProcessRecord>(live[501]); });
    EXPECT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)501, &b), STATUS_ACCESS_DENIED);
    EXPECT_THAT(pt::Violations(), IsEmpty());
}

TEST(KeSchedConcurrency, EventsAndTheClockUnderContention) {
    // Several platform threads sleep and signal each other while the test advances the clock.
    struct Shared {
        KEVENT ping, pong;
        std::atomic<int> rounds{0};
    };
    // Static, so that the thread routines can reach it without captures and still convert to plain
    // function pointers.
    static Shared sh;
    KeInitializeEvent(&sh.ping, SynchronizationEvent, FALSE);
    // Two events keep the directions apart; with a single one, a thread could consume the signal
    // it had just set.
    KeInitializeEvent(&sh.pong, SynchronizationEvent, FALSE);
    constexpr int kRounds = 50;
    PVOID a = Start(
        [](PVOID) {
            for (int i = 0; i < kRounds; ++i) {
                LARGE_INTEGER d = Rel(10);
                KeDelayExecutionThread(KernelMode, FALSE, &d);
                KeSetEvent(&sh.ping, IO_NO_INCREMENT, FALSE);
                KeWaitForSingleObject(&sh.pong, Executive, KernelMode, FALSE, nullptr);
            }
        },
        nullptr);
    PVOID b = Start(
        [](PVOID) {
            for (int i = 0; i < kRounds; ++i) {
                KeWaitForSingleObject(&sh.ping, Executive, KernelMode, FALSE, nullptr);
                ++sh.rounds;
                KeSetEvent(&sh.pong, IO_NO_INCREMENT, FALSE);
            }
        },
        nullptr);
    // Each Advance(10) ends one sleep of the first thread, which sets ping; the second counts the
    // round and answers with pong, and the first goes back to sleep. The exact count holds only if
    // that whole exchange is finished before Advance returns.
    for (int i = 1; i <= kRounds; ++i) {
        pt::Advance(10);
        EXPECT_EQ(sh.rounds, i);
    }
    Join(a);
    Join(b);
    EXPECT_THAT(pt::Violations(), IsEmpty());
}

// On the real clock each waiter is woken on a condition of its own, told after its waker has let go
// of the scheduler: a wake lost on the way would leave a thread waiting for good.
TEST(KeSchedConcurrency, RealClockWakesReachEveryWaiter) {
    pt::UseRealClock();
    struct Shared {
        KEVENT ping, pong;
        std::atomic<int> rounds{0};
    };
    static Shared sh;
    KeInitializeEvent(&sh.ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&sh.pong, SynchronizationEvent, FALSE);
    constexpr int kRounds = 2000;
    PVOID a = Start(
        [](PVOID) {
            for (int i = 0; i < kRounds; ++i) {
                // Nothing sleeps in these rounds, so progress rests on wakes alone: 2000 rounds
                // need 4000 signals to arrive, and one lost wake stops both threads.
                KeSetEvent(&sh.ping, IO_NO_INCREMENT, FALSE);
                KeWaitForSingleObject(&sh.pong, Executive, KernelMode, FALSE, nullptr);
            }
        },
        nullptr);
    PVOID b = Start(
        [](PVOID) {
            for (int i = 0; i < kRounds; ++i) {
                KeWaitForSingleObject(&sh.ping, Executive, KernelMode, FALSE, nullptr);
                ++sh.rounds;
                KeSetEvent(&sh.pong, IO_NO_INCREMENT, FALSE);
            }
        },
        nullptr);
    // Generous bounds: the rounds take milliseconds; only a lost wake takes longer.
    LARGE_INTEGER limit = Rel(30 * 10000000LL);
    // The limit is 30 seconds, relative to the start of each wait. If a wake is lost, the test
    // fails with a timeout status instead of hanging, which is why Join is not used here.
    EXPECT_EQ(KeWaitForSingleObject(a, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(b, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
    EXPECT_EQ(sh.rounds, kRounds);
    // A timed wait nobody ends still ends by itself.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER brief = Rel(20000);  // 2 ms
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &brief), STATUS_TIMEOUT);
    // Join would have dropped these references; after the timed waits it is done by hand.
    ObfDereferenceObject(a);
    ObfDereferenceObject(b);
    EXPECT_THAT(pt::Violations(), IsEmpty());
}
