// The simulated host's network: addresses, processes, flows and the packets sent and received on
// them, as a small host stack would pass them through the filtering engine's layers; it reports what
// left the host and what was delivered to it to the wire log around it.
//
// Every call finishes its classifies and flow-delete calls before it returns. Work the engine defers
// (re-authorization, send completions, injected packets leaving) runs during the next clock advance.
#pragma once

#include <memory>

#include "backend/backend.h"

namespace mirlts::net {

class NetHost final : public Backend, public SimulatedTraffic {
public:
    // Becomes the engine's network stack (injected sends leave through this host). One at a time.
    NetHost();
    ~NetHost() override;
    NetHost(const NetHost&) = delete;
    NetHost& operator=(const NetHost&) = delete;

    const char* name() const override { return "sim"; }
    SimulatedTraffic* traffic() override { return this; }

    Result<Ok> process_add(uint64_t pid, std::optional<std::string> image, const std::string& short_name) override;
    Result<FlowOpened> flow_open(const FlowOpenRequest& request) override;
    Result<Ok> flow_close(uint64_t flow) override;
    Result<SendResult> send(const SendRequest& request) override;
    Result<RecvResult> recv(const RecvRequest& request) override;
    Result<int64_t> advance(uint64_t microseconds) override;

    void report_wire(WireSink* sink) override;
    std::vector<FlowInfo> flows() const override;
    std::optional<FlowInfo> flow(uint64_t flow) const override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace mirlts::net
