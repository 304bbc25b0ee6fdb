// The throttle as the driver reports it in its debugger log: each window's judgement (the two lines
// it writes when a window ends) and the settings it applied (the two lines of a throttle request).
// The throttle record itself cannot be read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirlts::ctl {

struct Judgement {
    uint64_t lowq_bytes = 0, highq_bytes = 0;  // inbound bytes of the window, by queue
    uint64_t budget = 0;                       // the window's budget
    uint64_t window_ms = 0;                    // how long the window ran
    bool over = false;                         // judged over the budget: the low-queue interval grew
    int64_t interval_us = 0;                   // the low-queue interval after the judgement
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

// What the driver logged of the last throttle request it applied, and the interval it reached.
struct ThrottleApplied {
    uint64_t window_ms = 0, budget = 0, step = 0;  // the judgement's settings
    uint64_t sample_ms = 0, max = 0, min = 0;      // stored, not used by the judgement; a sample of 0 means 3 s
    std::optional<int64_t> interval_us;            // the interval after the last window judged since
};

class Transport;
// The debugger lines since the driver was last loaded; nullopt where the transport cannot read the log.
std::optional<std::vector<std::string>> lines_since_load(Transport& transport);
// The last throttle request in `lines`; nullopt when none was applied.
std::optional<ThrottleApplied> last_throttle_applied(const std::vector<std::string>& lines);

}  // namespace mirlts::ctl
