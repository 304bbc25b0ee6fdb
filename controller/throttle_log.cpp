/*
 * Pairs two kinds of debugger lines into one record per throttle window: the first line fills a
 * pending record, the second completes and emits it.
 */
#include "controller/throttle_log.h"

#include <cstdio>
#include <cstring>

namespace mirlts::ctl {

std::vector<Judgement> JudgementReader::feed(const std::vector<std::string>& lines) {
    std::vector<Judgement> out;
    for (const auto& line : lines) {
        unsigned long long lq, hq, mx;
        unsigned toff;
        // One byte more than %15s can store, for the terminator.
        char dir[16];
        long long us;
        if (std::sscanf(line.c_str(), "lowq_curr %llu, highq_curr %llu, max %llu, toff %ums", &lq, &hq, &mx, &toff) == 4) {
            // A new first line replaces a record still waiting for its second.
            pending_ = Judgement{lq, hq, mx, toff, false, 0};
        } else if (pending_ && std::sscanf(line.c_str(), "%15s lowq tx interval to %lldus", dir, &us) == 2) {
            pending_->over = std::strcmp(dir, "Decrease") == 0;
            pending_->interval_us = us;
            out.push_back(*pending_);
            pending_.reset();
        }
    }
    return out;
}

}  // namespace mirlts::ctl
