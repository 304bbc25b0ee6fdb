// Decoding queued packets: the good shapes, and every odd one accepted unexamined.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "linux/packet_decoder.h"

namespace mirlts::linuxhost {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds IPv4 and IPv6 packets byte by byte and checks what decode_packet reports for them. A
// transport header goes into v4 or v6, which puts the IP header in front, and the result is passed
// on together with a separately stated real length, so a packet can be longer than the bytes at
// hand. 16-bit fields are written high byte first into buffers that must already be large enough.
// Checksums stay zero, so an Ok outcome does not depend on them. Broken packets start as
// well-formed ones and are then shortened or given one wrong field.
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = (uint8_t)(v >> 8);
    b[at + 1] = (uint8_t)v;
}

// `words` sets both the buffer size and the data offset in the high half of byte 12, so the two
// agree: 8 words give 32 bytes and 0x80. The field has four bits, so 15 is the largest usable
// value.
Bytes tcp_header(uint16_t sport, uint16_t dport, uint8_t words = 5, uint8_t flags = 0x10) {
    Bytes t(words * 4u, 0);
    put16(t, 0, sport);
    put16(t, 2, dport);
    t[12] = (uint8_t)(words << 4);
    t[13] = flags;
    return t;
}

// `len` is stored as given and must count the 8 header bytes plus the payload the caller adds
// later: 72 goes with 64 payload bytes.
Bytes udp_header(uint16_t sport, uint16_t dport, uint16_t len) {
    Bytes u(8, 0);
    put16(u, 0, sport);
    put16(u, 2, dport);
    put16(u, 4, len);
    return u;
}

// IPv4 with `options` words of options, carrying `transport` and `payload` zero bytes.
Bytes v4(uint8_t proto, const Bytes& transport, size_t payload = 0, uint8_t option_words = 0, uint16_t frag = 0) {
    // Sized whole up front: growing by insert trips g++ 12's -O3 array-bounds false positive.
    const size_t header = 20 + option_words * 4u;
    Bytes p(header + transport.size() + payload, 0);
    // The low half of the first byte is the header length in 32-bit words: 3 option words give
    // 0x48, a 32-byte header.
    p[0] = (uint8_t)(0x40 | (5 + option_words));
    put16(p, 2, (uint16_t)p.size());
    // `frag` is the raw field: 0x2000 is "more fragments" at offset 0, while 0x0003 is a last
    // fragment starting at byte 24.
    put16(p, 6, frag);
    p[8] = 64;
    p[9] = proto;
    p[12] = 10, p[13] = 0, p[14] = 0, p[15] = 1;
    p[16] = 10, p[17] = 0, p[18] = 0, p[19] = 2;
    std::copy(transport.begin(), transport.end(), p.begin() + (ptrdiff_t)header);
    return p;
}

// IPv6 with a chain of extension headers, each {type it is, its bytes (next header filled in)}.
Bytes v6(uint8_t proto, const std::vector<std::pair<uint8_t, Bytes>>& ext, const Bytes& transport, size_t payload = 0) {
    Bytes p(40, 0);
    p[0] = 0x60;
    p[6] = ext.empty() ? proto : ext[0].first;
    p[7] = 64;
    p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
    p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 2;
    for (size_t i = 0; i < ext.size(); ++i) {
        Bytes e = ext[i].second;
        // An extension header does not state its own type; the header before it does. Byte 0
        // therefore gets the type of the next extension, or the transport protocol in the last
        // one.
        e[0] = i + 1 < ext.size() ? ext[i + 1].first : proto;
        p.insert(p.end(), e.begin(), e.end());
    }
    p.insert(p.end(), transport.begin(), transport.end());
    p.resize(p.size() + payload, 0);
    // Written last because the payload length covers the extensions and the transport part but not
    // the fixed 40 bytes.
    put16(p, 4, (uint16_t)(p.size() - 40));
    return p;
}

// The length byte counts 8-byte units beyond the first, so 2 gives 24 bytes. The routing header
// uses the same encoding, which lets the tests reuse this for type 43.
Bytes options8(uint8_t len_units = 0) {
    Bytes o((len_units + 1u) * 8, 0);
    o[1] = len_units;
    return o;
}
// The offset sits in the upper 13 bits and "more fragments" in the lowest: 0x0001 is a first
// fragment, 0x0100 one starting at byte 256, and 0 a whole packet that merely carries the header.
Bytes fragment(uint16_t offset_flags) {
    Bytes f(8, 0);
    put16(f, 2, offset_flags);
    return f;
}

