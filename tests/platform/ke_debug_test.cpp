// Debugger output formats, line capture and assertions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ke.h"
#include "platform/testing.h"

namespace pt = platform::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Prints through DbgPrint and compares the text the platform captured with the text expected.
// Printed ends the output with a newline and reads back the lines logged since its starting count,
// so it returns the text only when exactly one line came out; two lines would give "<2 lines>".
// The log and the unfinished line are shared state, so text left without a newline would run into
// the next print. A failed assertion is read back both as a record and as a line in that log.
std::string Printed(const std::function<void()>& print) {
    size_t before = pt::DebugLineCount();
    print();
    DbgPrint("\n");
    auto lines = pt::DebugLines(before);
    return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
}

TEST(KeDebug, FormatsAsThePlatformDoes) {
    struct Case {
        const char* name;
        std::function<void()> print;
        const char* expect;
    };
    int local;
    (void)local;
    // The short length modifiers cut their argument: %hhu keeps the low 8 bits of 0x1ff, giving
    // 255, and %hd keeps the low 16 bits of 0x18000, which is 0x8000 or -32768 when signed.
    const Case cases[] = {
        {"%d %u", [] { DbgPrint("%d %u", -5, 4000000000u); }, "-5 4000000000"},
        {"%x %X", [] { DbgPrint("%x %X", 0xC0000001u, 0xabcu); }, "c0000001 ABC"},
        {"%08x %08X", [] { DbgPrint("[%08x] [%08X]", 0x102u, 0xC000009Au); }, "[00000102] [C000009A]"},
        {"%p", [] { DbgPrint("%p", (void*)0x12ab); }, "00000000000012AB"},
        {"%p null", [] { DbgPrint("0x%p.", (void*)nullptr); }, "0x0000000000000000."},
        {"%s %c", [] { DbgPrint("%s|%c|%s", "abc", 'z', (const char*)nullptr); }, "abc|z|(null)"},
        {"%I64d %I64u", [] { DbgPrint("%I64d %I64u", (LONGLONG)-4294967296LL, (ULONGLONG)18446744073709551615ULL); },
         "-4294967296 18446744073709551615"},
        {"%lld %llu", [] { DbgPrint("%lld %llu", (long long)-1, (unsigned long long)1ULL << 40); }, "-1 1099511627776"},
        {"%ld is 32 bits", [] { DbgPrint("%ld %lu %lx", (LONG)-7, (ULONG)7, (ULONG)0xffu); }, "-7 7 ff"},
        {"%%", [] { DbgPrint("100%% %d", 1); }, "100% 1"},
        {"widths", [] { DbgPrint("[%5d][%-5d][%05d][%3s][%-3s|][%.2s]", 42, 42, -42, "a", "b", "xyz"); },
         "[   42][42   ][-0042][  a][b  |][xy]"},
        {"star width", [] { DbgPrint("[%*d]", 4, 7); }, "[   7]"},
        {"wide", [] { DbgPrint("%ws", u"W\u00e9"); }, "W\xc3\xa9"},
        {"unicode string",
         [] {
             UNICODE_STRING u;
             RtlInitUnicodeString(&u, u"\\Device\\MirlTS");
             DbgPrint("%wZ", &u);
         },
         "\\Device\\MirlTS"},
        {"%hhu %hd", [] { DbgPrint("%hhu %hd", 0x1ff, 0x18000); }, "255 -32768"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Printed(c.print), c.expect);
    }
}

TEST(KeDebug, LinesAreSplitAndThePartialLineWaits) {
    DbgPrint("MirlTS6_drv: ");
    DbgPrint("Load inspect, status[0x%08x].", 0);
    EXPECT_THAT(pt::DebugLines(), IsEmpty());
    EXPECT_EQ(pt::DebugPartialLine(), "MirlTS6_drv: Load inspect, status[0x00000000].");
    std::vector<std::string> sunk;
    // The sink captures a local vector by reference, so it is removed again before the test ends.
    pt::SetDebugSink([&](const std::string& l) { sunk.push_back(l); });
    DbgPrint("\n");
    DbgPrint("a\n\nb\n");
    pt::SetDebugSink(nullptr);
    // The first newline completes the waiting text, and the two adjacent newlines after "a" give
    // the empty line, so four lines come from two calls.
    EXPECT_THAT(pt::DebugLines(), ElementsAre("MirlTS6_drv: Load inspect, status[0x00000000].", "a", "", "b"));
    EXPECT_THAT(pt::DebugLines(2), ElementsAre("", "b"));
    EXPECT_EQ(sunk.size(), 4u);
    EXPECT_EQ(pt::DebugPartialLine(), "");
}

