// IP and transport header decoding for queued packets.
#include "linux/packet_decoder.h"

#include <cstring>

#include "backend/ip_protocol.h"

namespace mirlts::linuxhost {

namespace {

// Bounds the IPv6 header walk: eight extension headers are stepped over, and a ninth makes the
// packet Malformed.
constexpr int kMaxExtensionHeaders = 8;

uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

DecodeOutcome transport(std::span<const uint8_t> bytes, uint32_t offset, uint32_t length, DecodedPacket& out) {
    out.transport_offset = offset;
    out.transport_length = length;
    if (out.protocol != net::kProtoTcp && out.protocol != net::kProtoUdp) return DecodeOutcome::NotTcpUdp;
    uint32_t need = out.protocol == net::kProtoTcp ? 20 : 8;
    if (length < need) return DecodeOutcome::Malformed;
    if (bytes.size() < (size_t)offset + need) return DecodeOutcome::Truncated;
    const uint8_t* t = bytes.data() + offset;
    out.source_port = be16(t);
    out.destination_port = be16(t + 2);
    if (out.protocol == net::kProtoUdp) {
        out.transport_header = 8;
        return DecodeOutcome::Ok;
    }
    uint32_t header = (uint32_t)(t[12] >> 4) * 4;
    // The options themselves are not needed, only that the header fits the segment.
    if (header < 20 || header > length) return DecodeOutcome::Malformed;
    out.transport_header = header;
    out.tcp_flags = t[13];
    return DecodeOutcome::Ok;
}

DecodeOutcome ipv4(std::span<const uint8_t> bytes, uint32_t packet_length, DecodedPacket& out) {
    const uint8_t* h = bytes.data();
    // decode_packet() has ruled out an empty span, so h[0] can be read. 0x45 gives 5 * 4 = 20, the
    // smallest valid header; once the two checks below pass, the fixed fields up to byte 19 are in
    // reach.
    uint32_t header = (uint32_t)(h[0] & 0x0f) * 4;
    if (header < 20) return DecodeOutcome::Malformed;
    if (bytes.size() < header) return DecodeOutcome::Truncated;
    uint32_t total = be16(h + 2);
    // A total length of 0 is how an IPv4 super-packet (GSO beyond 64 KiB) says "see the buffer".
    if (total == 0) total = packet_length;
    if (total < header || total > packet_length) return DecodeOutcome::Malformed;
    out.protocol = h[9];
    std::memcpy(out.source.data(), h + 12, 4);
    std::memcpy(out.destination.data(), h + 16, 4);
    // 0x2000 is the more-fragments bit and 0x1fff the fragment offset. Even a first fragment,
    // which may have the ports, is refused; addresses and protocol are already filled in by then.
    uint16_t frag = be16(h + 6);
    if ((frag & 0x2000) || (frag & 0x1fff)) return DecodeOutcome::Fragment;
    return transport(bytes, header, total - header, out);
}

DecodeOutcome ipv6(std::span<const uint8_t> bytes, uint32_t packet_length, DecodedPacket& out) {
    const uint8_t* h = bytes.data();
    if (bytes.size() < 40) return DecodeOutcome::Truncated;
    uint32_t total = 40u + be16(h + 4);
    // Payload length 0: a jumbo or GSO super-packet; the buffer's length is the packet's.
    if (total == 40 && packet_length > 40) total = packet_length;
    if (total > packet_length) return DecodeOutcome::Malformed;
    std::memcpy(out.source.data(), h + 8, 16);
    std::memcpy(out.destination.data(), h + 24, 16);
    uint8_t next = h[6];
    uint32_t offset = 40;
    for (int n = 0;; ++n) {
        out.protocol = next;
        // These are the extension headers the walk can step over: hop-by-hop, routing, fragment,
        // authentication and destination options. Another value ends the walk, and transport()
        // decides whether it is TCP or UDP.
        if (next != 0 && next != 43 && next != 44 && next != 51 && next != 60) break;
        if (n == kMaxExtensionHeaders) return DecodeOutcome::Malformed;
        // Eight bytes is the smallest extension header and covers the reads from `e` below.
        if (total < offset + 8) return DecodeOutcome::Malformed;
        if (bytes.size() < (size_t)offset + 8) return DecodeOutcome::Truncated;
        const uint8_t* e = bytes.data() + offset;
        uint32_t len;
        if (next == 44) {
            uint16_t frag = be16(e + 2);
            // Offset 0 without more fragments is an atomic fragment: the whole datagram.
            if ((frag & 0xfff8) || (frag & 1)) {
                // Reports the protocol behind the fragment header instead of 44.
                out.protocol = e[0];
                return DecodeOutcome::Fragment;
            }
            len = 8;
        } else if (next == 51) {
            // The authentication header counts 4-byte words less two, so a field of 4 means 24
            // bytes. The other headers below count 8-byte units less one, so 0 means 8 bytes.
            len = ((uint32_t)e[1] + 2) * 4;
        } else {
            len = ((uint32_t)e[1] + 1) * 8;
        }
        // Keeps offset at or below total, so the subtraction in the transport() call cannot wrap.
        if (total < offset + len) return DecodeOutcome::Malformed;
        next = e[0];
        offset += len;
    }
    return transport(bytes, offset, total - offset, out);
}

}  // namespace

const char* outcome_name(DecodeOutcome outcome) {
    switch (outcome) {
        case DecodeOutcome::Ok:
            return "ok";
        case DecodeOutcome::Truncated:
            return "truncated";
        case DecodeOutcome::Malformed:
            return "malformed";
        case DecodeOutcome::Fragment:
            return "fragment";
        case DecodeOutcome::NotTcpUdp:
            return "not tcp/udp";
    }
    return "?";
}

DecodeOutcome decode_packet(std::span<const uint8_t> bytes, uint32_t packet_length, DecodedPacket& out) {
    out = DecodedPacket{};
    if (packet_length < bytes.size()) packet_length = (uint32_t)bytes.size();
    if (bytes.empty()) return DecodeOutcome::Truncated;
    switch (bytes[0] >> 4) {
        case 4:
            return ipv4(bytes, packet_length, out);
        case 6:
            out.v6 = true;
            return ipv6(bytes, packet_length, out);
        default:
            return DecodeOutcome::Malformed;
    }
}

net::Connection DecodedPacket::seen_from(bool outbound) const {
    net::Connection c;
    c.v6 = v6;
    c.protocol = protocol;
    c.local = outbound ? source : destination;
    c.remote = outbound ? destination : source;
    c.local_port = outbound ? source_port : destination_port;
    c.remote_port = outbound ? destination_port : source_port;
    c.direction = net::direction_of(outbound);
    return c;
}

}  // namespace mirlts::linuxhost
