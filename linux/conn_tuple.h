// A TCP or UDP connection of the real host as this host sees it: local and remote end, whichever
// side opened it. The key that the queue path, connection tracking and socket lookups share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/ip_protocol.h"

namespace mirlts::linuxhost {

inline constexpr uint8_t kTcp = net::kProtoTcp;
inline constexpr uint8_t kUdp = net::kProtoUdp;

struct ConnTuple {
    bool v6 = false;
    uint8_t protocol = kTcp;
    std::array<uint8_t, 16> local{};  // network order; IPv4 in the first four bytes, the rest zero
    std::array<uint8_t, 16> remote{};
    uint16_t local_port = 0;  // host order
    uint16_t remote_port = 0;

    bool operator==(const ConnTuple&) const = default;
    std::string to_string() const;  // "tcp 10.0.0.1:40000 -> 10.0.0.2:80"
};

struct ConnTupleHash {
    size_t operator()(const ConnTuple& t) const noexcept;
};

}  // namespace mirlts::linuxhost
