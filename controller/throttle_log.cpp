#include "controller/throttle_log.h"

#include <cstdio>
#include <cstring>

namespace mirlts::ctl {

namespace {

// The driver's last line of a load, and of an unload.
bool load_boundary(const std::string& line) {
    static const std::string kUnloaded = "inspect unloaded";
    return line.find("Load inspect, status[") != std::string::npos ||
           (line.size() >= kUnloaded.size() && line.compare(line.size() - kUnloaded.size(), kUnloaded.size(), kUnloaded) == 0);
}

}  // namespace

std::vector<Judgement> JudgementReader::feed(const std::vector<std::string>& lines) {
    std::vector<Judgement> out;
    load_changed_ = false;
    for (const auto& line : lines) {
        if (load_boundary(line)) {
            out.clear();
            pending_.reset();
            load_changed_ = true;
            has_last_ = false;
            continue;
        }
        unsigned long long lq, hq, mx;
        unsigned toff;
        char dir[16];
        long long us;
        if (std::sscanf(line.c_str(), "lowq_curr %llu, highq_curr %llu, max %llu, toff %ums", &lq, &hq, &mx, &toff) == 4) {
            pending_ = Judgement{lq, hq, mx, toff, false, 0};
        } else if (pending_ && std::sscanf(line.c_str(), "%15s lowq tx interval to %lldus", dir, &us) == 2) {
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

}  // namespace mirlts::ctl
