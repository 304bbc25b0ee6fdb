// Window judgements read back from the driver's debugger lines, one load at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/throttle_log.h"

namespace {

using mirlts::ctl::JudgementReader;

const std::string kLoaded = "MirlTS6_drv: Load inspect, status[0x00000000].";
const std::string kUnloaded = "MirlTS6_drv: inspect unloaded";
const std::string kWindow = "lowq_curr 10, highq_curr 900, max 500, toff 1000ms";
const std::string kOver = "Decrease lowq tx interval to 64000us";
const std::string kUnder = "Increase lowq tx interval to 26214us";

TEST(JudgementReader, AJudgementBelongsToTheLoadThatMadeIt) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        size_t judgements;
        bool load_changed;
    } cases[] = {
        {"one window", {kLoaded, kWindow, kOver}, 1, true},
        {"windows of a finished load", {kLoaded, kWindow, kOver, kWindow, kUnder, kUnloaded}, 0, true},
        {"only the new load's", {kWindow, kOver, kUnloaded, kLoaded, kWindow, kUnder}, 1, true},
        {"a window cut by the unload", {kWindow, kUnloaded, kLoaded, kUnder}, 0, true},
        {"no boundary", {kWindow, kOver, kWindow, kUnder}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JudgementReader reader;
        auto got = reader.feed(c.lines);
        EXPECT_EQ(got.size(), c.judgements);
        EXPECT_EQ(reader.load_changed(), c.load_changed);
        EXPECT_EQ(reader.last() != nullptr, c.judgements > 0);
    }
}

// The window's first line in one read, the reload in the next: nothing joins across it.
TEST(JudgementReader, AReloadBetweenReadsEndsTheWindowUnderWay) {
    JudgementReader reader;
    EXPECT_TRUE(reader.feed({kWindow}).empty());
    EXPECT_TRUE(reader.feed({kUnloaded, kLoaded}).empty());
    EXPECT_TRUE(reader.load_changed());
    EXPECT_EQ(reader.last(), nullptr);
    EXPECT_TRUE(reader.feed({kOver}).empty());
    EXPECT_FALSE(reader.load_changed());
    auto got = reader.feed({kWindow, kOver});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].over);
    EXPECT_EQ(got[0].interval_us, 64000);
    EXPECT_EQ(got[0].highq_bytes, 900u);
    ASSERT_NE(reader.last(), nullptr);
    EXPECT_EQ(reader.last()->interval_us, 64000);
}

}  // namespace
