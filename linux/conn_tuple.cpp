/*
 * Gives a connection tuple its readable form and its hash. Both look at the v6 flag to decide how
 * many address bytes count, so an IPv4 address is taken from the first four bytes of its array.
 */
#include "linux/conn_tuple.h"

#include <arpa/inet.h>

#include <cstring>

namespace mirlts::linuxhost {

namespace {

std::string end_text(bool v6, const std::array<uint8_t, 16>& addr, uint16_t port) {
    char buf[INET6_ADDRSTRLEN];
    if (!inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf)) return "?";
    return v6 ? "[" + std::string(buf) + "]:" + std::to_string(port) : std::string(buf) + ":" + std::to_string(port);
}

}  // namespace

std::string ConnTuple::to_string() const {
    return std::string(protocol == kTcp   ? "tcp "
                       : protocol == kUdp ? "udp "
                                          : "ip ") +
           end_text(v6, local, local_port) + " -> " + end_text(v6, remote, remote_port);
}

size_t ConnTupleHash::operator()(const ConnTuple& t) const noexcept {
    // FNV-1a over the fields that tell connections apart.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    // Equality compares all 16 bytes while an IPv4 hash covers four; equal tuples still hash
    // alike, which is all a hash table needs.
    size_t n = t.v6 ? 16 : 4;
    mix(t.local.data(), n);
    mix(t.remote.data(), n);
    mix(&t.local_port, sizeof t.local_port);
    mix(&t.remote_port, sizeof t.remote_port);
    mix(&t.protocol, 1);
    mix(&t.v6, 1);
    return (size_t)h;
}

}  // namespace mirlts::linuxhost
