// The wire log's ring: numbering, what a reader sees once old entries are gone, and limits.
#include "backend/wire_ring.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using mirlts::net::WirePacket;
using mirlts::net::WireRing;

// Each length is 100 plus the number the entry is about to get, so a reader can tell whether an
// entry and its number belong together. Reading next() and logging are two steps, so only one
// thread may log at a time.
void log_n(WireRing& ring, int n) {
    for (int i = 0; i < n; ++i) {
        WirePacket p;
        p.length = static_cast<uint32_t>(100 + ring.next());
        ring.log(p);
    }
}

TEST(WireRing, SlicesAcrossTheRingsEdge) {
    struct Case {
        const char* what;
        int logged;
        uint64_t since;
        size_t limit;
        std::vector<uint64_t> seqs;
        // dropped counts the entries between since and the oldest one kept. With 6 logged in a
        // ring of 4 the oldest is 2, so since 1 gives dropped 1, and a limit of 2 gives entries 2
        // and 3 with next 4.
        uint64_t next, dropped;
    };
    const Case cases[] = {
        {"empty log", 0, 0, 10, {}, 0, 0},
        {"everything, nothing lost", 3, 0, 10, {0, 1, 2}, 3, 0},
        {"from the middle", 3, 1, 10, {1, 2}, 3, 0},
        {"a limit leaves the rest for the next read", 4, 0, 2, {0, 1}, 2, 0},
        {"a zero limit stays put", 4, 1, 0, {}, 1, 0},
        {"at the end", 3, 3, 10, {}, 3, 0},
        {"past the end gives the end", 3, 9, 10, {}, 3, 0},
        {"older than the ring starts at the oldest kept", 6, 0, 10, {2, 3, 4, 5}, 6, 2},
        {"older than the ring, limited", 6, 1, 2, {2, 3}, 4, 1},
        {"everything lost from an old mark", 6, 2, 10, {2, 3, 4, 5}, 6, 0},
        {"a huge since does not wrap", 6, UINT64_MAX, SIZE_MAX, {}, 6, 0},
        {"a limited read that crosses the storage's end", 6, 3, 2, {3, 4}, 5, 0},
        {"written over more than once", 11, 0, 10, {7, 8, 9, 10}, 11, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WireRing ring(4);
        log_n(ring, c.logged);
        auto slice = ring.slice(c.since, c.limit);
        std::vector<uint64_t> seqs;
        for (const auto& p : slice.packets) {
            seqs.push_back(p.seq);
            EXPECT_EQ(p.length, 100 + p.seq);  // the entry logged under that number
        }
        EXPECT_EQ(seqs, c.seqs);
        EXPECT_EQ(slice.next, c.next);
        EXPECT_EQ(slice.dropped, c.dropped);
    }
}

TEST(WireRingConcurrency, ReadsWhileAnotherThreadLogsSeeEachEntryOnceInOrder) {
    WireRing ring(64);
    constexpr uint64_t kEntries = 20000;
    std::thread writer([&] { log_n(ring, static_cast<int>(kEntries)); });
    uint64_t next = 0, seen = 0, lost = 0;
    // An empty slice leaves next where it was, so the loop keeps asking until the writer has
    // logged the last entry.
    while (next < kEntries) {
        auto slice = ring.slice(next, 16);
        lost += slice.dropped;
        // After a loss the slice starts that many numbers later, so the first entry expected is
        // next plus dropped.
        uint64_t expected = next + slice.dropped;
        for (const auto& p : slice.packets) {
            ASSERT_EQ(p.seq, expected++);
            ASSERT_EQ(p.length, 100 + p.seq);
            ++seen;
        }
        next = slice.next;
    }
    writer.join();
    // Every number was either read or reported as lost, and none was counted twice.
    EXPECT_EQ(seen + lost, kEntries);
}

}  // namespace
