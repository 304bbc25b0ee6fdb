/*
 * Stores packets in a ring under one mutex, which lets sequence numbers alone locate an entry for
 * both log() and slice().
 */
#include "backend/wire_ring.h"

#include <algorithm>

namespace mirlts::net {

// Zero becomes one, as capacity_ is a divisor below.
WireRing::WireRing(size_t capacity) : capacity_(capacity ? capacity : 1) { entries_.reserve(capacity_); }

uint64_t WireRing::log(WirePacket packet) {
    std::lock_guard lk(mu_);
    packet.seq = next_++;
    // While filling, seq equals the size, so appending also lands at seq % capacity_.
    if (entries_.size() < capacity_)
        entries_.push_back(packet);
    else
        entries_[packet.seq % capacity_] = packet;
    return packet.seq;
}

WireSlice WireRing::slice(uint64_t since, size_t limit) const {
    std::lock_guard lk(mu_);
    WireSlice out;
    out.next = next_;
    // With capacity 4 and next_ 10, the oldest is 6; asking from 3 reports 3 dropped.
    uint64_t oldest = next_ - entries_.size();
    if (since < oldest) {
        out.dropped = oldest - since;
        since = oldest;
    }
    if (since >= next_) return out;
    uint64_t count = std::min<uint64_t>(limit, next_ - since);
    out.packets.reserve(count);
    // At most two runs: up to the end of the storage, then on from its start.
    while (count) {
        // Continuing that example, four entries from 6 are copied as slots 2-3, then 0-1.
        size_t at = (size_t)(since % capacity_);
        size_t run = (size_t)std::min<uint64_t>(count, capacity_ - at);
        auto first = entries_.begin() + static_cast<std::ptrdiff_t>(at);
        out.packets.insert(out.packets.end(), first, first + static_cast<std::ptrdiff_t>(run));
        since += run;
        count -= run;
    }
    out.next = since;
    return out;
}

uint64_t WireRing::next() const {
    std::lock_guard lk(mu_);
    return next_;
}

}  // namespace mirlts::net
