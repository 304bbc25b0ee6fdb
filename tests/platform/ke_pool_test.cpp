// Pool accounting, the free checks and fault injection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/io.h"
#include "platform/testing.h"

namespace pt = platform::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

#if defined(__SANITIZE_ADDRESS__)
#define POOL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POOL_TEST_ASAN 1
#endif
#endif

// Under AddressSanitizer the quarantine is poisoned for the sanitizer too, which stops a stale write
// itself before the pool's own check could see it.
#ifdef POOL_TEST_ASAN
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer reports the write to quarantined pool itself"
#else
#define SKIP_UNDER_ASAN() (void)0
#endif

constexpr ULONG kMirl = POOL_TAG("mirl");
constexpr ULONG kDdcd = POOL_TAG("Ddcd");

TEST(KePool, TagsAreWrittenAsThePlatformDoes) {
    const unsigned char* bytes = (const unsigned char*)&kMirl;
    EXPECT_EQ(std::string(bytes, bytes + 4), "mirl");
    EXPECT_EQ(kMirl, 0x6C72696Du);  // the multi-character constant 'lrim'
    EXPECT_EQ(pt::TagName(kMirl), "mirl");
}

TEST(KePool, AccountsPerTag) {
    void* a = ExAllocatePoolWithTag(NonPagedPool, 100, kMirl);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 28, kMirl);
    void* c = ExAllocatePoolWithTag(NonPagedPoolNx, 7, kDdcd);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(((unsigned char*)a)[0], 0xA5);  // not zeroed
    EXPECT_EQ(pt::PoolOutstanding("mirl").count, 2u);
    EXPECT_EQ(pt::PoolOutstanding("mirl").bytes, 128u);
    EXPECT_EQ(pt::PoolOutstanding("Ddcd").bytes, 7u);
    ExFreePoolWithTag(a, kMirl);
    ExFreePoolWithTag(c, kDdcd);
    EXPECT_EQ(pt::PoolOutstanding("mirl").bytes, 28u);
    EXPECT_THAT(pt::PoolByTag(), SizeIs(1));
    ExFreePool(b);
    EXPECT_THAT(pt::PoolByTag(), IsEmpty());
    EXPECT_THAT(pt::Violations(), IsEmpty());
}

TEST(KePool, ABlockBiggerThanThePoolHasIsRefused) {
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)1 << 32, kMirl), nullptr);
    EXPECT_THAT(pt::PoolByTag(), IsEmpty());
    EXPECT_THAT(pt::Violations(), IsEmpty());
}

TEST(KePool, BadFreesAreReported) {
    void* a = ExAllocatePoolWithTag(NonPagedPool, 16, kMirl);
    ExFreePoolWithTag(a, kDdcd);  // wrong tag: reported, still freed
    EXPECT_THAT(pt::PoolByTag(), IsEmpty());
    ExFreePoolWithTag(a, kMirl);  // second free
    int local;
    ExFreePoolWithTag(&local, kMirl);  // never from the pool
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 1, kMirl);
    KeLowerIrql(old);
    ExFreePoolWithTag(b, kMirl);
    auto v = pt::Violations();
    ASSERT_THAT(v, SizeIs(4));
    EXPECT_THAT(v[0], HasSubstr("allocated with tag 'mirl' freed with tag 'Ddcd'"));
    EXPECT_THAT(v[1], HasSubstr("freed twice"));
    EXPECT_THAT(v[2], HasSubstr("is not a pool block"));
    EXPECT_THAT(v[3], HasSubstr("ExAllocatePoolWithTag called at IRQL 15"));
    pt::ClearViolations();
}

// Enough blocks that the pool's own bookkeeping grows several times over: what it knows of every
// block survives the growth.
TEST(KePool, FreeChecksHoldForManyBlocks) {
    std::vector<void*> blocks;
    for (int i = 0; i < 5000; ++i) blocks.push_back(ExAllocatePoolWithTag(NonPagedPool, 24 + i % 200, kMirl));
    EXPECT_EQ(pt::PoolOutstanding("mirl").count, 5000u);
    // Freed in the opposite order, some with the wrong tag.
    for (size_t i = blocks.size(); i-- > 0;) ExFreePoolWithTag(blocks[i], i % 50 == 1 ? kDdcd : kMirl);
    EXPECT_THAT(pt::PoolByTag(), IsEmpty());
    EXPECT_THAT(pt::Violations(), SizeIs(100));
    pt::ClearViolations();

    std::vector<void*> again;  // later blocks may land on freed addresses: those are live again
    for (int i = 0; i < 100; ++i) again.push_back(ExAllocatePoolWithTag(NonPagedPool, 24, kMirl));
    for (void* p : again) ExFreePool(p);
    ExFreePool(blocks[0]);
    ExFreePool(blocks[4999]);
    int local;
    ExFreePool(&local);
    auto v = pt::Violations();
    ASSERT_THAT(v, SizeIs(3));
    EXPECT_THAT(v[0], HasSubstr("freed twice"));
    EXPECT_THAT(v[1], HasSubstr("freed twice"));
    EXPECT_THAT(v[2], HasSubstr("is not a pool block"));
    pt::ClearViolations();
}

