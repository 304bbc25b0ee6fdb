// The verifier's own contracts: faults always fail, every call is checked against the IRQL it allows,
// violations are kept as records with their kind, failed assertions are accounted, and interleaving
// points run a test's code where it asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ke.h"
#include "platform/testing.h"

namespace pt = platform::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

class Verifier : public ::testing::Test {
protected:
    void SetUp() override { pt::Reset(); }
    void TearDown() override {
        EXPECT_THAT(pt::Violations(), IsEmpty());
        pt::Reset();
    }
};

// A fault armed with a status the caller would take for success would make the platform report an
// object it never made: such a fault is refused and the call goes on as if none was armed.
TEST_F(Verifier, AFaultWithASuccessStatusIsRefused) {
    pt::AddProcess(1200, u"\\Device\\HarddiskVolume1\\app.exe", "app.exe");
    struct Case {
        NTSTATUS status;
        bool armed;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, false},       {STATUS_PENDING, false},
        {(NTSTATUS)0x40000000, false},  // informational: a success too
        {STATUS_UNSUCCESSFUL, true},   {STATUS_INSUFFICIENT_RESOURCES, true},
        {(NTSTATUS)0x80000005, true},  // a warning: not a success
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        pt::ClearFaults();
        EXPECT_EQ(pt::ArmFault("PsLookupProcessByProcessId", 0, 1, c.status), c.armed);
        PEPROCESS process = nullptr;
        NTSTATUS got = PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)1200, &process);
        if (c.armed) {
            EXPECT_EQ(got, c.status);
            EXPECT_EQ(pt::FaultHits("PsLookupProcessByProcessId"), 1u);
        } else {
            ASSERT_EQ(got, STATUS_SUCCESS);
            ASSERT_NE(process, nullptr);
            EXPECT_EQ(PsGetProcessId(process), (HANDLE)(ULONG_PTR)1200);
            ObDereferenceObject(process);
            EXPECT_EQ(pt::FaultHits("PsLookupProcessByProcessId"), 0u);
        }
    }
    EXPECT_EQ(pt::ProcessReferences(), 0u);
}

// Of the non-failure statuses only the one the association defines an outcome for may be armed,
// and on that call alone; every failure may be armed on any call that returns a status.
TEST_F(Verifier, OnlyADefinedOutcomeArmsANonFailureStatus) {
    const char* const apis[] = {
        "FwpmCalloutAdd0",
        "FwpmEngineOpen0",
        "FwpmFilterAdd0",
        "FwpmSubLayerAdd0",
        "FwpmTransactionBegin0",
        "FwpmTransactionCommit0",
        "FwpsAllocateCloneNetBufferList0",
        "FwpsCalloutRegister0",
        "FwpsFlowAssociateContext0",
        "FwpsFlowRemoveContext0",
        "FwpsInjectTransportSendAsync0",
        "FwpsInjectionHandleCreate0",
        "IoCreateDevice",
        "IoCreateSymbolicLink",
        "ObReferenceObjectByHandle",
        "PsCreateSystemThread",
        "PsLookupProcessByProcessId",
    };
    const NTSTATUS statuses[] = {STATUS_SUCCESS, STATUS_PENDING, STATUS_OBJECT_NAME_EXISTS, STATUS_UNSUCCESSFUL,
                                 (NTSTATUS)0x80000005};
    for (const char* api : apis) {
        for (NTSTATUS status : statuses) {
            SCOPED_TRACE(std::string(api) + " " + std::to_string((uint32_t)status));
            bool expected = !NT_SUCCESS(status) ||
                            (status == STATUS_OBJECT_NAME_EXISTS && std::string(api) == "FwpsFlowAssociateContext0");
            EXPECT_EQ(pt::ArmFault(api, 0, 1, status), expected);
            pt::ClearFaults();
        }
    }
}

// Each call is checked against the highest IRQL the platform allows for it.
TEST_F(Verifier, EveryCallIsCheckedAgainstItsIrql) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    HANDLE thread = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(thread, 0, nullptr, KernelMode, &object, nullptr), STATUS_SUCCESS);
    struct Case {
        const char* name;
        KIRQL allowed;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"KeSetEvent", DISPATCH_LEVEL, [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); }},
        {"KeClearEvent", DISPATCH_LEVEL, [&] { KeClearEvent(&event); }},
        {"KeResetEvent", DISPATCH_LEVEL, [&] { KeResetEvent(&event); }},
        {"KeReadStateEvent", DISPATCH_LEVEL, [&] { KeReadStateEvent(&event); }},
        {"ObfReferenceObject", DISPATCH_LEVEL, [&] { ObfReferenceObject(object); }},
        {"ObfDereferenceObject", DISPATCH_LEVEL, [&] { ObfDereferenceObject(object); }},
        {"RtlInitUnicodeString", DISPATCH_LEVEL,
         [&] {
             UNICODE_STRING s;
             RtlInitUnicodeString(&s, u"x");
         }},
        {"ObReferenceObjectByHandle", PASSIVE_LEVEL,
         [&] {
             PVOID again = nullptr;
             if (NT_SUCCESS(ObReferenceObjectByHandle(thread, 0, nullptr, KernelMode, &again, nullptr)))
                 ObfDereferenceObject(again);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KIRQL old;
        KeRaiseIrql(c.allowed, &old);
        c.call();
        KeLowerIrql(old);
        EXPECT_THAT(pt::Violations(), IsEmpty());
        KeRaiseIrql((KIRQL)(c.allowed + 1), &old);
        c.call();
        KeLowerIrql(old);
        auto v = pt::Violations();
        ASSERT_THAT(v, SizeIs(1));
        EXPECT_THAT(v[0], HasSubstr(std::string(c.name) + " called at IRQL " + std::to_string(c.allowed + 1)));
        pt::ClearViolations();
    }
    ZwClose(thread);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObfDereferenceObject(object);
}

