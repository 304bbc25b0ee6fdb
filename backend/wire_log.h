// The wire log around a host: the host reports what crossed its wire, the log numbers it, keeps
// the newest entries and answers `wire`; every other request goes to the host unchanged. A packet
// the host never saw (one that passed its queue by) is never reported, so never logged.
#pragma once

#include <memory>

#include "backend/wire_ring.h"

namespace mirlts::net {

class WireLog final : public Backend {
public:
    explicit WireLog(std::unique_ptr<Backend> host, size_t capacity = kWireLogEntries)
        : ring_(capacity), host_(std::move(host)) {
        host_->report_wire(&ring_);
    }
    ~WireLog() override { host_->report_wire(nullptr); }
    WireLog(const WireLog&) = delete;
    WireLog& operator=(const WireLog&) = delete;

    Backend& host() { return *host_; }

    const char* name() const override { return host_->name(); }
    Result<Ok> start() override { return host_->start(); }
    void quiesce() override { host_->quiesce(); }
    void stop() override { host_->stop(); }
    SimulatedTraffic* traffic() override { return host_->traffic(); }
    // It is the log; a log around it would see nothing this one does not.
    void report_wire(WireSink*) override {}
    WireSlice wire(uint64_t since, size_t limit = kWireLogEntries) const override { return ring_.slice(since, limit); }
    std::vector<FlowInfo> flows() const override { return host_->flows(); }
    std::optional<FlowInfo> flow(uint64_t flow) const override { return host_->flow(flow); }
    int64_t time() const override { return host_->time(); }
    std::optional<QueueStats> queue_stats() const override { return host_->queue_stats(); }

private:
    WireRing ring_;  // before the host: it outlives the host's last report
    std::unique_ptr<Backend> host_;
};

}  // namespace mirlts::net
