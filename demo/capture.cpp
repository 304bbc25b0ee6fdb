/*
 * Records live frames from an interface into a capture file and later reads such a file back as a
 * list of IPv4 frames. While recording, libpcap's loop hands each frame to write_frame(), which
 * stores it and raises the shared counter, until a signal makes on_stop() break the loop. Reading
 * walks the headers by byte offset and checks the captured length before each step, since frames
 * are cut short on capture.
 */
#include "demo/capture.h"

#include <pcap/pcap.h>
#include <signal.h>

#include <cstdio>
#include <stdexcept>

namespace mirlts::demo {

namespace {

// A signal handler receives no user pointer, so the handle has to be reachable from a global.
pcap_t* g_capture = nullptr;

void on_stop(int) {
    if (g_capture) pcap_breakloop(g_capture);
}

struct Sink {
    pcap_dumper_t* dump;
    TrafficState* state;
};

void write_frame(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
    auto* sink = reinterpret_cast<Sink*>(user);
    pcap_dump(reinterpret_cast<u_char*>(sink->dump), h, bytes);
    sink->state->captured.fetch_add(1);
}

}  // namespace

int capture_to_file(const std::string& ifname, const std::string& path, TrafficState& s) {
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_create(ifname.c_str(), err);
    if (!p) {
        std::fprintf(stderr, "capture on %s: %s\n", ifname.c_str(), err);
        return 1;
    }
    // Ethernet, the tag, IPv4 with options and TCP with options fit in 160 bytes.
    pcap_set_snaplen(p, 160);
    // These options take effect only if set between pcap_create and pcap_activate. Immediate mode
    // delivers frames as they arrive instead of in batches; the buffer is 32 MiB.
    pcap_set_immediate_mode(p, 1);
    pcap_set_buffer_size(p, 32 << 20);
    // Only negative values are errors; positive ones are warnings, and the capture goes on.
    if (pcap_activate(p) < 0) {
        std::fprintf(stderr, "capture on %s: %s\n", ifname.c_str(), pcap_geterr(p));
        pcap_close(p);
        return 1;
    }
    pcap_dumper_t* dump = pcap_dump_open(p, path.c_str());
    if (!dump) {
        std::fprintf(stderr, "capture to %s: %s\n", path.c_str(), pcap_geterr(p));
        pcap_close(p);
        return 1;
    }
    g_capture = p;
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    Sink sink{dump, &s};
    // Set after the handlers and the output file are in place, so whoever waits for it can send
    // traffic or a stop signal from then on.
    s.capture_ready.store(1);
    int rc = pcap_loop(p, -1, write_frame, reinterpret_cast<u_char*>(&sink));
    // A loop ended by pcap_breakloop returns PCAP_ERROR_BREAK, which is not PCAP_ERROR, so a
    // requested stop yields 0.
    int status = rc == PCAP_ERROR ? 1 : 0;
    if (status) std::fprintf(stderr, "capture on %s: %s\n", ifname.c_str(), pcap_geterr(p));
    pcap_dump_close(dump);
    struct pcap_stat st = {};
    if (pcap_stats(p, &st) == 0 && st.ps_drop)
        std::fprintf(stderr, "capture on %s: the kernel dropped %u frames\n", ifname.c_str(), st.ps_drop);
    pcap_close(p);
    g_capture = nullptr;
    return status;
}

std::vector<CapturedFrame> read_capture(const std::string& path) {
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline(path.c_str(), err);
    if (!p) throw std::runtime_error("cannot read " + path + ": " + err);
    std::vector<CapturedFrame> frames;
    pcap_pkthdr* h = nullptr;
    const u_char* b = nullptr;
    // Both lambdas hold b by reference and so read whichever frame the loop is on. They check no
    // bounds; the caplen tests must come first.
    auto be16 = [&](size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); };
    auto be32 = [&](size_t at) { return uint32_t(be16(at)) << 16 | be16(at + 2); };
    while (pcap_next_ex(p, &h, &b) == 1) {
        if (pcap_datalink(p) != DLT_EN10MB || h->caplen < 14) continue;
        CapturedFrame f;
        f.time = double(h->ts.tv_sec) + double(h->ts.tv_usec) / 1e6;
        f.length = h->len;
        size_t at = 12;
        uint16_t type = be16(at);
        if (type == 0x8100 && h->caplen >= 18) {
            // The tag's top three bits are the priority: 0xA000 >> 13 is 5. The real EtherType
            // follows the tag at offset 16.
            f.priority = be16(14) >> 13;
            at = 16;
            type = be16(at);
        }
        at += 2;
        if (type != 0x0800 || h->caplen < at + 20) continue;
        // The low four bits count 32-bit words, so 0x45 gives 5 * 4 = 20 bytes. The ports start
        // after that many bytes, past any options.
        size_t ihl = (b[at] & 0x0f) * 4u;
        f.protocol = b[at + 9];
        f.src = be32(at + 12);
        f.dst = be32(at + 16);
        // A frame that fails this test is still kept, with both ports left at 0.
        if (ihl >= 20 && h->caplen >= at + ihl + 4 && (f.protocol == 6 || f.protocol == 17)) {
            f.sport = be16(at + ihl);
            f.dport = be16(at + ihl + 2);
        }
        frames.push_back(f);
    }
    pcap_close(p);
    return frames;
}

}  // namespace mirlts::demo
