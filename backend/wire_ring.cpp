/*
 * Keeps logged packets in a deque under one mutex and copies ranges out by sequence number.
 * Numbers are consecutive, so a position is found by subtraction, without a search.
 */
#include "backend/wire_ring.h"

#include <algorithm>

namespace mirlts::net {

uint64_t WireRing::log(WirePacket packet) {
    std::lock_guard lk(mu_);
    packet.seq = next_++;
    if (entries_.size() == capacity_) entries_.pop_front();
    entries_.push_back(packet);
    return packet.seq;
}

WireSlice WireRing::slice(uint64_t since, size_t limit) const {
    std::lock_guard lk(mu_);
    WireSlice out;
    out.next = next_;
    // With next_ 10 and 4 entries kept, oldest is 6; asking from 3 reports 3 dropped and starts at
    // 6.
    uint64_t oldest = next_ - entries_.size();
    if (since < oldest) {
        out.dropped = oldest - since;
        since = oldest;
    }
    if (since >= next_) return out;
    uint64_t count = std::min<uint64_t>(limit, next_ - since);
    auto first = entries_.begin() + static_cast<std::ptrdiff_t>(since - oldest);
    out.packets.assign(first, first + static_cast<std::ptrdiff_t>(count));
    out.next = since + count;
    return out;
}

uint64_t WireRing::next() const {
    std::lock_guard lk(mu_);
    return next_;
}

}  // namespace mirlts::net
