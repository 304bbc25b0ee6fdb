// The wire log as a bounded ring: the newest kWireLogEntries entries, numbered from 0 in the order
// they were logged. Safe to log from one thread while another reads.
#pragma once

#include <deque>
#include <mutex>

#include "backend/backend.h"

namespace mirlts::net {

class WireRing {
public:
    explicit WireRing(size_t capacity = kWireLogEntries) : capacity_(capacity ? capacity : 1) {}

    // Numbers `packet` (its `seq` is overwritten) and keeps it, forgetting the oldest entry when full.
    uint64_t log(WirePacket packet);
    // At most `limit` entries from `since`; one older than the ring starts at the oldest kept one.
    WireSlice slice(uint64_t since, size_t limit) const;
    // The sequence number the next entry gets.
    uint64_t next() const;

private:
    mutable std::mutex mu_;
    size_t capacity_;
    std::deque<WirePacket> entries_;
    uint64_t next_ = 0;
};

}  // namespace mirlts::net