TEST_F(Verifier, ViolationsAreRecordsWithTheirKindAndAStableIndex) {
    int local = 0;
    ExFreePool(&local);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)1, nullptr);
    KeLowerIrql(old);
    ASSERT(local == 1);
    size_t next = 0;
    auto all = pt::ViolationRecords(0, &next);
    EXPECT_EQ(next, 3u);
    ASSERT_THAT(all, SizeIs(3));
    EXPECT_EQ(all[0].kind, "pool");
    EXPECT_THAT(all[0].text, HasSubstr("is not a pool block"));
    EXPECT_EQ(all[1].kind, "irql");
    EXPECT_THAT(all[1].text, HasSubstr("PsLookupProcessByProcessId called at IRQL 2"));
    EXPECT_EQ(all[2].kind, "assertion");
    EXPECT_THAT(all[2].text,
                ::testing::MatchesRegex("Assertion failed: local == 1, file ke_verifier_test.cpp, line [0-9]+"));
    // A failed assertion is not a breach of the platform's rules.
    EXPECT_THAT(pt::Violations(), SizeIs(2));

    // Asking from `next` gives only what came after; clearing keeps the numbering.
    EXPECT_THAT(pt::ViolationRecords(next), IsEmpty());
    pt::ClearViolations();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeRaiseIrql(HIGH_LEVEL, &old);
    KeClearEvent(&event);
    KeLowerIrql(old);
    auto later = pt::ViolationRecords(next, &next);
    EXPECT_EQ(next, 4u);
    ASSERT_THAT(later, SizeIs(1));
    EXPECT_EQ(later[0].kind, "irql");
    EXPECT_THAT(pt::ViolationRecords(0), SizeIs(1)) << "records cleared are not returned again";
    pt::ClearViolations();
    EXPECT_THAT(pt::UnexpectedAssertions(), SizeIs(1));
    pt::ExpectAssertion("local == 1");
    EXPECT_THAT(pt::UnexpectedAssertions(), IsEmpty());
}

TEST_F(Verifier, UndeclaredAssertionsAreUnexpected) {
    int n = 1;
    ASSERT(n == 2);
    ASSERT(n == 3);
    ASSERT(n == 2);
    pt::ExpectAssertion("n == 2");
    EXPECT_THAT(
        pt::UnexpectedAssertions(),
        ElementsAre(::testing::MatchesRegex("assertion failed: n == 3, file ke_verifier_test.cpp, line [0-9]+")));
    pt::ExpectAssertion("n == 3");
    EXPECT_THAT(pt::UnexpectedAssertions(), IsEmpty());
    pt::Reset();
    ASSERT(n == 2);
    EXPECT_THAT(pt::UnexpectedAssertions(), SizeIs(1)) << "a reset forgets the declarations";
    pt::Reset();
}

// Points fire on the thread that reaches them, with the lock they are about, never inside a hook.
TEST_F(Verifier, SpinLockPointsRunTheHookWhereTheyStand) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::vector<std::string> seen;
    auto note = [&](const char* point) {
        pt::SetPointHook(point, [&, point](const void* object) {
            EXPECT_EQ(object, &lock);
            seen.push_back(std::string(point) + "@" + std::to_string(KeGetCurrentIrql()));
            // A lock taken inside a hook does not fire the points again.
            if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
                KSPIN_LOCK other;
                KeInitializeSpinLock(&other);
                KIRQL irql = KeAcquireSpinLockRaiseToDpc(&other);
                KeReleaseSpinLock(&other, irql);
            }
        });
    };
    for (const char* p : {"spin_lock.acquire", "spin_lock.acquired", "spin_lock.released"}) note(p);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    KeReleaseSpinLock(&lock, irql);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&lock, &handle);
    KeReleaseInStackQueuedSpinLock(&handle);
    pt::ClearPointHook("spin_lock.acquired");
    irql = KeAcquireSpinLockRaiseToDpc(&lock);
    KeReleaseSpinLock(&lock, irql);
    pt::ClearPointHooks();
    irql = KeAcquireSpinLockRaiseToDpc(&lock);
    KeReleaseSpinLock(&lock, irql);
    EXPECT_THAT(seen, ElementsAre("spin_lock.acquire@0", "spin_lock.acquired@2", "spin_lock.released@0",
                                  "spin_lock.acquire@0", "spin_lock.acquired@2", "spin_lock.released@0",
                                  "spin_lock.acquire@0", "spin_lock.released@0"));
}

}  // namespace
