// The real host's packet path: the kernel queue's packets through the engine's transport layers,
// verdicts back to the kernel, packets the driver absorbs held in the kernel (moved to a hold queue
// of their own, so that they never take the examined queue's room) until the driver re-sends a
// clone of them (the packet then leaves, with the clone's priority) or lets go of them (the packet
// leaves unshaped). Every examined packet is reported to the wire log.
//
// One at a time: it becomes the engine's stack (injected sends and completions come here).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "linux/connections.h"
#include "linux/fast_path.h"
#include "linux/packet_decoder.h"

namespace mirlts::linuxhost {

namespace net = mirlts::net;

using net::kMaxQueues;

struct LinuxHostOptions {
    uint16_t queue = 0;
    // Examined queues from `queue` on, each read by a thread of its own; a connection stays in one.
    uint16_t queues = 1;
    uint32_t queue_maxlen = 8192;
    // Where held packets wait: nullopt is the queue after the last examined one (before `queue`
    // when that is 65535).
    std::optional<uint16_t> hold_queue;
    uint32_t hold_maxlen = 8192;                // 0: held packets stay in the examined queue
    std::vector<std::string> interfaces;        // empty: every interface but loopback
    std::string lock_dir = "/run/mirlts-host";  // the instance lock's directory
    // The rules are checked this often; when found missing they are put back, or, without
    // `restore_rules`, `rules_gone` is called (the host's own stop). 0: not checked.
    std::chrono::milliseconds rules_check_interval{1000};
    bool restore_rules = true;
    std::function<void()> rules_gone;
    bool iptables_only = false;  // rules through iptables-nft even where nft's queue statement works
    // Where every examined packet is reported, from whichever thread decides it; null: nowhere.
    net::WireSink* wire = nullptr;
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
    uint64_t overflowed = 0;  // packets the kernel let pass because the reader's socket was full
    // Packets the rules queued that passed unexamined for any reason (a full queue, a full socket),
    // estimated once a second from the rules' counters; at least `overflowed`.
    uint64_t passed_unexamined = 0;
    FastPath::Counters fast_path{};
    uint64_t held_aside = 0;          // of held_now, those in the hold queue (or on their way there)
    uint64_t queue_full_samples = 0;  // samples (20 a second) that found the examined queue at its length
    uint64_t queue_waiting = 0;       // the kernel's count of the examined queue's packets at the last sample
    uint64_t kernel_dropped = 0;      // the kernel's own drops of the examined queue (none with fail-open)
    uint64_t rules_gone = 0;          // times the rules were found missing
    uint64_t strays = 0;              // packets in the hold queue that were not held by us (passed on)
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

    // The first half of stop(), for before the driver's unload: the queue rules go (new packets
    // pass unexamined, the chains' hooks stay), then every packet already queued is decided (held
    // ones stay held). Empty on success, else what went wrong.
    std::string quiesce();
    // quiesce() if not done yet, ends the packet thread, gives every packet still held its verdict
    // (accept: nobody decided against it), removes the chains and unbinds the queues. What the
    // driver's unload lets go of leaves unshaped as it goes. Empty on success, else what could not
    // be removed.
    std::string stop();

    std::vector<net::FlowInfo> flows() const;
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
