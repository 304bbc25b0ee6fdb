// What a host offers the protocol server: processes, flows, packets, a wire log and a clock. Two
// implementations sit beside this room: the simulated network (sim/), which makes traffic up on
// request (its SimulatedTraffic), and a real host's network stack, which brings its own. Both feed
// the stand-in's engine through platform/host.h; neither reaches into the driver or the server.
//
// The server calls start() once before it serves the first request and stop() once at its end,
// after the driver has been unloaded. Everything else may be called between them, from one thread
// at a time. Every call finishes its classifies and flow-delete calls before it returns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/connection.h"
#include "backend/ip_protocol.h"

namespace mirlts::net {

inline constexpr uint16_t kMaxQueues = 64;  // examined queues one real host reads

// A value or the reason there is none.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    static Result failure(std::string message) {
        Result r;
        r.error_ = std::move(message);
        return r;
    }
    explicit operator bool() const { return value_.has_value(); }
    const T& value() const { return *value_; }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }
    const std::string& error() const { return error_; }

private:
    Result() = default;
    std::optional<T> value_;
    std::string error_;
};

struct Ok {};

inline constexpr uint32_t kUdpHeaderBytes = 8;
inline constexpr uint32_t kDefaultTcpHeaderBytes = 20;
inline constexpr uint32_t kCompartmentId = 1;

struct FlowOpenRequest {
    uint8_t protocol = kProtoTcp;
    Direction direction = Direction::Out;
    Endpoint local;
    Endpoint remote;
    uint64_t pid = 0;
};

struct FlowOpened {
    uint64_t flow = 0;         // the host's flow number
    uint64_t flow_handle = 0;  // the platform's flow handle
    bool established = true;   // false: the connect/accept classify blocked it and the flow is gone
};

struct SendRequest {
    uint64_t flow = 0;
    uint32_t payload = 0;
    uint32_t count = 1;
    std::optional<uint32_t> tcp_header;  // TCP only; default 20
    std::vector<uint8_t> control_data;   // transport control data; empty: none
};

struct SendResult {
    uint32_t permitted = 0;
    uint32_t blocked = 0;
    uint32_t absorbed = 0;
};

struct RecvRequest {
    uint64_t flow = 0;
    uint32_t payload = 0;
    uint32_t count = 1;
    uint8_t priority = 0;         // 802.1Q user priority on arrival
    std::vector<uint32_t> chain;  // NET_BUFFER_LIST data lengths of one classification; overrides payload
};

struct RecvResult {
    uint32_t permitted = 0;
    uint32_t blocked = 0;
};

// What became of a packet, where the backend decides it (a real host's queue); the simulated host
// logs only packets that left or were delivered and leaves it at None.
enum class Verdict { None, Accept, Drop, Held };

struct WirePacket {
    uint64_t seq = 0;
    int64_t time = 0;  // system time
    Direction dir = Direction::Out;
    uint64_t flow = 0;
    uint32_t length = 0;    // transport header plus payload
    uint8_t priority = 0;   // 802.1Q user priority
    bool injected = false;  // a clone injected by a callout
    Verdict verdict = Verdict::None;
};

// Entries of the wire log from some sequence number on.
struct WireSlice {
    std::vector<WirePacket> packets;
    uint64_t next = 0;     // the sequence number after the last entry returned; the log's end if none
    uint64_t dropped = 0;  // entries at or after the asked-for one that the log no longer keeps
};

// A flow the host knows: its connection (direction: this host connected or accepted) and what the
// engine knows it by.
struct FlowInfo : Connection {
    uint64_t flow = 0;             // the host's flow number (the wire log's `flow`)
    uint64_t flow_handle = 0;      // the engine's; 0: the flow has none
    uint64_t pid = 0;              // owning process, 0 when unknown
    uint64_t endpoint_handle = 0;  // transport endpoint the packets' metadata carries
};

// A real host's counters of its packet path since start (the `queue_stats` request).
struct QueueStats {
    uint64_t examined = 0;  // TCP/UDP packets classified
    uint64_t accepted = 0, dropped = 0;
    uint64_t held = 0;                      // absorbed so far
    uint64_t held_now = 0, held_aside = 0;  // held now; of those, in the hold queue
    // Passed unexamined: ids the reader never saw (its socket was full), packets of other hooks,
    // and packets it could not decode, by reason.
    uint64_t overflowed = 0;  // any cause, estimated from the rules' counters (at least socket_full)
    uint64_t socket_full = 0;
    uint64_t other_hooks = 0;
    std::vector<std::pair<std::string, uint64_t>> undecodable;
    // The kernel queue: samples that found it at its length (what passed it by meanwhile is not
    // counted by the kernel), its packets waiting at the last sample, and its own drops.
    uint64_t queue_full_samples = 0, queue_waiting = 0, kernel_dropped = 0;
    uint64_t rules_gone = 0;  // times the queue rules were found removed by someone else
    // The fast path: connection directions decided, of them out of every filter's reach (passing the
    // queue by), marks written and refused, generation moves and failed ones. Zero while it is off.
    bool fast_path = false;
    uint64_t decided = 0, bypassed = 0, marks_written = 0, mark_errors = 0, generation_moves = 0, generation_errors = 0;
};

