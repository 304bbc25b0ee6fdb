// What the agent knows at one moment, as its metrics and its dashboard show it. The agent fills one
// under its own lock and hands out copies, so the HTTP threads never touch the agent's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirlts::live {

struct QueueCounters {
    uint64_t frames = 0;
    uint64_t bytes = 0;
};

// One throttle window as the driver judged it.
struct Window {
    uint64_t end_unix_ms = 0;                  // when the agent read the judgement
    uint64_t highq_bytes = 0, lowq_bytes = 0;  // inbound bytes of the window, by queue
    uint64_t budget = 0;
    uint64_t window_ms = 0;
    bool over = false;
    int64_t interval_us = 0;  // the low-queue interval after the judgement
};

struct AppLine {
    uint32_t line = 0;                           // line number in the rules file
    std::string text;                            // the line as written, comments and continuations removed
    uint64_t flows = 0;                          // open flows the line holds filters for
    std::optional<uint64_t> rx_bytes, tx_bytes;  // set only where a statis line counts the application
};

struct Flow {
    std::string protocol;       // "tcp", "udp" or the IP protocol number
    std::string local, remote;  // "a.b.c.d:port" or "[v6]:port"
    uint64_t pid = 0;
    std::string name;             // the owner's short name, empty when unknown
    std::vector<uint32_t> lines;  // application lines holding filters for this flow
    uint64_t started_unix_ms = 0;
};

struct Snapshot {
    uint64_t taken_unix_ms = 0;
    std::string host;                              // "connected" or "reconnecting"
    QueueCounters high, low;                       // the driver's frame counters
    int64_t interval_us = 0;                       // the low-queue interval now
    std::optional<bool> last_over;                 // the last window's judgement; empty before the first
    uint64_t windows_over = 0, windows_under = 0;  // judgements since the agent started
    std::vector<Window> recent_windows;            // newest last, the last few minutes
    uint64_t flow_starts = 0, flow_ends = 0;       // flow events since the agent started
    uint64_t filters = 0;                          // driver filters the agent holds now
    uint64_t rules = 0;                            // rule lines in force
    std::vector<AppLine> apps;
    std::vector<Flow> flows;
};

}  // namespace mirlts::live
