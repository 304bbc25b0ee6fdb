// Decoding of the IP and transport headers of a packet the kernel queued. Packets are outside
// input: every length is checked against both the bytes copied to user space and the packet's
// real length, and anything the engine's transport layers cannot take is reported, not guessed at.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "backend/connection.h"

namespace mirlts::linuxhost {

enum class DecodeOutcome : uint8_t {
    Ok,
    Truncated,  // a header needed lies beyond the bytes copied
    Malformed,  // version, header or length fields that contradict each other
    Fragment,   // a fragment other than a whole (atomic) one
    NotTcpUdp,  // another transport protocol, or one behind headers we do not walk (ESP, no next header)
};
inline constexpr int kDecodeOutcomes = 5;
const char* outcome_name(DecodeOutcome outcome);

struct DecodedPacket {
    bool v6 = false;
    uint8_t protocol = 0;              // 6 or 17 when Ok; else the last next-header seen, if any
    std::array<uint8_t, 16> source{};  // network order; IPv4 in the first four bytes
    std::array<uint8_t, 16> destination{};
    uint16_t source_port = 0;  // host order
    uint16_t destination_port = 0;
    uint32_t transport_offset = 0;  // where the transport header starts
    uint32_t transport_header = 0;  // TCP: data offset in bytes; UDP: 8
    uint32_t transport_length = 0;  // transport header plus payload
    uint8_t tcp_flags = 0;

    // The packet's addressing as this host sees it: a packet leaving has its source here.
    net::Connection seen_from(bool outbound) const;
};

// `bytes` are the copied start of an IP packet whose full length is `packet_length` (at least
// bytes.size()). Fills `out` as far as it got.
DecodeOutcome decode_packet(std::span<const uint8_t> bytes, uint32_t packet_length, DecodedPacket& out);

}  // namespace mirlts::linuxhost