// The wire log keeps this many of its newest entries.
inline constexpr size_t kWireLogEntries = 65536;

// Where a backend reports each packet that crossed its wire, as it happens, from any of its
// threads. The log numbers them: a reported packet's `seq` is ignored.
class WireSink {
public:
    virtual ~WireSink() = default;
    virtual void packet(const WirePacket& packet) = 0;
};

class SimulatedTraffic;

class Backend {
public:
    virtual ~Backend() = default;

    // "sim", "linux": how error texts and the host's messages name this backend.
    virtual const char* name() const = 0;

    // Before the first request. A failure names the step and the reason, with everything undone.
    virtual Result<Ok> start() { return Ok{}; }
    // At the end, before the driver's unload: take no new traffic and finish what is in flight,
    // so that the unload and stop() lose nothing.
    virtual void quiesce() {}
    // At the end, after the driver's unload; the backend lets go of whatever it still holds.
    virtual void stop() {}

    // The traffic, processes and time this backend makes up on request, or null: a real host has
    // its own, and the server refuses those requests (see refusal).
    virtual SimulatedTraffic* traffic() { return nullptr; }

    // Where this host reports the packets that cross its wire (the wire log around it, WireLog);
    // null: nowhere. Set before start() and kept until stop().
    virtual void report_wire(WireSink* sink) = 0;
    // At most `limit` entries of the wire log from sequence `since` (see WireSlice). A host keeps no
    // log of its own: the WireLog around it answers, and a bare host's log is empty.
    virtual WireSlice wire(uint64_t since, size_t limit = kWireLogEntries) const;
    // The flows the host knows now, by flow number.
    virtual std::vector<FlowInfo> flows() const = 0;
    virtual std::optional<FlowInfo> flow(uint64_t flow) const = 0;
    // The platform's system time.
    virtual int64_t time() const;
    // A real host's packet path counters; nullopt where there is none.
    virtual std::optional<QueueStats> queue_stats() const { return std::nullopt; }

    // The error text of a request this backend does not offer.
    std::string refusal(std::string_view op) const;
};

// The requests of a host whose traffic, processes and time are made up (the simulated network).
class SimulatedTraffic {
public:
    virtual ~SimulatedTraffic() = default;

    // `short_name` at most 15 characters.
    virtual Result<Ok> process_add(uint64_t pid, std::optional<std::string> image, const std::string& short_name) = 0;
    // `protocol` is any IP protocol number; TCP and UDP carry ports.
    virtual Result<FlowOpened> flow_open(const FlowOpenRequest& request) = 0;
    virtual Result<Ok> flow_close(uint64_t flow) = 0;
    virtual Result<SendResult> send(const SendRequest& request) = 0;
    virtual Result<RecvResult> recv(const RecvRequest& request) = 0;
    // Virtual clock only: moves time forward, letting deferred work and platform threads run.
    virtual Result<int64_t> advance(uint64_t microseconds) = 0;
};

// What a real host's backend is started with (the host's command line).
struct BackendOptions {
    uint16_t queue = 0;                   // netfilter queue number
    std::vector<std::string> interfaces;  // empty: every interface except loopback
    uint32_t queue_maxlen = 8192;         // the kernel queue's length
    uint16_t queues = 1;                  // examined queues from `queue` on, one reader thread each
    // Connections no filter can touch pass the queue by, marked in conntrack under this mask.
    bool fast_path = true;
    uint32_t ct_mark_mask = 0x0ff00000;
    // Callouts of the driver whose filters let everything pass while the layer holds none of
    // `active_with` (its gates): the host knows its driver, the backend does not.
    struct DormantCallout {
        std::array<uint8_t, 16> callout{};
        std::vector<std::array<uint8_t, 16>> active_with;
    };
    std::vector<DormantCallout> dormant;
    std::optional<uint16_t> hold_queue;  // where held packets wait; nullopt: the queue after `queue`
    uint32_t hold_maxlen = 8192;         // the hold queue's length; 0: held packets stay in the queue
    bool restore_rules = true;           // rules removed by someone else are put back; false: the host stops
};

}  // namespace mirlts::net
