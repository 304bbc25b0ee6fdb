// How a host classifies a local address for the engine (the IP_LOCAL_ADDRESS_TYPE condition and the
// loopback flag), the same for every backend. Addresses in network order, IPv4 in the first four
// bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "backend/backend.h"
#include "platform/fwp.h"

namespace mirlts::net {

inline bool is_loopback(bool v6, const std::array<uint8_t, 16>& a) { return IpAddress{v6, a}.is_loopback(); }

inline UINT8 local_address_type(bool v6, const std::array<uint8_t, 16>& a) {
    size_t n = v6 ? 16 : 4;
    // A socket bound to the wildcard address has no address of its own yet.
    if (std::all_of(a.begin(), a.begin() + (long)n, [](uint8_t b) { return b == 0; })) return NlatUnspecified;
    if (v6) return a[0] == 0xff ? NlatMulticast : NlatUnicast;
    if (a[0] >= 224 && a[0] < 240) return NlatMulticast;
    if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return NlatBroadcast;
    return NlatUnicast;
}

}  // namespace mirlts::net