// A freed block's address is not handed out again at once, so a stale pointer's second free is caught
// even with allocations in between, and never frees the block that took the address next.
TEST(KePool, AStaleFreeAfterLaterAllocationsIsADoubleFree) {
    for (int round = 0; round < 100; ++round) {
        void* stale = ExAllocatePoolWithTag(NonPagedPool, 64, kMirl);
        ExFreePoolWithTag(stale, kMirl);
        std::vector<void*> later;
        for (int i = 0; i < 8; ++i) later.push_back(ExAllocatePoolWithTag(NonPagedPool, 64, kMirl));
        for (void* p : later) ASSERT_NE(p, stale);
        ExFreePoolWithTag(stale, kMirl);
        EXPECT_EQ(pt::PoolOutstanding("mirl").count, 8u);
        for (void* p : later) ExFreePoolWithTag(p, kMirl);
    }
    auto v = pt::Violations();
    ASSERT_THAT(v, SizeIs(100));
    for (const auto& text : v) EXPECT_THAT(text, HasSubstr("freed twice"));
    pt::ClearViolations();
    pt::Reset();
}

// Freed memory is poisoned; a write through a stale pointer shows when the driver unloads.
TEST(KePool, AWriteAfterFreeIsReportedAtUnload) {
    SKIP_UNDER_ASAN();
    pt::Reset();
    ASSERT_EQ(pt::LoadDriver([](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS { return STATUS_SUCCESS; }),
              STATUS_SUCCESS);
    auto* block = (unsigned char*)ExAllocatePoolWithTag(NonPagedPool, 32, kDdcd);
    ExFreePoolWithTag(block, kDdcd);
    block[5] = 0;
    pt::UnloadReport report = pt::UnloadDriver();
    EXPECT_THAT(
        report.problems,
        ::testing::ElementsAre(::testing::MatchesRegex(
            "pool block 0x[0-9a-f]+ \\(tag 'Ddcd', 32 byte\\(s\\)\\) written after it was freed, at offset 5")));
    EXPECT_THAT(pt::ViolationRecords(), ::testing::Contains(::testing::Field(&pt::ViolationRecord::kind, "unload")));
    pt::ClearViolations();
    pt::Reset();
}

// Blocks leave the quarantine oldest first; one written over is reported then.
TEST(KePool, AWriteAfterFreeIsReportedWhenTheBlockLeavesTheQuarantine) {
    SKIP_UNDER_ASAN();
    auto* stale = (unsigned char*)ExAllocatePoolWithTag(NonPagedPool, 16, kMirl);
    ExFreePoolWithTag(stale, kMirl);
    stale[15] = 1;
    for (int i = 0; i < 20000; ++i) ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 16, kMirl), kMirl);
    auto v = pt::Violations();
    ASSERT_THAT(v, SizeIs(1));
    EXPECT_THAT(v[0], HasSubstr("(tag 'mirl', 16 byte(s)) written after it was freed, at offset 15"));
    pt::ClearViolations();
    pt::Reset();
}

// The quarantine's size can be set; a block pushed out by a later free is checked then.
TEST(KePool, AQuarantineOfOneBlockChecksItAtTheNextFree) {
    SKIP_UNDER_ASAN();
    pt::SetPoolQuarantine(1, 1 << 20);
    auto* a = (unsigned char*)ExAllocatePoolWithTag(NonPagedPool, 8, kMirl);
    auto* b = (unsigned char*)ExAllocatePoolWithTag(NonPagedPool, 8, kMirl);
    ExFreePoolWithTag(a, kMirl);
    a[0] = 1;
    EXPECT_THAT(pt::Violations(), IsEmpty());
    ExFreePoolWithTag(b, kMirl);  // a leaves the quarantine
    EXPECT_THAT(pt::Violations(), ElementsAre(HasSubstr("written after it was freed, at offset 0")));
    pt::ClearViolations();
    pt::Reset();
}

TEST(KePool, FaultsFailTheNthCallForACount) {
    pt::ArmFault("ExAllocatePoolWithTag", 1, 2);
    std::vector<bool> got;
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kMirl);
        got.push_back(p != nullptr);
        if (p) blocks.push_back(p);
    }
    EXPECT_EQ(got, (std::vector<bool>{true, false, false, true}));
    EXPECT_EQ(pt::FaultHits("ExAllocatePoolWithTag"), 2u);

    // A fault for one tag only; other tags allocate normally.
    pt::ArmFault("ExAllocatePoolWithTag:Ddcd", 0, -1);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kDdcd), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kDdcd), nullptr);
    void* m = ExAllocatePoolWithTag(NonPagedPool, 8, kMirl);
    EXPECT_NE(m, nullptr);
    blocks.push_back(m);
    pt::ClearFaults();
    void* d = ExAllocatePoolWithTag(NonPagedPool, 8, kDdcd);
    EXPECT_NE(d, nullptr);
    blocks.push_back(d);
    EXPECT_EQ(pt::FaultHits("ExAllocatePoolWithTag"), 0u);
    for (void* p : blocks) ExFreePool(p);
}

TEST(KePool, StatusFaultsAndResetFreeEverything) {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\X");
    RtlInitUnicodeString(&link, u"\\??\\X");
    pt::ArmFault("IoCreateSymbolicLink", 0, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_OBJECT_NAME_COLLISION);
    ExAllocatePoolWithTag(NonPagedPool, 8, kMirl);
    pt::Reset();
    EXPECT_THAT(pt::PoolByTag(), IsEmpty());
    EXPECT_THAT(pt::SymbolicLinks(), IsEmpty());
    EXPECT_EQ(pt::FaultHits("IoCreateSymbolicLink"), 0u);
    EXPECT_THAT(pt::Violations(), IsEmpty());
}
