// Queued packets as an attacker would shape them. The first four bytes of an input say how much
// longer than the copied bytes the packet claims to be (the copy range cut it), the rest are the
// copied bytes, placed in a buffer of exactly that size so that any read past them is caught.
// Whatever the outcome, a decoded packet's transport part must lie inside the packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "linux/packet_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t extra;
    std::memcpy(&extra, data, 4);
    extra &= 0xffff;
    std::vector<uint8_t> bytes(data + 4, data + size);
    uint32_t length = (uint32_t)bytes.size() + extra;
    mirlts::linuxhost::DecodedPacket d;
    auto outcome = mirlts::linuxhost::decode_packet(bytes, length, d);
    if (outcome == mirlts::linuxhost::DecodeOutcome::Ok) {
        if (d.protocol != 6 && d.protocol != 17) std::abort();
        if ((uint64_t)d.transport_offset + d.transport_length > length) std::abort();
        if (d.transport_header > d.transport_length) std::abort();
        if ((uint64_t)d.transport_offset + (d.protocol == 6 ? 20 : 8) > bytes.size()) std::abort();
    }
    return 0;
}
