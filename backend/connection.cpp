#include "backend/connection.h"

namespace mirlts::net {

std::string ConnKey::to_string() const {
    const char* name = protocol == kProtoTcp ? "tcp " : protocol == kProtoUdp ? "udp " : "ip ";
    return name + local_end().to_string() + " -> " + remote_end().to_string();
}

size_t ConnKeyHash::operator()(const ConnKey& k) const noexcept {
    // FNV-1a over the fields that tell connections apart.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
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
