// The far end's capture: libpcap on an interface of the calling process's namespace, written to
// a capture file until SIGTERM or SIGINT, headers only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "demo/traffic.h"

namespace mirlts::demo {

// Runs in a child of its own (it takes over SIGTERM and SIGINT). Sets `s.capture_ready` once the
// capture is live and counts frames in `s.captured`. Returns 0, or 1 with the reason on stderr.
int capture_to_file(const std::string& ifname, const std::string& path, TrafficState& s);

// One IPv4 frame of a capture, as far as the demo looks at it.
struct CapturedFrame {
    double time = 0;            // seconds since the epoch
    int priority = -1;          // the 802.1Q user priority, -1 without a tag
    uint32_t src = 0, dst = 0;  // IPv4 addresses in host order
    uint8_t protocol = 0;
    uint16_t sport = 0, dport = 0;
    uint32_t length = 0;  // the frame's length on the wire
};

// The IPv4 frames of a capture file; other frames are skipped. Throws std::runtime_error when the
// file cannot be read.
std::vector<CapturedFrame> read_capture(const std::string& path);

}  // namespace mirlts::demo
