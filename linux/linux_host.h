// The real host's packet path: the kernel queue's packets through the engine's transport layers,
// verdicts back to the kernel, packets the driver absorbs held in the kernel queue until the driver
// re-sends a clone of them (the packet then leaves, with the clone's priority) or lets go of them
// (the packet is dropped). Every examined packet is logged in a bounded wire ring.
//
// One at a time: it becomes the engine's stack (injected sends and completions come here).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "linux/connections.h"
#include "linux/fast_path.h"
#include "linux/packet_decoder.h"

namespace mirlts::linuxhost {

namespace net = mirlts::net;

struct LinuxHostOptions {
    uint16_t queue = 0;
    uint32_t queue_maxlen = 8192;
    std::vector<std::string> interfaces;  // empty: every interface but loopback
    size_t wire_capacity = net::kWireLogEntries;
    // The host's log (one line, without its end). Called from the packet thread.
    std::function<void(const std::string&)> log;
    // Connections no filter can touch pass the queue by (off: every packet is queued).
    bool fast_path = true;
    uint32_t ct_mark_mask = kDefaultCtMarkMask;
    std::vector<platform::fwp::DormantCallout> dormant;  // the driver's gates
};

struct HostCounters {
    uint64_t examined = 0;  // TCP/UDP packets classified
    uint64_t accepted = 0;
    uint64_t dropped = 0;
    uint64_t held = 0;  // absorbed so far
    uint64_t held_now = 0;
    std::array<uint64_t, kDecodeOutcomes> unexamined{};  // accepted undecoded, by outcome (Ok: other hooks)
    uint64_t overflowed = 0;  // packets the kernel let pass because we could not take them
    FastPath::Counters fast_path{};
};

class LinuxHost {
public:
    // Start-up in order: remove a previous run's rules; connections->start(); bind the queue;
    // install the rules; the packet thread runs. The clock must be the real one. Null with
    // `error` naming the step and the reason, everything undone, when a step fails.
    static std::unique_ptr<LinuxHost> start(const LinuxHostOptions& options, std::unique_ptr<Connections> connections,
                                            std::string& error);
    ~LinuxHost();  // stop()
    LinuxHost(const LinuxHost&) = delete;
    LinuxHost& operator=(const LinuxHost&) = delete;

    // Ends the packet thread, gives every packet still held its verdict (accept: nobody decided
    // against it), removes the rules and unbinds the queue. Unload the driver first: what its
    // unload lets go of is dropped as it goes. Empty on success, else what could not be removed.
    std::string stop();

    net::WireSlice wire(uint64_t since, size_t limit) const;
    std::vector<ConnectionInfo> flows() const;
    HostCounters counters() const;
    const std::string& rule_method() const;
    // CPU time the packet thread has used so far, in nanoseconds (0 once stopped).
    uint64_t packet_thread_cpu_ns() const;

    struct State;

private:
    LinuxHost() = default;
    std::shared_ptr<State> state_;
};

}  // namespace mirlts::linuxhost
