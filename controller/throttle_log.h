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
    // Judgements belong to the load that made them: the windows after the last load or unload in
    // `lines`, and none that a load or unload interrupted.
    std::vector<Judgement> feed(const std::vector<std::string>& lines);
    // Whether the last feed met a load or unload of the driver, so that earlier judgements are over.
    bool load_changed() const { return load_changed_; }
    // The newest judgement of the load the lines have reached, or null: one of an earlier load
    // says nothing about this one.
    const Judgement* last() const { return has_last_ ? &last_ : nullptr; }

private:
    std::optional<Judgement> pending_;
    bool load_changed_ = false;
    bool has_last_ = false;
    Judgement last_;
};

}  // namespace mirlts::ctl
