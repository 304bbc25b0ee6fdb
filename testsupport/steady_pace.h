// A throttle configuration that paces the low queue at one interval and keeps it there: its
// metering window is longer than any test or benchmark, so the throttle never moves the pace.
#pragma once

#include <chrono>

#include "abi/control.h"

namespace linux_test {

inline TX_THROTTLE_CFG steady_pace(std::chrono::microseconds interval) {
    TX_THROTTLE_CFG cfg{};
    cfg.lowq_tx_interval = interval.count() * 10;
    cfg.threshold_sample = 3600ull * 10000000ull;
    cfg.threshold_max = ~0ull >> 1;
    cfg.step = 5;
    return cfg;
}

}  // namespace linux_test
