// The wire log as a capture file: Ethernet frames with an 802.1Q tag carrying each packet's user
// priority, then IPv4/IPv6 and TCP/UDP headers. Payload bytes are not kept (the capture length
// stops after the headers; the frame length is the real one). Each TCP flow numbers its bytes in a
// sequence space per direction and acknowledges what the other side has sent so far, so the
// capture reads as the flows' own TCP.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "backend/backend.h"

namespace mirlts::demo {

// Writes `packets` to `path`; flows are looked up in `flows` by the host's flow number. Returns
// an empty string, or why the file could not be written.
std::string write_wire_pcap(const std::string& path, const std::vector<net::WirePacket>& packets,
                            const std::map<uint64_t, net::FlowInfo>& flows);

// Where a TCP segment sits in its flow: the sequence number of its first byte, and the next byte
// it expects from the other side.
struct TcpPosition {
    uint32_t seq = 0;
    uint32_t ack = 0;
};

// The bytes of one frame's headers as written: Ethernet, 802.1Q, IP, transport.
std::vector<uint8_t> frame_headers(const net::WirePacket& packet, const net::FlowInfo& flow, TcpPosition tcp = {});

}  // namespace mirlts::demo
