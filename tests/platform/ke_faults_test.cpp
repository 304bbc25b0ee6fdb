// The list of fault points stays in step with the calls that check them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "platform/testing.h"

namespace pt = platform::testing;

// Collects the literal names passed to fault_hit in the files directly inside MIRLTS_PLATFORM_SRC
// and checks that the testing interface knows each one; a second test probes single names.
TEST(FaultPoints, EveryCheckedNameIsKnown) {
    std::set<std::string> names;
    const std::regex call("fault_hit\\(\"([A-Za-z0-9_]+)\"");
    for (const auto& entry : std::filesystem::directory_iterator(MIRLTS_PLATFORM_SRC)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        for (auto it = std::sregex_iterator(s.begin(), s.end(), call); it != std::sregex_iterator(); ++it)
            names.insert((*it)[1]);
    }
    // With a wrong directory or a pattern that matches nothing, the loop below would pass without
    // checking a name, so more than 20 distinct names are required first.
    ASSERT_GT(names.size(), 20u);
    for (const auto& n : names) EXPECT_TRUE(pt::IsFaultPoint(n)) << n;
}

TEST(FaultPoints, TaggedAllocationsAndTypos) {
    EXPECT_TRUE(pt::IsFaultPoint("ExAllocatePoolWithTag:mirl"));
    EXPECT_FALSE(pt::IsFaultPoint("ExAllocatePoolWithTag:"));
    EXPECT_FALSE(pt::IsFaultPoint("FwpmFilterAdd"));
    EXPECT_FALSE(pt::IsFaultPoint(""));
}
