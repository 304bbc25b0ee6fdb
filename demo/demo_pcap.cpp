#include "demo/demo_pcap.h"

#include <pcap/pcap.h>

#include <array>
#include <cstring>
#include <memory>

namespace mirlts::demo {

namespace {

// System time counts 100-ns units from 1601; capture files count from 1970.
constexpr int64_t kUnixEpochAsSystemTime = 116444736000000000LL;

// The 0x02 in the first byte marks both addresses as locally administered, so they do not fall in
// the range of vendor-assigned ones.
const uint8_t kHostMac[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x0a};
const uint8_t kGatewayMac[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x01};

// Network byte order, high byte first: 0x8100 is appended as 81 00. put32 builds on this.
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

// Ones' complement sum of 16-bit words: carries are folded back in before inverting, so a sum of
// 0x1A2B4 becomes 0xA2B5 and the result is 0x5D4A. The checksum field itself must be zero during
// the sum.
uint16_t ipv4_checksum(const uint8_t* h, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(h[i] << 8 | h[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace

std::vector<uint8_t> frame_headers(const net::WirePacket& p, const net::FlowInfo& f, TcpPosition tcp) {
    bool out = p.dir == net::Direction::Out;
    net::Endpoint src = out ? f.local_end() : f.remote_end();
    net::Endpoint dst = out ? f.remote_end() : f.local_end();
    bool v6 = f.v6;
    std::vector<uint8_t> b;
    b.reserve(80);  // Ethernet, 802.1Q tag, IPv6 and TCP headers
    b.insert(b.end(), out ? kGatewayMac : kHostMac, (out ? kGatewayMac : kHostMac) + 6);
    b.insert(b.end(), out ? kHostMac : kGatewayMac, (out ? kHostMac : kGatewayMac) + 6);
    put16(b, 0x8100);
    put16(b, static_cast<uint16_t>((p.priority & 7u) << 13));  // DEI 0, VLAN id 0: a priority tag
    put16(b, v6 ? 0x86DD : 0x0800);
    if (v6) {
        put32(b, 0x60000000u);
        put16(b, static_cast<uint16_t>(p.length));
        b.push_back(f.protocol);
        b.push_back(64);
        b.insert(b.end(), src.address.bytes.begin(), src.address.bytes.end());
        b.insert(b.end(), dst.address.bytes.begin(), dst.address.bytes.end());
    } else {
        size_t ip = b.size();
        b.push_back(0x45);
        b.push_back(0);
        put16(b, static_cast<uint16_t>(20 + p.length));
        put16(b, static_cast<uint16_t>(p.seq));
        put16(b, 0x4000);  // don't fragment
        b.push_back(64);
        b.push_back(f.protocol);
        put16(b, 0);
        b.insert(b.end(), src.address.bytes.begin(), src.address.bytes.begin() + 4);
        b.insert(b.end(), dst.address.bytes.begin(), dst.address.bytes.begin() + 4);
        uint16_t sum = ipv4_checksum(b.data() + ip, 20);
        b[ip + 10] = static_cast<uint8_t>(sum >> 8);
        b[ip + 11] = static_cast<uint8_t>(sum);
    }
    if (f.protocol == net::kProtoTcp) {
        put16(b, src.port);
        put16(b, dst.port);
        put32(b, tcp.seq);
        put32(b, tcp.ack);
        b.push_back(0x50);                         // 20-byte header
        b.push_back(p.length > 20 ? 0x18 : 0x10);  // PSH+ACK with data, ACK without
        put16(b, 0xFFFF);
        put16(b, 0);  // checksum not computed: the payload is not kept
        put16(b, 0);
    } else if (f.protocol == net::kProtoUdp) {
        put16(b, src.port);
        put16(b, dst.port);
        put16(b, static_cast<uint16_t>(p.length));
        put16(b, 0);  // no checksum
    }
    return b;
}

std::string write_wire_pcap(const std::string& path, const std::vector<net::WirePacket>& packets,
                            const std::map<uint64_t, net::FlowInfo>& flows) {
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> dead(pcap_open_dead(DLT_EN10MB, 65535), pcap_close);
    if (!dead) return "libpcap could not start a capture";
    std::unique_ptr<pcap_dumper_t, void (*)(pcap_dumper_t*)> dump(pcap_dump_open(dead.get(), path.c_str()),
                                                                  pcap_dump_close);
    if (!dump) return pcap_geterr(dead.get());
    // Per TCP flow, the next sequence number of each direction: [0] outbound, [1] inbound. The
    // starting numbers only need to differ between flows and directions.
    std::map<uint64_t, std::array<uint32_t, 2>> next_seq;
    for (const auto& p : packets) {
        auto it = flows.find(p.flow);
        if (it == flows.end()) continue;
        size_t transport_hdr = it->second.protocol == net::kProtoTcp   ? 20
                               : it->second.protocol == net::kProtoUdp ? 8
                                                                       : 0;
        size_t payload = p.length > transport_hdr ? p.length - transport_hdr : 0;
        TcpPosition tcp;
        if (it->second.protocol == net::kProtoTcp) {
            auto [seqs, fresh] = next_seq.try_emplace(p.flow);
            if (fresh) {
                seqs->second[0] = static_cast<uint32_t>(0x10000000u + p.flow * 0x01000000u);
                seqs->second[1] = static_cast<uint32_t>(0x80000000u + p.flow * 0x01000000u);
            }
            size_t d = p.dir == net::Direction::Out ? 0 : 1;
            tcp.seq = seqs->second[d];
            tcp.ack = seqs->second[1 - d];
            seqs->second[d] += static_cast<uint32_t>(payload);
        }
        std::vector<uint8_t> frame = frame_headers(p, it->second, tcp);
        size_t headers = frame.size();
        pcap_pkthdr h = {};
        int64_t us = (p.time - kUnixEpochAsSystemTime) / 10;
        h.ts.tv_sec = static_cast<time_t>(us / 1000000);
        h.ts.tv_usec = static_cast<suseconds_t>(us % 1000000);
        h.caplen = static_cast<bpf_u_int32>(headers);
        h.len = static_cast<bpf_u_int32>(headers + payload);
        pcap_dump(reinterpret_cast<u_char*>(dump.get()), &h, frame.data());
    }
    if (pcap_dump_flush(dump.get()) != 0) return "writing " + path + " failed";
    return "";
}

}  // namespace mirlts::demo
