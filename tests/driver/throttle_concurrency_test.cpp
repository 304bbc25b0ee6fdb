#include <thread>

#include "driver/shaping_cfg.h"
#include "driver/tx_lowq_filter.h"
#include "driver_fixture.h"

namespace mirlts_test {
namespace {

class ThrottleConcurrency : public DriverFixture {};

// Settings applied while window ends are judged: both sides hold meter_lock, so every window end
// works on one whole record and leaves the interval inside its bounds.
TEST_F(ThrottleConcurrency, ApplyRacesWindowEnds) {
    LoadOk();
    const UINT64 start = Tervane_flt.shaping.window_start;
    TX_THROTTLE_CFG cfg = {};
    cfg.lowq_tx_interval = 640000;
    cfg.threshold_sample = 10;
    cfg.threshold_max = 1000;
    cfg.step = 5;
    throttle_cfg_apply(&cfg);

    constexpr int kPackets = 3000;
    std::thread gate([&] {
        for (int i = 1; i <= kPackets; ++i) {
            KLOCK_QUEUE_HANDLE lock;
            KeAcquireInStackQueuedSpinLock(&Tervane_flt.meter_lock, &lock);
            Tervane_flt.shaping.highq_curr += (i % 3 == 0) ? 100000 : 10;
            throttle_check_window(start + (UINT64)i * 10);
            KeReleaseInStackQueuedSpinLock(&lock);
        }
    });
    std::thread controller([&] {
        for (int i = 0; i < 500; ++i) {
            TX_THROTTLE_CFG c = cfg;
            c.step = 2 + (ULONG)(i % 7);
            c.lowq_tx_interval = (i % 2) ? 5 : 20000000;  // both outside the bounds as sent
            throttle_cfg_apply(&c);
        }
    });
    gate.join();
    controller.join();

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Tervane_flt.meter_lock, &lock);
    INT64 interval = Tervane_flt.shaping.lowq_tx_interval;
    ULONG step = Tervane_flt.shaping.step;
    KeReleaseInStackQueuedSpinLock(&lock);
    // The last apply may have come after the last window end: then its value stands as sent.
    EXPECT_TRUE((interval >= LOWQ_TX_INTERVAL_MIN && interval <= LOWQ_TX_INTERVAL_MAX) || interval == 5 ||
                interval == 20000000)
        << interval;
    EXPECT_GE(step, 2u);
    EXPECT_LE(step, 8u);
}

}  // namespace
}  // namespace mirlts_test
