// The controller's part of the shaping cycle, the same in both demos: the throttle (1 s window,
// 500 kB budget, step 1/5) and one batch of filters for the scene's three programs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "controller/controller.h"

namespace mirlts::demo {

// Throttle settings in the platform's 100-ns units and bytes.
inline constexpr uint64_t kDemoWindow = 10000000;  // 1 s
inline constexpr uint64_t kDemoBudget = 500000;    // inbound bytes per window
inline constexpr uint32_t kDemoStep = 5;
inline constexpr int64_t kDemoStartInterval = 640000;  // 64 ms

struct ShapingSetup {
    std::vector<std::string> failures;  // empty when the throttle and the shaping filters are in place
    bool statis_ok = true;              // both statistics filters were added
};

// The throttle both demos set: 1 s window, 500 kB budget, step 1/5, starting at 64 ms.
TX_THROTTLE_CFG demo_throttle();

// Sets the throttle and adds the batch (the foreground's inbound traffic to the high queue and its
// ACKs tagged, the backup to the low queue, the call tagged 6, statistics for both big flows),
// printing each step stamped `now_s`. The pids name the statistics filters' processes.
ShapingSetup set_up_shaping(ctl::Controller& c, uint64_t viewer_pid, uint64_t backup_pid, double now_s, FILE* out);

}  // namespace mirlts::demo
