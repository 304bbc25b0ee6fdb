// The simulated host's network: addresses, processes, flows and the packets sent and received on
// them, as a small host stack would pass them through the filtering engine's layers, and a wire log
// of what left the host and what was delivered to it.
//
// Every call finishes its classifies and flow-delete calls before it returns. Work the engine defers
// (re-authorization, send completions, injected packets leaving) runs during the next clock advance.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirlts::net {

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

struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // network order; IPv4 in the first four bytes

    static std::optional<IpAddress> parse(std::string_view text);  // "a.b.c.d" or an IPv6 text form
    uint32_t v4_host_order() const;  // IPv4 only
    bool is_loopback() const;  // 127.0.0.0/8 or ::1
    std::string to_string() const;
    bool operator==(const IpAddress&) const = default;
};

struct Endpoint {
    IpAddress address;
    uint16_t port = 0;

    static std::optional<Endpoint> parse(std::string_view text);  // "a.b.c.d:port" or "[v6]:port"
    std::string to_string() const;
    bool operator==(const Endpoint&) const = default;
};

enum class Direction { Out, In };  // connect / accept; sent / received

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;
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
    uint64_t flow = 0;  // the host's flow number
    uint64_t flow_handle = 0;  // the platform's flow handle
    bool established = true;  // false: the connect/accept classify blocked it and the flow is gone
};

struct SendRequest {
    uint64_t flow = 0;
    uint32_t payload = 0;
    uint32_t count = 1;
    std::optional<uint32_t> tcp_header;  // TCP only; default 20
    std::vector<uint8_t> control_data;  // transport control data; empty: none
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
    uint8_t priority = 0;  // 802.1Q user priority on arrival
    std::vector<uint32_t> chain;  // NET_BUFFER_LIST data lengths of one classification; overrides payload
};

struct RecvResult {
    uint32_t permitted = 0;
    uint32_t blocked = 0;
};

struct WirePacket {
    uint64_t seq = 0;
    int64_t time = 0;  // system time
    Direction dir = Direction::Out;
    uint64_t flow = 0;
    uint32_t length = 0;  // transport header plus payload
    uint8_t priority = 0;  // 802.1Q user priority
    bool injected = false;  // a clone injected by a callout
};

struct FlowInfo {
    uint64_t flow = 0;
    uint64_t flow_handle = 0;
    uint8_t protocol = 0;
    Direction direction = Direction::Out;
    Endpoint local;
    Endpoint remote;
    uint64_t pid = 0;
    uint64_t endpoint_handle = 0;
};

class NetHost {
public:
    // Becomes the engine's network stack (injected sends leave through this host). One at a time.
    NetHost();
    ~NetHost();
    NetHost(const NetHost&) = delete;
    NetHost& operator=(const NetHost&) = delete;

    // A process the platform can look up. `short_name` at most 15 characters.
    Result<Ok> process_add(uint64_t pid, std::optional<std::string> image, const std::string& short_name);

    // `protocol` is any IP protocol number; TCP and UDP carry ports.
    Result<FlowOpened> flow_open(const FlowOpenRequest& request);
    Result<Ok> flow_close(uint64_t flow);
    Result<SendResult> send(const SendRequest& request);
    Result<RecvResult> recv(const RecvRequest& request);

    std::vector<WirePacket> wire(uint64_t since = 0) const;
    uint64_t wire_next() const;

    std::vector<FlowInfo> flows() const;
    std::optional<FlowInfo> flow(uint64_t flow) const;

    // Virtual clock only: moves time forward, letting deferred work and platform threads run.
    Result<int64_t> advance(uint64_t microseconds);
    int64_t time() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace mirlts::net
