#include "demo/demo_traffic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace mirlts::demo {

namespace {

constexpr double kCycle = 30, kBurstStart = 5, kBurstEnd = 15;
constexpr double kCalmRate = 150000, kBurstRate = 1200000;  // download bytes per second
constexpr uint32_t kTcpPayload = 1448, kVoicePayload = 160;
constexpr uint64_t kBackupInFlight = 64;
constexpr int kTickMs = 10;
// Longer than the longest gap the low queue's pacing leaves between two packets (1 s), doubled on
// each loss up to the last, as a sender backs off.
constexpr double kRetransmitFirst = 2.5, kRetransmitLast = 20;

}  // namespace

DemoTraffic::DemoTraffic(Request request) : request_(std::move(request)) {}

// An exception from the request becomes a reply with ok set to false, so callers handle a single
// kind of failure. A reply without ok counts as failed too.
DemoTraffic::Json DemoTraffic::call(Json req) {
    Json reply;
    try {
        reply = request_(req);
    } catch (const std::exception& e) {
        reply = {{"ok", false}, {"error", e.what()}};
    }
    // error_ also serves as the flag: once it is set, later failures are not printed.
    if (!reply.value("ok", false) && error_.empty()) {
        error_ = req.value("op", std::string("?")) + ": " + reply.value("error", std::string("failed"));
        std::fprintf(stderr, "mirlts-host: demo traffic: %s (further failures are not reported)\n", error_.c_str());
    }
    return reply;
}

// Gives 0 when the reply has no flow number, which the rest of the class reads as closed.
uint64_t DemoTraffic::open(const char* proto, uint16_t local_port, const char* remote, uint64_t pid) {
    Json reply = call({{"op", "flow_open"},
                       {"proto", proto},
                       {"direction", "out"},
                       {"local", "192.168.1.10:" + std::to_string(local_port)},
                       {"remote", remote},
                       {"pid", pid}});
    return reply.value("flow", uint64_t{0});
}

int DemoTraffic::tick() {
    auto now = Clock::now();
    if (!started_) {
        started_ = true;
        t0_ = last_ = now;
        call({{"op", "process_add"},
              {"pid", kViewerPid},
              {"image", "\\Device\\HarddiskVolume2\\Programs\\viewer.exe"},
              {"short", "viewer.exe"}});
        call({{"op", "process_add"},
              {"pid", kBackupPid},
              {"image", "\\Device\\HarddiskVolume2\\Programs\\backup.exe"},
              {"short", "backup.exe"}});
        call({{"op", "process_add"},
              {"pid", kVoicePid},
              {"image", "\\Device\\HarddiskVolume2\\Programs\\voice.exe"},
              {"short", "voice.exe"}});
        backup_ = open("tcp", 50200, "198.51.100.7:22", kBackupPid);
        voice_ = open("udp", 50300, "198.51.100.20:3478", kVoicePid);
        wire_next_ = call({{"op", "wire"}, {"since", 0}, {"limit", 1}}).value("next", uint64_t{0});
    }
    // A host that was busy (or a machine that slept) does not get a burst of catching up.
    double dt = std::min(std::chrono::duration<double>(now - last_).count(), 0.2);
    last_ = now;
    double t = std::chrono::duration<double>(now - t0_).count();
    now_ = t;
    auto cycle = static_cast<uint64_t>(t / kCycle);
    double in_cycle = t - double(cycle) * kCycle;
    if (cycle != cycle_) {
        cycle_ = cycle;
        if (viewer_) call({{"op", "flow_close"}, {"flow", viewer_}});
        viewer_ = 0;
    }
    step(in_cycle, dt);
    auto next = t0_ + std::chrono::milliseconds(static_cast<int64_t>(std::floor(t * 1000 / kTickMs) + 1) * kTickMs);
    return static_cast<int>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count()));
}

void DemoTraffic::step(double t, double dt) {
    // The download: open while the cycle is before its end, at the rate of its phase.
    if (t < kBurstEnd && !viewer_) {
        viewer_ = open("tcp", 50100, "203.0.113.5:443", kViewerPid);
        credit_ = 0;
        unacked_ = 0;
    } else if (t >= kBurstEnd && viewer_) {
        call({{"op", "flow_close"}, {"flow", viewer_}});
        viewer_ = 0;
    }
    if (viewer_) {
        credit_ += (t < kBurstStart ? kCalmRate : kBurstRate) * dt;
        auto n = static_cast<uint32_t>(credit_ / (kTcpPayload + 20));
        credit_ -= n * double(kTcpPayload + 20);
        // Two segments in, one bare ACK out.
        while (n) {
            uint32_t part = std::min(n, 2 - unacked_);
            call({{"op", "recv"}, {"flow", viewer_}, {"payload", kTcpPayload}, {"count", part}});
            n -= part;
            unacked_ += part;
            if (unacked_ == 2) {
                call({{"op", "send"}, {"flow", viewer_}, {"payload", 0}});
                unacked_ = 0;
            }
        }
    }
    // The call: a frame each way every 20 ms.
    voice_due_ += dt;
    for (; voice_ && voice_due_ >= 0.020; voice_due_ -= 0.020) {
        call({{"op", "recv"}, {"flow", voice_}, {"payload", kVoicePayload}});
        call({{"op", "send"}, {"flow", voice_}, {"payload", kVoicePayload}});
    }
    // The upload refills what has left the host, so a low queue holding it stays full but bounded.
    if (backup_) {
        uint64_t left = 0;
        for (;;) {
            Json w = call({{"op", "wire"}, {"since", wire_next_}});
            const Json& packets = w.contains("packets") ? w["packets"] : Json::array();
            for (const auto& p : packets)
                if (p.value("flow", uint64_t{0}) == backup_ && p.value("dir", std::string()) == "out") ++left;
            wire_next_ = w.value("next", wire_next_);
            if (packets.size() < 65536) break;
        }
        if (retransmit_after_ == 0) retransmit_after_ = kRetransmitFirst;
        if (left || !backup_in_flight_) {
            last_left_ = now_;
            if (left) retransmit_after_ = kRetransmitFirst;
        } else if (now_ - last_left_ > retransmit_after_) {
            // Given up on; one of them still leaving later must not count twice.
            backup_in_flight_ = 0;
            last_left_ = now_;
            retransmit_after_ = std::min(retransmit_after_ * 2, kRetransmitLast);
        }
        backup_in_flight_ -= std::min(left, backup_in_flight_);
        if (backup_in_flight_ < kBackupInFlight) {
            uint64_t n = std::min<uint64_t>(kBackupInFlight - backup_in_flight_, 16);
            call({{"op", "send"}, {"flow", backup_}, {"payload", kTcpPayload}, {"count", n}});
            backup_in_flight_ += n;
        }
    }
}

}  // namespace mirlts::demo
