// The stand-in's address-keyed table against a std::map model: inserts, erases (which move later
// entries back) and growth, with keys dense enough that probe runs collide.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "address_table.h"

namespace {

TEST(AddressTable, AgreesWithAMapThroughInsertsErasesAndGrowth) {
    platform::AddressTable<int> table;
    std::map<uintptr_t, int> model;
    std::mt19937 rng(7);
    // 16-byte steps over a small range: keys as a heap hands them out, many sharing probe runs.
    auto key = [&] { return (uintptr_t)0x10000 + (rng() % 6000) * 16; };
    for (int round = 0; round < 20000; ++round) {
        uintptr_t k = key();
        if (rng() % 3 == 0) {
            EXPECT_EQ(table.erase((const void*)k), model.erase(k) == 1);
        } else {
            table.insert((const void*)k) = round;
            model[k] = round;
        }
        if (round % 1000 == 0) {
            ASSERT_EQ(table.size(), model.size());
            for (uintptr_t probe = 0x10000; probe < 0x10000 + 6000 * 16; probe += 16) {
                auto it = model.find(probe);
                int* got = table.find((const void*)probe);
                ASSERT_EQ(got != nullptr, it != model.end()) << std::hex << probe;
                if (got) {
                    EXPECT_EQ(*got, it->second);
                }
            }
        }
    }
    size_t seen = 0;
    table.for_each([&](const void* k, int& v) {
        ++seen;
        EXPECT_EQ(model.at((uintptr_t)k), v);
    });
    EXPECT_EQ(seen, model.size());
    table.clear();
    EXPECT_EQ(table.find((const void*)0x10000), nullptr);
    EXPECT_FALSE(table.erase((const void*)0x10000));
}

TEST(AddressTable, AnEntryMadeByInsertStartsValueInitialized) {
    platform::AddressTable<int> table;
    int a = 0;
    table.insert(&a) = 5;
    EXPECT_EQ(table.insert(&a), 5);  // there already: kept
    EXPECT_TRUE(table.erase(&a));
    EXPECT_EQ(table.insert(&a), 0);
}

}  // namespace
