// The driver's judgement of each throttle window, read back from the two lines it writes to the
// debugger when a window ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirlts::ctl {

struct Judgement {
    uint64_t lowq_bytes = 0, highq_bytes = 0;  // inbound bytes of the window, by queue
    uint64_t budget = 0;  // the window's budget
    uint64_t window_ms = 0;  // how long the window ran
    bool over = false;  // judged over the budget: the low-queue interval grew
    int64_t interval_us = 0;  // the low-queue interval after the judgement
};

class JudgementReader {
public:
    // The windows whose two lines are complete in `lines` (a window may span two calls).
    std::vector<Judgement> feed(const std::vector<std::string>& lines);

private:
    std::optional<Judgement> pending_;
};

}  // namespace mirlts::ctl
