// A connection, or the addressing of one packet of it, as this host sees it: `local` is this host's
// end whichever way a packet travels. Both backends, the packet decoder, the flow listings and the
// capture writer share it; the engine's own tuple is made from it in one place (engine_tuple).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/ip_protocol.h"

namespace mirlts::net {

struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // network order; IPv4 in the first four bytes

    static std::optional<IpAddress> parse(std::string_view text);  // "a.b.c.d" or an IPv6 text form
    uint32_t v4_host_order() const;                                // IPv4 only
    bool is_loopback() const;                                      // 127.0.0.0/8 or ::1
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

// What tells one connection from another: the key of every connection table.
struct ConnKey {
    bool v6 = false;
    uint8_t protocol = kProtoTcp;     // any IP protocol number; TCP and UDP carry ports
    std::array<uint8_t, 16> local{};  // network order; IPv4 in the first four bytes, the rest zero
    std::array<uint8_t, 16> remote{};
    uint16_t local_port = 0;  // host order
    uint16_t remote_port = 0;

    static ConnKey of(uint8_t protocol, const Endpoint& local, const Endpoint& remote) {
        return {local.address.v6, protocol, local.address.bytes, remote.address.bytes, local.port, remote.port};
    }
    Endpoint local_end() const { return {{v6, local}, local_port}; }
    Endpoint remote_end() const { return {{v6, remote}, remote_port}; }
    // The same connection seen from its other end.
    ConnKey reversed() const { return {v6, protocol, remote, local, remote_port, local_port}; }
    std::string to_string() const;  // "tcp 10.0.0.1:40000 -> 10.0.0.2:80"

    auto operator<=>(const ConnKey&) const = default;
};

struct ConnKeyHash {
    size_t operator()(const ConnKey& k) const noexcept;
};

// A connection and which way it goes: who opened it (connect or accept), or, for a packet, which
// way the packet travels.
struct Connection : ConnKey {
    Direction direction = Direction::Out;

    bool outbound() const { return direction == Direction::Out; }
    const ConnKey& key() const { return *this; }
    bool operator==(const Connection&) const = default;
};

inline Direction direction_of(bool outbound) { return outbound ? Direction::Out : Direction::In; }

}  // namespace mirlts::net
