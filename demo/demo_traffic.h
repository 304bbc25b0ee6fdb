// The shaping demo's scene played on the real clock, over and over, into a simulated host that a
// controller steers from outside: viewer.exe downloads (150 kB/s, then 1200 kB/s from 5 s to 15 s
// of each 30 s cycle, then its flow ends and the next cycle opens a new one), backup.exe keeps
// up to 64 packets of an upload outstanding, voice.exe holds a UDP call. It speaks the host's own
// protocol, like any client, so it needs nothing but a way to send a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace mirlts::demo {

class DemoTraffic {
public:
    using Json = nlohmann::ordered_json;
    using Request = std::function<Json(const Json&)>;

    explicit DemoTraffic(Request request);

    // Plays what has come due since the last call; returns the milliseconds until it is due again.
    int tick();
    // The first request that failed, if any (the player goes on without it).
    const std::string& error() const { return error_; }

    static constexpr uint64_t kViewerPid = 1200, kBackupPid = 1300, kVoicePid = 1400;

private:
    using Clock = std::chrono::steady_clock;

    Json call(Json req);
    uint64_t open(const char* proto, uint16_t local_port, const char* remote, uint64_t pid);
    void step(double cycle_s, double dt);

    Request request_;
    std::string error_;
    bool started_ = false;
    Clock::time_point t0_, last_;
    uint64_t cycle_ = 0;
    uint64_t viewer_ = 0, backup_ = 0, voice_ = 0;  // flow numbers; 0 while closed
    double credit_ = 0;                             // download bytes due but not yet received
    uint32_t unacked_ = 0;
    double voice_due_ = 0;
    uint64_t backup_in_flight_ = 0, wire_next_ = 0;
    // The upload's retransmission timer: packets held by a load that ended never leave, so the
    // upload counts what is outstanding as lost once nothing has left for this long.
    double now_ = 0, last_left_ = 0, retransmit_after_ = 0;
};

}  // namespace mirlts::demo
