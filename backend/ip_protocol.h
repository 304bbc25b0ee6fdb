// The IP protocol numbers the hosts tell apart, as the IP header carries them: defined here once
// for both backends, their decoders and the protocol server.
#pragma once

#include <cstdint>

namespace mirlts::net {

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;

}  // namespace mirlts::net
