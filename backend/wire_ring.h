// The wire log as a bounded ring: the newest kWireLogEntries entries, numbered from 0 in the order
// they were logged. Safe to log from one thread while another reads. Its storage is taken once, for
// the whole capacity, so logging a packet allocates nothing.
#pragma once

#include <mutex>
#include <vector>

#include "backend/backend.h"

namespace mirlts::net {

class WireRing final : public WireSink {
public:
    explicit WireRing(size_t capacity = kWireLogEntries);

    void packet(const WirePacket& packet) override { log(packet); }

    // Numbers `packet` (its `seq` is overwritten) and keeps it, forgetting the oldest entry when full.
    uint64_t log(WirePacket packet);
    // At most `limit` entries from `since`; one older than the ring starts at the oldest kept one.
    WireSlice slice(uint64_t since, size_t limit) const;
    // The sequence number the next entry gets.
    uint64_t next() const;

private:
    mutable std::mutex mu_;
    size_t capacity_;
    // Entry `seq` at seq % capacity_. Reserved whole and filled up to the capacity, then written
    // over: pages of a log never that full are never touched.
    std::vector<WirePacket> entries_;
    uint64_t next_ = 0;
};

}  // namespace mirlts::net
