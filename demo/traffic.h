// The real-socket demo's programs. Each runs in a child process of its own inside one of the two
// namespaces (see Topology::spawn) and reports what it moved through counters in memory shared
// with the demo. The download's rate and end are steered by the demo through the same memory.
#pragma once

#include <atomic>
#include <cstdint>

namespace mirlts::demo {

struct TrafficState {
    // Steering, written by the demo.
    std::atomic<uint32_t> download_rate{0};    // bytes per second the server sends
    std::atomic<uint32_t> download_finish{0};  // the server closes the download once set
    // Counters, written by the programs.
    std::atomic<uint64_t> download_sent{0};                // by the far end's server
    std::atomic<uint64_t> download_received{0};            // by the shaped host's viewer
    std::atomic<uint64_t> upload_sent{0};                  // accepted by the shaped host's socket
    std::atomic<uint64_t> upload_received{0};              // by the far end's sink: what really left
    std::atomic<uint64_t> call_sent{0}, call_received{0};  // datagrams of the shaped host's call
    std::atomic<uint32_t> listening{0};                    // servers bound and listening
    std::atomic<uint32_t> connected{0};                    // shaped-side programs connected
    std::atomic<uint32_t> capture_ready{0};
    std::atomic<uint64_t> captured{0};  // frames the capture wrote
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the counters are shared between processes");

// Anonymous shared memory that children forked after it see; unmapped at destruction.
class SharedTraffic {
public:
    SharedTraffic();
    ~SharedTraffic();
    SharedTraffic(const SharedTraffic&) = delete;
    SharedTraffic& operator=(const SharedTraffic&) = delete;
    TrafficState& operator*() const { return *state_; }
    TrafficState* operator->() const { return state_; }

private:
    TrafficState* state_;
};

// Ports of the scene (the simulated demo's).
struct DemoPorts {
    static constexpr uint16_t kDownloadServer = 443, kViewer = 50100;
    static constexpr uint16_t kUploadSink = 22, kBackup = 50200;
    static constexpr uint16_t kCallPeer = 3478, kVoice = 50300;
};

// Far end. Each returns the program's exit status; SIGTERM ends them.
int download_server(TrafficState& s);  // sends at download_rate until download_finish, then closes
int upload_sink(TrafficState& s);      // reads and counts
int call_peer(TrafficState& s);        // echoes each datagram

// Shaped host.
int viewer(TrafficState& s);  // receives the download until the server closes it
int backup(TrafficState& s);  // uploads as fast as its socket takes it
int voice(TrafficState& s);   // a 160-byte datagram every 20 ms

}  // namespace mirlts::demo
