/*
 * Parses the driver's debugger lines back into throttle data, matching each by its exact wording.
 * JudgementReader pairs the two lines of a window and keeps its state between calls, so lines must
 * be fed in log order and without gaps. lines_since_load cuts the log down to the current load,
 * and last_throttle_applied scans such a list for the newest applied settings. Lines that match no
 * pattern are skipped.
 */
#include "controller/throttle_log.h"

#include <cstdio>
#include <cstring>

#include "controller/transport.h"

namespace mirlts::ctl {

namespace {

// The driver's last line of a load, and of an unload.
bool load_boundary(const std::string& line) {
    // The length test comes first: on a shorter line the subtraction would wrap and compare would
    // throw.
    static const std::string kUnloaded = "inspect unloaded";
    return line.find("Load inspect, status[") != std::string::npos ||
           (line.size() >= kUnloaded.size() &&
            line.compare(line.size() - kUnloaded.size(), kUnloaded.size(), kUnloaded) == 0);
}

}  // namespace

std::vector<Judgement> JudgementReader::feed(const std::vector<std::string>& lines) {
    std::vector<Judgement> out;
    load_changed_ = false;
    for (const auto& line : lines) {
        if (load_boundary(line)) {
            out.clear();
            // Drops a half-read window too, so its second line cannot be joined to counts from
            // before the boundary.
            pending_.reset();
            load_changed_ = true;
            has_last_ = false;
            continue;
        }
        unsigned long long lq, hq, mx;
        unsigned toff;
        char dir[16];
        long long us;
        if (std::sscanf(line.c_str(), "lowq_curr %llu, highq_curr %llu, max %llu, toff %ums", &lq, &hq, &mx, &toff) ==
            4) {
            // Waits for the interval line, possibly until the next feed; another counts line
            // before that replaces it.
            pending_ = Judgement{lq, hq, mx, toff, false, 0};
        } else if (pending_ && std::sscanf(line.c_str(), "%15s lowq tx interval to %lldus", dir, &us) == 2) {
            // "Decrease lowq tx interval to 500us" gives over = true and interval_us = 500; any
            // other first word gives over = false.
            pending_->over = std::strcmp(dir, "Decrease") == 0;
            pending_->interval_us = us;
            out.push_back(*pending_);
            last_ = *pending_;
            has_last_ = true;
            pending_.reset();
        }
    }
    return out;
}

namespace {

// The driver writes this once per load, before any request can reach it.
bool load_line(const std::string& line) { return line.rfind("pass_thru_off_100ns ", 0) == 0; }

}  // namespace

std::optional<std::vector<std::string>> lines_since_load(Transport& transport) {
    // A start past any real line is meant to fetch only the end index.
    auto end = transport.debug_lines(UINT64_MAX);
    if (!end) return std::nullopt;
    // The newest lines first, going further back only while the load is not among them.
    for (uint64_t back = 4096;; back *= 8) {
        // With next = 10000 the first pass starts at 5904 and the second, 32768 back, at 0.
        uint64_t since = end->next > back ? end->next - back : 0;
        auto log = transport.debug_lines(since);
        if (!log) return std::nullopt;
        for (size_t i = log->lines.size(); i-- > 0;)
            if (load_line(log->lines[i]))
                return std::vector<std::string>(log->lines.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                log->lines.end());
        // The whole available log was searched without finding a load line, so all of it is
        // returned.
        if (since == 0) return log->lines;
    }
}

std::optional<ThrottleApplied> last_throttle_applied(const std::vector<std::string>& lines) {
    std::optional<ThrottleApplied> t;
    std::optional<ThrottleApplied> stored;  // the "Set min" line comes first
    for (const auto& line : lines) {
        unsigned long long a, b, c;
        long long us;
        char dir[16];
        if (std::sscanf(line.c_str(), "Set min %llu, max %llu, sample %llums", &a, &b, &c) == 3) {
            stored = ThrottleApplied{};
            stored->min = a;
            stored->max = b;
            stored->sample_ms = c;
        } else if (std::sscanf(line.c_str(), "Threshold shaping set sample %llums, step %llu, max %llu", &a, &b, &c) ==
                   3) {
            // Without a preceding "Set min" line, min, max and sample_ms stay 0. The fresh record
            // also clears the interval reached under older settings.
            t = stored.value_or(ThrottleApplied{});
            t->window_ms = a;
            t->step = b;
            t->budget = c;
            stored.reset();
        } else if (t && std::sscanf(line.c_str(), "%15s lowq tx interval to %lldus", dir, &us) == 2) {
            // Each later window overwrites this, leaving the newest; intervals logged before the
            // first request are ignored.
            t->interval_us = us;
        }
    }
    return t;
}

}  // namespace mirlts::ctl
