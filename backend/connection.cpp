// Addresses and connections as the backends write and read them. Kept apart from the engine's
// headers: this file uses the host's own socket definitions, whose address family values differ from
// the platform's.
#include <arpa/inet.h>

#include <cstring>

#include "backend/connection.h"

namespace mirlts::net {

// ---------------------------------------------------------------------------------------------
// Addresses

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton reads up to a terminating zero, which a string_view does not promise, so the text
    // is copied first.
    std::string s(text);
    IpAddress a;
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        std::memcpy(a.bytes.data(), &v4, 4);
        return a;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        a.v6 = true;
        std::memcpy(a.bytes.data(), &v6, 16);
        return a;
    }
    return std::nullopt;
}

uint32_t IpAddress::v4_host_order() const {
    return (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
}

bool IpAddress::is_loopback() const {
    if (!v6) return bytes[0] == 127;
    for (int i = 0; i < 15; ++i)
        if (bytes[i]) return false;
    return bytes[15] == 1;
}

std::string IpAddress::to_string() const {
    // 64 bytes hold the longest IPv6 text form, so inet_ntop does not run out of room here.
    char buf[64];
    if (!inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf)) return "?";
    return buf;
}

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
    std::string_view host, port;
    if (!text.empty() && text[0] == '[') {
        auto close = text.find(']');
        // The bound is tested before text[close + 1] is read: "[::1]" ends at its bracket and is
        // refused as having no port.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // Splitting at the last colon leaves any earlier one in host: "::1:80" gives "::1" and
        // "80", and is refused below rather than read ambiguously.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
    }
    // Five digits at most keep p within 99999, far from overflowing, so the range check after the
    // loop is enough. Leading zeros count as digits: "00080" is port 80, "000080" is refused.
    if (port.empty() || port.size() > 5) return std::nullopt;
    uint32_t p = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        p = p * 10 + (uint32_t)(c - '0');
    }
    if (p > 65535) return std::nullopt;
    auto addr = IpAddress::parse(host);
    if (!addr) return std::nullopt;
    if (addr->v6 != (text[0] == '[')) return std::nullopt;
    return Endpoint{*addr, (uint16_t)p};
}

std::string Endpoint::to_string() const {
    return address.v6 ? "[" + address.to_string() + "]:" + std::to_string(port)
                      : address.to_string() + ":" + std::to_string(port);
}

// ---------------------------------------------------------------------------------------------
// Connections

std::string ConnKey::to_string() const {
    // Other protocols share the "ip " prefix and still print their ports, so the number itself
    // does not show in the text.
    const char* name = protocol == kProtoTcp ? "tcp " : protocol == kProtoUdp ? "udp " : "ip ";
    return name + local_end().to_string() + " -> " + remote_end().to_string();
}

// Equal keys hash equally because every field mixed here also takes part in ConnKey's comparison.
// The mixing depends on order, so a key and its reversed() form normally hash apart.
size_t ConnKeyHash::operator()(const ConnKey& k) const noexcept {
    // FNV-1a over the fields that tell connections apart.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    // IPv4 keeps its address in the first four bytes and the rest zero, so hashing those would add
    // work and tell nothing apart.
    size_t n = k.v6 ? 16 : 4;
    mix(k.local.data(), n);
    mix(k.remote.data(), n);
    mix(&k.local_port, sizeof k.local_port);
    mix(&k.remote_port, sizeof k.remote_port);
    mix(&k.protocol, 1);
    mix(&k.v6, 1);
    return (size_t)h;
}

}  // namespace mirlts::net
