// Spin locks, in-stack queued spin locks and the IRQL rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/ke.h"
#include "platform/testing.h"

namespace pt = platform::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// These tests pin down how the platform's spin locks and IRQL calls behave, both in correct use
// and in misuse. Misuse does not stop the test: it adds a text to a shared violation list, which a
// test reads in call order and then clears so that later checks start empty. The IRQL belongs to
// the calling thread, so each test must bring its own thread back to PASSIVE_LEVEL. The last test
// checks with several threads that both kinds of lock really exclude.
TEST(KeLocks, SpinLockRaisesToDispatchAndRestores) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    KLOCK_QUEUE_HANDLE h;
    // The same lock word serves both kinds of acquire. The handle carries the lock and the
    // previous IRQL, so the release needs nothing else.
    KeAcquireInStackQueuedSpinLock(&lock, &h);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseInStackQueuedSpinLock(&h);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);
    EXPECT_THAT(pt::Violations(), IsEmpty());
}

TEST(KeLocks, MisuseIsReported) {
    struct Case {
        const char* name;
        void (*run)();
        const char* expect;
    };
    // Static because lambdas without captures, which convert to plain function pointers, can still
    // name them.
    static KSPIN_LOCK a, b;
    const Case cases[] = {
        {"recursive acquire",
         [] {
             KIRQL o = KeAcquireSpinLockRaiseToDpc(&a);
             // Reported instead of spinning forever. The level is already DISPATCH_LEVEL here, so
             // only the first saved level, o, leads back to PASSIVE_LEVEL.
             KIRQL o2 = KeAcquireSpinLockRaiseToDpc(&a);
             (void)o2;
             KeReleaseSpinLock(&a, o);
         },
         "acquired again by the thread that holds it"},
        {"two locks at once",
         [] {
             KIRQL o = KeAcquireSpinLockRaiseToDpc(&a);
             KLOCK_QUEUE_HANDLE h;
             // h saves DISPATCH_LEVEL and o saves PASSIVE_LEVEL, so releasing in reverse order
             // keeps the level raised until a is free.
             KeAcquireInStackQueuedSpinLock(&b, &h);
             KeReleaseInStackQueuedSpinLock(&h);
             KeReleaseSpinLock(&a, o);
         },
         "while the thread holds another spin lock"},
        {"release by another thread",
         [] {
             KIRQL o = KeAcquireSpinLockRaiseToDpc(&a);
             std::thread([] {
                 KIRQL x;
                 // A new thread starts at PASSIVE_LEVEL. Raising it first leaves ownership as the
                 // only rule broken, and the owner's later release must still succeed without a
                 // second report.
                 KeRaiseIrql(DISPATCH_LEVEL, &x);
                 KeReleaseSpinLock(&a, x);
             }).join();
             KeReleaseSpinLock(&a, o);
         },
         "released by a thread that does not own it"},
        {"release of a free lock",
         [] {
             KIRQL x;
             KeRaiseIrql(DISPATCH_LEVEL, &x);
             KeReleaseSpinLock(&a, x);
         },
         "released while free"},
        {"release at passive level",
         [] {
             KLOCK_QUEUE_HANDLE h;
             KeAcquireInStackQueuedSpinLock(&a, &h);
             // Lowering while the lock is held is not itself reported; the release that follows
             // is, and it still frees the lock.
             KeLowerIrql(PASSIVE_LEVEL);
             KeReleaseInStackQueuedSpinLock(&h);
         },
         "not DISPATCH_LEVEL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zero is the free state, so no case inherits a held lock from the one before.
        a = b = 0;
        pt::ClearViolations();
        c.run();
        auto v = pt::Violations();
        ASSERT_THAT(v, SizeIs(1));
        EXPECT_THAT(v[0], HasSubstr(c.expect));
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(a, 0u);
    }
    pt::ClearViolations();
}

TEST(KeLocks, IrqlRulesAreChecked) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    LARGE_INTEGER zero{};
    // A poll is allowed at DISPATCH_LEVEL; a blocking wait, a delay and thread creation are not.
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_THAT(pt::Violations(), IsEmpty());
    // The event is set and stays set, so this returns at once; the null timeout alone makes it a
    // blocking wait and earns the report.
    KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
    LARGE_INTEGER rel;
    rel.QuadPart = 0;
    KeDelayExecutionThread(KernelMode, FALSE, &rel);
    HANDLE h = nullptr;
    PsCreateSystemThread(
        &h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr);
    KeLowerIrql(old);
    // The handle may be set although the call was reported. The thread is then waited for, only
    // after the IRQL is lowered, as this wait would otherwise add a fourth violation.
    if (h) {
        PVOID obj;
        ASSERT_EQ(ObReferenceObjectByHandle(h, 0, nullptr, KernelMode, &obj, nullptr), STATUS_SUCCESS);
        ZwClose(h);
        KeWaitForSingleObject(obj, Executive, KernelMode, FALSE, nullptr);
        ObfDereferenceObject(obj);
    }
    auto v = pt::Violations();
    ASSERT_THAT(v, SizeIs(3));
    EXPECT_THAT(v[0], HasSubstr("KeWaitForSingleObject called at IRQL 2"));
    EXPECT_THAT(v[1], HasSubstr("KeDelayExecutionThread called at IRQL 2"));
    EXPECT_THAT(v[2], HasSubstr("PsCreateSystemThread called at IRQL 2"));
    pt::ClearViolations();

    KeRaiseIrql(APC_LEVEL, &old);
    KeRaiseIrql(PASSIVE_LEVEL, &old);  // raising to a lower level
    KeLowerIrql(DISPATCH_LEVEL);       // lowering to a higher level
    // The second raise reuses old, so the final level is given as a constant.
    KeLowerIrql(PASSIVE_LEVEL);
    v = pt::Violations();
    ASSERT_THAT(v, SizeIs(2));
    EXPECT_THAT(v[0], HasSubstr("KeRaiseIrql"));
    EXPECT_THAT(v[1], HasSubstr("KeLowerIrql"));
    pt::ClearViolations();
}

// Each thread has its own IRQL.
TEST(KeLocksThreads, IrqlIsPerThread) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // 99 differs from PASSIVE_LEVEL, so the check fails if the thread never stores its level.
    KIRQL seen = 99;
    std::thread([&] { seen = KeGetCurrentIrql(); }).join();
    KeLowerIrql(old);
    EXPECT_EQ(seen, PASSIVE_LEVEL);
}

TEST(KeLocksConcurrency, SpinLocksExcludeAcrossThreads) {
    KSPIN_LOCK plain = 0, queued = 0;
    uint64_t a = 0, b = 0;  // unsynchronised except by the locks: TSan sees any lapse
    constexpr int kThreads = 4, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                KIRQL o = KeAcquireSpinLockRaiseToDpc(&plain);
                // Separate load and store: two threads overlapping here would lose an increment
                // and end below 4 * 20000 = 80000.
                uint64_t v = a;
                a = v + 1;
                KeReleaseSpinLock(&plain, o);
                // Each acquire uses a handle on its own thread's stack, which must live until the
                // release. The plain lock is already free, so no two locks are held at once.
                KLOCK_QUEUE_HANDLE h;
                KeAcquireInStackQueuedSpinLock(&queued, &h);
                b += 2;
                KeReleaseInStackQueuedSpinLock(&h);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(a, (uint64_t)kThreads * kRounds);
    EXPECT_EQ(b, 2 * (uint64_t)kThreads * kRounds);
    EXPECT_THAT(pt::Violations(), IsEmpty());
}
