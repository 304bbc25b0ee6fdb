#include "driver/tx_lowq_filter.h"
#include "driver_fixture.h"

namespace mirlts_test {
namespace {

constexpr UINT64 kStart = 1000000000ull;

class Throttle : public DriverFixture {
protected:
    // A configured controller whose window opened at kStart.
    void Configure(INT64 interval, ULONG step, UINT64 window, UINT64 budget) {
        SHAPING_STATE& s = Tervane_flt.shaping;
        s.lowq_tx_interval = interval;
        s.step = step;
        s.threshold_sample = window;
        s.threshold_max = budget;
        s.window_start = kStart;
        s.throttle_direction = 1;
        s.highq_curr = 0;
        s.lowq_curr = 0;
    }
};

// With step 5 a shorter interval loses a fifth, 640000 - 128000 = 512000, and a longer one grows
// by 5/4 to 800000. The result is then clamped to 20..10000000: 20 would become 16 and stays 20,
// 10000000 would become 12500000 and stays put, and a configured 5 ends at 20 in either direction.
// Ten windows' time raises the budget to 10000 bytes, so 9000 is under and 10001 is over.
TEST_F(Throttle, WindowEnds) {
    struct Case {
        const char* name;
        INT64 interval;
        ULONG step;
        UINT64 lowq, highq, elapsed;
        INT64 expect;
        INT32 direction;
    };
    // Window 1 s, budget 1000 bytes per window.
    const Case cases[] = {
        {"exactly one window, idle: shorter", 640000, 5, 0, 0, 10000000, 512000, 1},
        {"at the budget counts as under", 640000, 5, 400, 600, 10000000, 512000, 1},
        {"one byte over: longer", 640000, 5, 401, 600, 10000000, 800000, -1},
        {"25 shortened to 20", 25, 5, 0, 0, 10000000, 20, 1},
        {"20 shortened, clamped to 20", 20, 5, 0, 0, 10000000, 20, 1},
        {"upper bound lengthened, clamped", 10000000, 5, 0, 2000, 10000000, 10000000, -1},
        {"configured 5, under: to 20", 5, 5, 0, 0, 10000000, 20, 1},
        {"configured 5, over: to 20", 5, 5, 0, 2000, 10000000, 20, -1},
        {"step 2 halves", 640000, 2, 0, 0, 10000000, 320000, 1},
        {"step 2 doubles", 640000, 2, 0, 1001, 10000000, 1280000, -1},
        // A window that ran ten times its length is allowed ten budgets.
        {"long window judged pro rata", 640000, 5, 5000, 4000, 100000000, 512000, 1},
        {"long window over its pro rata budget", 640000, 5, 5000, 5001, 100000000, 800000, -1},
        {"interval above the bound is clamped when shortened", 20000000, 5, 0, 0, 10000000, 10000000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.interval, c.step, 10000000, 1000);
        Tervane_flt.shaping.lowq_curr = c.lowq;
        Tervane_flt.shaping.highq_curr = c.highq;
        size_t mark = Mark();
        throttle_check_window(kStart + c.elapsed);
        EXPECT_EQ(Tervane_flt.shaping.lowq_tx_interval, c.expect);
        EXPECT_EQ(Tervane_flt.shaping.throttle_direction, c.direction);
        EXPECT_EQ(Tervane_flt.shaping.window_start, kStart + c.elapsed);
        EXPECT_EQ(Tervane_flt.shaping.lowq_curr, 0u);
        EXPECT_EQ(Tervane_flt.shaping.highq_curr, 0u);
        // The judging line prints the budget of a single window even when the window ran longer.
        // "Increase" speaks of the sending rate, so it goes with direction 1 and a shorter
        // interval. Both lines appear even if clamping left the interval unchanged. Dividing by
        // 10000 gives milliseconds, by 10 microseconds.
        char judge[160], adjust[80];
        snprintf(judge, sizeof(judge),
                 "lowq_curr %llu, highq_curr %llu, max 1000, toff %llums,0 hq flts 0 lq flts 0 statis flts",
                 (unsigned long long)c.lowq, (unsigned long long)c.highq, (unsigned long long)(c.elapsed / 10000));
        snprintf(adjust, sizeof(adjust), "%s lowq tx interval to %lldus", c.direction == 1 ? "Increase" : "Decrease",
                 (long long)(c.expect / 10));
        EXPECT_THAT(LinesSince(mark), ::testing::ElementsAre(judge, adjust));
    }
}

TEST_F(Throttle, ShorteningThenLengtheningRestoresTheInterval) {
    Configure(640000, 5, 10000000, 1000);
    throttle_check_window(kStart + 10000000);
    EXPECT_EQ(Tervane_flt.shaping.lowq_tx_interval, 512000);
    // The first window end cleared the meters, so the second window needs its own traffic: 5000
    // bytes against 1000 lengthens 512000 by 5/4, back to exactly 640000.
    Tervane_flt.shaping.highq_curr = 5000;
    throttle_check_window(kStart + 20000000);
    EXPECT_EQ(Tervane_flt.shaping.lowq_tx_interval, 640000);
}

// The metered 99999 bytes are far over budget, so an unchanged interval shows that the window was
// not judged. For the earlier time, the unsigned difference -5 would wrap to a huge length and
// look like a finished window.
TEST_F(Throttle, OpenWindowChangesNothing) {
    const struct {
        const char* name;
        UINT64 now;
        UINT64 window_start;
    } cases[] = {
        {"one tick before the end", kStart + 9999999, kStart},
        // Timed before the packet that opened the window, metered after it: no wrapped-around
        // length closes the window; it starts at the earlier time instead.
        {"timed before the window start", kStart - 5, kStart - 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(640000, 5, 10000000, 1000);
        Tervane_flt.shaping.highq_curr = 99999;
        size_t mark = Mark();
        throttle_check_window(c.now);
        EXPECT_EQ(Tervane_flt.shaping.lowq_tx_interval, 640000);
        EXPECT_EQ(Tervane_flt.shaping.throttle_direction, 1);
        EXPECT_EQ(Tervane_flt.shaping.window_start, c.window_start);
        EXPECT_EQ(Tervane_flt.shaping.highq_curr, 99999u);
        EXPECT_TRUE(LinesSince(mark).empty());
    }
}

TEST_F(Throttle, ReportsFilterCounts) {
    Configure(640000, 5, 10000000, 1000);
    Tervane_flt.rx_filters_in_use_cnt = 3;
    Tervane_flt.tx_filters_in_use_cnt = 7;
    Tervane_flt.statis_entries_in_use_cnt = 2;
    Tervane_flt.shaping.lowq_curr = 1;
    Tervane_flt.shaping.highq_curr = 2;
    size_t mark = Mark();
    throttle_check_window(kStart + 12345678);
    EXPECT_EQ(LinesSince(mark).at(0),
              "lowq_curr 1, highq_curr 2, max 1000, toff 1234ms,3 hq flts 4 lq flts 2 statis flts");
    Tervane_flt.rx_filters_in_use_cnt = 0;
    Tervane_flt.tx_filters_in_use_cnt = 0;
    Tervane_flt.statis_entries_in_use_cnt = 0;
}

// Before the first throttle configuration there is neither a window length nor a step: the
// controller leaves everything alone, and the window that has run since load is judged as one
// (pro rata) once a configuration arrives.
TEST_F(Throttle, IdleUntilConfigured) {
    Configure(640000, 0, 0, 0);
    Tervane_flt.shaping.lowq_curr = 5000;
    size_t mark = Mark();
    // The second call comes later still, to show that waiting longer does not end an unconfigured
    // window: its start and its 5000 bytes remain.
    throttle_check_window(kStart + 100000000);
    throttle_check_window(kStart + 200000000);
    EXPECT_TRUE(LinesSince(mark).empty());
    EXPECT_EQ(Tervane_flt.shaping.lowq_tx_interval, 640000);
    EXPECT_EQ(Tervane_flt.shaping.window_start, kStart);
    EXPECT_EQ(Tervane_flt.shaping.lowq_curr, 5000u);

    Tervane_flt.shaping.step = 5;
    Tervane_flt.shaping.threshold_sample = 10000000;
    Tervane_flt.shaping.threshold_max = 1000;
    throttle_check_window(kStart + 200000000);  // 20 windows' budget for 5000 bytes: under
    // Measured against a single window's 1000 bytes, the 5000 would be over and give 800000;
    // 512000 proves that the whole time since kStart was counted.
    EXPECT_EQ(Tervane_flt.shaping.lowq_tx_interval, 512000);
}

}  // namespace
}  // namespace mirlts_test
