// A stand-in for the agent's state: counters that grow with "traffic" in real time, windows judged
// every half second, flows added and ended by the test.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "live/snapshot.h"

namespace mirlts::live::testing {

inline uint64_t unix_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

class FakeAgent {
public:
    static constexpr uint64_t kWindowMs = 500, kBudget = 125'000;  // per window: 250 kB/s
    // Texts as a rules file can hold them: quotes and backslashes reach the label values.
    static constexpr const char* kViewer = R"(app exe=C:\Apps\viewer.exe name="viewer" rx)";
    static constexpr const char* kBackup = R"(app name=back\up lowq)";

    FakeAgent() {
        s_.host = "connected";
        s_.rules = 4;
        s_.interval_us = 10'000;
        s_.apps.push_back({3, kViewer, 0, 0, 0});
        s_.apps.push_back({5, kBackup, 0, std::nullopt, std::nullopt});
        last_ms_ = window_start_ms_ = unix_ms();
    }

    // Inbound bytes per second by queue; the viewer's flows get the high queue's, both ways.
    void set_traffic(uint64_t high, uint64_t low) {
        std::lock_guard lock(m_);
        advance();
        high_rate_ = high;
        low_rate_ = low;
    }

    void add_flow(Flow f) {
        std::lock_guard lock(m_);
        advance();
        if (f.started_unix_ms == 0) f.started_unix_ms = unix_ms();
        for (uint32_t line : f.lines) {
            for (auto& a : s_.apps) a.flows += a.line == line;
        }
        s_.filters += f.lines.size();
        s_.flow_starts++;
        s_.flows.push_back(std::move(f));
    }

    // Ends the flow with this remote; returns whether there was one.
    bool end_flow(const std::string& remote) {
        std::lock_guard lock(m_);
        advance();
        for (auto it = s_.flows.begin(); it != s_.flows.end(); ++it) {
            if (it->remote != remote) continue;
            for (uint32_t line : it->lines) {
                for (auto& a : s_.apps) a.flows -= a.line == line;
            }
            s_.filters -= it->lines.size();
            s_.flow_ends++;
            s_.flows.erase(it);
            return true;
        }
        return false;
    }

    Snapshot snapshot() {
        std::lock_guard lock(m_);
        advance();
        s_.taken_unix_ms = unix_ms();
        return s_;
    }

    static Flow flow(std::string remote, uint64_t pid, std::string name, std::vector<uint32_t> lines) {
        Flow f;
        f.protocol = "tcp";
        f.local = "192.168.1.10:" + std::to_string(40000 + pid % 20000);
        f.remote = std::move(remote);
        f.pid = pid;
        f.name = std::move(name);
        f.lines = std::move(lines);
        return f;
    }

private:
    // Bytes accrue at the set rates; each window that closed since the last call gets its share.
    void advance() {
        const uint64_t now = unix_ms();
        while (last_ms_ < now) {
            const uint64_t step_end = std::min(now, window_start_ms_ + kWindowMs);
            const uint64_t ms = step_end - last_ms_;
            const uint64_t hb = high_rate_ * ms / 1000, lb = low_rate_ * ms / 1000;
            last_ms_ = step_end;
            s_.high.bytes += hb;
            s_.high.frames += (hb + 1499) / 1500;
            s_.low.bytes += lb;
            s_.low.frames += (lb + 1499) / 1500;
            win_high_ += hb;
            win_low_ += lb;
            if (s_.apps[0].flows > 0) {
                *s_.apps[0].rx_bytes += hb;
                *s_.apps[0].tx_bytes += hb / 20;
            }
            if (step_end == window_start_ms_ + kWindowMs) close_window();
        }
    }

    void close_window() {
        window_start_ms_ += kWindowMs;
        Window w;
        w.end_unix_ms = window_start_ms_;
        w.highq_bytes = win_high_;
        w.lowq_bytes = win_low_;
        w.budget = kBudget;
        w.window_ms = kWindowMs;
        w.over = win_high_ + win_low_ > w.budget;
        s_.interval_us = w.over ? std::min<int64_t>(s_.interval_us * 5 / 4, 200'000)
                                : std::max<int64_t>(s_.interval_us * 4 / 5, 1'000);
        w.interval_us = s_.interval_us;
        (w.over ? s_.windows_over : s_.windows_under)++;
        s_.last_over = w.over;
        s_.recent_windows.push_back(w);
        if (s_.recent_windows.size() > 360) s_.recent_windows.erase(s_.recent_windows.begin());
        win_high_ = win_low_ = 0;
    }

    std::mutex m_;
    Snapshot s_;
    uint64_t last_ms_ = 0, window_start_ms_ = 0;
    uint64_t high_rate_ = 0, low_rate_ = 0, win_high_ = 0, win_low_ = 0;
};

}  // namespace mirlts::live::testing