// `length` is the transport header plus payload, without IP headers or extensions: 8 words of TCP
// header and 10 bytes of payload give 32 and 42. UDP cases expect zero flags.
TEST(LinuxPacketDecoder, GoodPacketsGiveTupleAndLengths) {
    struct Case {
        const char* name;
        Bytes packet;
        bool v6;
        uint8_t protocol;
        uint32_t header, length;
        uint8_t flags;
    } cases[] = {
        {"v4 tcp", v4(6, tcp_header(40000, 443, 5, 0x12), 100), false, 6, 20, 120, 0x12},
        {"v4 tcp options", v4(6, tcp_header(40000, 443, 8), 10), false, 6, 32, 42, 0x10},
        {"v4 ip options", v4(17, udp_header(5353, 53, 72), 64, 3), false, 17, 8, 72, 0},
        {"v6 udp", v6(17, {}, udp_header(5353, 53, 72), 64), true, 17, 8, 72, 0},
        {"v6 hop+dest", v6(6, {{0, options8()}, {60, options8(2)}}, tcp_header(40000, 443), 5), true, 6, 20, 25, 0x10},
        {"v6 routing+atomic fragment", v6(17, {{43, options8(1)}, {44, fragment(0)}}, udp_header(1, 2, 8)), true, 17, 8,
         8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedPacket d;
        ASSERT_EQ(decode_packet(c.packet, (uint32_t)c.packet.size(), d), DecodeOutcome::Ok);
        EXPECT_EQ(d.v6, c.v6);
        EXPECT_EQ(d.protocol, c.protocol);
        EXPECT_EQ(d.transport_header, c.header);
        EXPECT_EQ(d.transport_length, c.length);
        EXPECT_EQ(d.tcp_flags, c.flags);
        // Ties the offset to the skipped headers: in "v6 hop+dest" it must be 40 + 8 + 24 = 72,
        // and 72 + 25 is the packet's 97 bytes.
        EXPECT_EQ(d.transport_offset + d.transport_length, c.packet.size());
        // The builders end the source address in 1 and the destination in 2, so the last byte,
        // index 3 or 15, shows a swapped or shifted address.
        EXPECT_EQ(d.source[c.v6 ? 15 : 3], 1);
        EXPECT_EQ(d.destination[c.v6 ? 15 : 3], 2);
    }
    DecodedPacket d;
    auto p = v4(6, tcp_header(40000, 443));
    ASSERT_EQ(decode_packet(p, (uint32_t)p.size(), d), DecodeOutcome::Ok);
    EXPECT_EQ(d.source_port, 40000);
    EXPECT_EQ(d.destination_port, 443);
    // This host's end is the source of a packet leaving and the destination of one arriving.
    auto out = d.seen_from(true), in = d.seen_from(false);
    EXPECT_EQ(out.local_port, 40000);
    EXPECT_EQ(out.local, d.source);
    EXPECT_EQ(in.local_port, 443);
    EXPECT_EQ(in.local, d.destination);
    // The same packet seen from both ends must give mirrored keys.
    EXPECT_EQ(in.key(), out.key().reversed());
    EXPECT_TRUE(out.outbound());
    EXPECT_FALSE(in.outbound());
}

TEST(LinuxPacketDecoder, OnlyHeadersCopiedStillDecodesWithTheRealLength) {
    auto p = v4(6, tcp_header(1, 2), 60000 - 40);
    // Keeps just the 20-byte IP and 20-byte TCP headers of a 60000-byte packet; the payload length
    // has to come from the stated lengths.
    Bytes head(p.begin(), p.begin() + 40);
    DecodedPacket d;
    ASSERT_EQ(decode_packet(head, (uint32_t)p.size(), d), DecodeOutcome::Ok);
    EXPECT_EQ(d.transport_length, 60000u - 20);
    // A super-packet's IPv4 total length of 0 means the buffer's length.
    put16(head, 2, 0);
    // 100000 does not fit the 16-bit total length field, so the length argument is the sole source
    // for it.
    ASSERT_EQ(decode_packet(head, 100000, d), DecodeOutcome::Ok);
    EXPECT_EQ(d.transport_length, 100000u - 20);
}

TEST(LinuxPacketDecoder, OddPacketsAreClassifiedNotTrusted) {
    // Shortens the bytes but leaves the IP length fields alone, as when a packet was copied in
    // part.
    auto cut = [](Bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    // Offsets count from the start of the IP packet: 32 is the TCP data offset byte (20 + 12), and
    // 41 the length byte of the first IPv6 extension.
    auto set = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    auto chain9 = std::vector<std::pair<uint8_t, Bytes>>(9, {60, options8()});
    // Truncated means the copied bytes end before a header does; Malformed means the fields
    // contradict each other or the stated length. Length byte 200 claims 201 * 8 = 1608 bytes of
    // extension in a 28-byte payload, hence Malformed.
    struct Case {
        const char* name;
        Bytes packet;
        uint32_t length;  // 0: the packet's size
        DecodeOutcome outcome;
    } cases[] = {
        {"empty", {}, 0, DecodeOutcome::Truncated},
        {"version 5", set(v4(6, tcp_header(1, 2)), 0, 0x55), 0, DecodeOutcome::Malformed},
        {"v4 ihl 4", set(v4(6, tcp_header(1, 2)), 0, 0x44), 0, DecodeOutcome::Malformed},
        {"v4 header cut", cut(v4(6, tcp_header(1, 2)), 12), 40, DecodeOutcome::Truncated},
        {"v4 options cut", cut(v4(6, tcp_header(1, 2), 0, 10), 30), 80, DecodeOutcome::Truncated},
        {"v4 total beyond packet", cut(v4(6, tcp_header(1, 2), 100), 40), 60, DecodeOutcome::Malformed},
        {"v4 total below header", set(set(v4(6, tcp_header(1, 2)), 2, 0), 3, 10), 0, DecodeOutcome::Malformed},
        {"v4 first fragment", v4(17, udp_header(1, 2, 8), 0, 0, 0x2000), 0, DecodeOutcome::Fragment},
        {"v4 later fragment", v4(17, {}, 16, 0, 0x0003), 0, DecodeOutcome::Fragment},
        {"v4 icmp", v4(1, Bytes(8, 0)), 0, DecodeOutcome::NotTcpUdp},
        {"v4 tcp header cut", cut(v4(6, tcp_header(1, 2)), 30), 40, DecodeOutcome::Truncated},
        {"v4 tcp too short", v4(6, Bytes(12, 0)), 0, DecodeOutcome::Malformed},
        {"v4 tcp data offset 4", set(v4(6, tcp_header(1, 2)), 32, 0x40), 0, DecodeOutcome::Malformed},
        {"v4 tcp data offset past end", set(v4(6, tcp_header(1, 2)), 32, 0xf0), 0, DecodeOutcome::Malformed},
        {"v4 udp too short", v4(17, Bytes(4, 0)), 0, DecodeOutcome::Malformed},
        {"v6 header cut", cut(v6(6, {}, tcp_header(1, 2)), 39), 60, DecodeOutcome::Truncated},
        {"v6 payload beyond packet", cut(v6(17, {}, udp_header(1, 2, 8), 100), 48), 60, DecodeOutcome::Malformed},
        {"v6 fragment", v6(17, {{44, fragment(0x0001)}}, udp_header(1, 2, 8)), 0, DecodeOutcome::Fragment},
        {"v6 later fragment", v6(17, {{44, fragment(0x0100)}}, Bytes(8, 0)), 0, DecodeOutcome::Fragment},
        {"v6 esp", v6(50, {}, Bytes(16, 0)), 0, DecodeOutcome::NotTcpUdp},
        {"v6 no next header", v6(59, {{0, options8()}}, {}), 0, DecodeOutcome::NotTcpUdp},
        {"v6 icmp", v6(58, {}, Bytes(8, 0)), 0, DecodeOutcome::NotTcpUdp},
        {"v6 extension cut", cut(v6(6, {{0, options8(4)}}, tcp_header(1, 2)), 44), 100, DecodeOutcome::Truncated},
        {"v6 extension beyond payload", set(v6(6, {{0, options8()}}, tcp_header(1, 2)), 41, 200), 0,
         DecodeOutcome::Malformed},
        {"v6 too many extensions", v6(6, chain9, tcp_header(1, 2)), 0, DecodeOutcome::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedPacket d;
        // A copy of exactly the right size lets the address sanitizer see any read past it.
        std::vector<uint8_t> exact(c.packet);
        uint32_t len = c.length ? c.length : (uint32_t)exact.size();
        // The second decode runs on a mismatch alone, to name the outcome that came back.
        EXPECT_EQ(decode_packet(exact, len, d), c.outcome) << outcome_name(decode_packet(exact, len, d));
    }
}

}  // namespace
}  // namespace mirlts::linuxhost
