#include "live/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace mirlts::live {

std::string Endpoint::authority(uint16_t bound_port) const {
    const std::string p = std::to_string(bound_port);
    return host.find(':') != std::string::npos ? "[" + host + "]:" + p : host + ":" + p;
}

std::optional<Endpoint> parse_endpoint(const std::string& text, std::string& error) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        error = "'" + text + "': expected ADDR:PORT";
        return std::nullopt;
    }
    std::string host = text.substr(0, colon);
    const std::string port_text = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
        error = "'" + text + "': port must be a number from 0 to 65535";
        return std::nullopt;
    }
    Endpoint ep;
    ep.port = static_cast<uint16_t>(port);
    if (host == "localhost") host = "127.0.0.1";
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        in6_addr a6{};
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) {
            error = "'" + text + "': not an IPv6 address in brackets";
            return std::nullopt;
        }
        static const in6_addr loop6 = IN6ADDR_LOOPBACK_INIT;
        ep.loopback = std::memcmp(&a6, &loop6, sizeof a6) == 0;
        // A v4-mapped loopback address reaches the same 127/8 as its v4 form.
        ep.loopback |= IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
    } else {
        in_addr a4{};
        if (inet_pton(AF_INET, host.c_str(), &a4) != 1) {
            error = "'" + text + "': ADDR must be an IPv4 address, [IPv6] or localhost";
            return std::nullopt;
        }
        ep.loopback = (ntohl(a4.s_addr) >> 24) == 127;
    }
    ep.host = host;
    return ep;
}

}  // namespace mirlts::live