TEST(KeDebug, AssertReportsAndContinues) {
    int x = 1;
    bool held = ASSERT(x == 2);
    EXPECT_FALSE(held);
    EXPECT_TRUE(ASSERT(x == 1));
    auto a = pt::Assertions();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].expr, "x == 2");
    EXPECT_EQ(a[0].file, "ke_debug_test.cpp");
    // The 7 is the distance from this line to the failing ASSERT, so adding or removing a line
    // between them means changing it.
    EXPECT_EQ(a[0].line, (unsigned)(__LINE__ - 7));
    EXPECT_THAT(pt::DebugLines(),
                ElementsAre("Assertion failed: x == 2, file ke_debug_test.cpp, line " + std::to_string(a[0].line)));
}

// Only the newest lines are kept, but indices keep counting, so a reader's mark still means the
// same line after the ring wrapped and a reader that fell behind learns how much it missed.
TEST(KeDebug, TheLogIsARingWhoseIndicesSurviveItsWrap) {
    pt::SetDebugLogCapacity(4);
    for (int i = 0; i < 10; ++i) DbgPrint("line %d\n", i);
    EXPECT_EQ(pt::DebugLineCount(), 10u);
    EXPECT_THAT(pt::DebugLines(), ElementsAre("line 6", "line 7", "line 8", "line 9"));
    struct Case {
        uint64_t since;
        size_t limit;
        std::vector<std::string> lines;
        uint64_t next, dropped;
    } cases[] = {
        {0, 100, {"line 6", "line 7", "line 8", "line 9"}, 10, 6},
        {5, 2, {"line 6", "line 7"}, 8, 1},
        {8, 100, {"line 8", "line 9"}, 10, 0},
        {7, 1, {"line 7"}, 8, 0},
        {10, 100, {}, 10, 0},
        {99, 100, {}, 10, 0},
        {6, 0, {}, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("since " + std::to_string(c.since) + " limit " + std::to_string(c.limit));
        pt::DebugSlice s = pt::DebugLinesFrom(c.since, c.limit);
        EXPECT_EQ(s.lines, c.lines);
        EXPECT_EQ(s.next, c.next);
        EXPECT_EQ(s.dropped, c.dropped);
    }
    // A reader following `next` sees every line once while it keeps up.
    uint64_t mark = pt::DebugLineCount();
    std::vector<std::string> seen;
    for (int i = 10; i < 30; ++i) {
        DbgPrint("line %d\n", i);
        if (i % 3 == 0) {
            pt::DebugSlice s = pt::DebugLinesFrom(mark);
            EXPECT_EQ(s.dropped, 0u);
            seen.insert(seen.end(), s.lines.begin(), s.lines.end());
            mark = s.next;
        }
    }
    pt::DebugSlice rest = pt::DebugLinesFrom(mark);
    seen.insert(seen.end(), rest.lines.begin(), rest.lines.end());
    ASSERT_EQ(seen.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[(size_t)i], "line " + std::to_string(i + 10));
    // Resized after its wrap, the ring keeps the newest lines in order, and a slot taken over by a
    // longer or shorter line holds exactly that line.
    pt::SetDebugLogCapacity(3);
    EXPECT_THAT(pt::DebugLines(27), ElementsAre("line 27", "line 28", "line 29"));
    pt::SetDebugLogCapacity(5);
    std::string wide(300, 'w');
    for (const char* text : {wide.c_str(), "s", "line 32"}) DbgPrint("%s\n", text);
    EXPECT_THAT(pt::DebugLines(0), ElementsAre("line 28", "line 29", wide, "s", "line 32"));
    EXPECT_EQ(pt::DebugLinesFrom(0).dropped, 28u);
}

TEST(KeDebug, TheDefaultRingHoldsItsNewestLinesOnly) {
    for (size_t i = 0; i < pt::kDebugLogLines + 100; ++i) DbgPrint("%u\n", (unsigned)i);
    pt::DebugSlice s = pt::DebugLinesFrom(0, SIZE_MAX);
    EXPECT_EQ(s.lines.size(), pt::kDebugLogLines);
    EXPECT_EQ(s.dropped, 100u);
    EXPECT_EQ(s.lines.front(), "100");
    EXPECT_EQ(s.lines.back(), std::to_string(pt::kDebugLogLines + 99));
}
