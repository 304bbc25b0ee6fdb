// The id index beside the driver's lists: lookups agree with a plain map through inserts and
// removals that crowd probe runs, growth keeps every record, and a refused growth changes nothing.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <platform/testing.h>

#include "driver/id_index.h"
#include "driver/records.h"

namespace pt = platform::testing;

namespace {

class IdIndex : public ::testing::Test {
protected:
    void SetUp() override { pt::Reset(); }
    void TearDown() override {
        id_index_free(&index);
        EXPECT_EQ(pt::PoolOutstanding("Midx").count, 0u);
        EXPECT_TRUE(pt::Violations().empty());
    }

    void ExpectAgrees(const std::map<UINT64, int>& want) {
        EXPECT_EQ(index.count, want.size());
        for (const auto& [key, n] : want) EXPECT_EQ(id_index_find(&index, key), &records[n]) << key;
    }

    ID_INDEX index = {};
    int records[4096] = {};
};

TEST_F(IdIndex, AgreesWithAMapThroughChurnAndGrowth) {
    struct Case {
        const char* name;
        UINT32 sized_for;
        UINT64 stride;  // keys k * stride: small strides fill neighbouring slots
    };
    const Case cases[] = {{"dense keys", 512, 1}, {"spread keys", 512, 0x100000001ull}, {"grows", 16, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(id_index_init(&index, c.sized_for), STATUS_SUCCESS);
        std::map<UINT64, int> want;
        std::mt19937 rng(5);
        for (int step = 0; step < 20000; ++step) {
            UINT64 key = (rng() % 1500) * c.stride;  // key 0 included: a process id may be 0
            auto it = want.find(key);
            if (it == want.end()) {
                int n = (int)want.size() % 4096;
                ASSERT_TRUE(id_index_insert(&index, key, &records[n]));
                want[key] = n;
            } else if (rng() % 2) {
                id_index_remove(&index, key);
                want.erase(it);
                EXPECT_EQ(id_index_find(&index, key), nullptr);
            }
            if (step % 2000 == 0) ExpectAgrees(want);
        }
        ExpectAgrees(want);
        id_index_remove(&index, 0x7777777777ull);  // not indexed: nothing happens
        ExpectAgrees(want);
        id_index_clear(&index);
        EXPECT_EQ(id_index_find(&index, want.begin()->first), nullptr);
        EXPECT_EQ(index.count, 0u);
        id_index_free(&index);
    }
}

TEST_F(IdIndex, SizedForItsRecordsItNeverAllocatesAndARefusedGrowthChangesNothing) {
    ASSERT_EQ(id_index_init(&index, 100), STATUS_SUCCESS);
    size_t blocks = pt::PoolOutstanding("Midx").count;
    pt::ArmFault("ExAllocatePoolWithTag:Midx", 0, 1000, STATUS_INSUFFICIENT_RESOURCES);
    UINT64 key = 1;
    for (; key <= 100; ++key) ASSERT_TRUE(id_index_insert(&index, key, &records[key])) << key;
    // Beyond what it was sized for, growth needs the pool, which refuses now.
    while (id_index_insert(&index, key, &records[key % 4096])) ++key;
    UINT32 count = index.count;
    EXPECT_EQ(id_index_find(&index, key), nullptr);
    pt::ClearFaults();
    EXPECT_EQ(pt::PoolOutstanding("Midx").count, blocks);
    for (UINT64 k = 1; k < key; ++k) EXPECT_EQ(id_index_find(&index, k), &records[k % 4096]) << k;
    EXPECT_TRUE(id_index_insert(&index, key, &records[0]));
    EXPECT_EQ(index.count, count + 1);
}

}  // namespace
