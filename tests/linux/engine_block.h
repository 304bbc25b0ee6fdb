// A block filter the test adds through the engine, as the simulated host's tests do, kept apart
// from the suites that include the host's socket headers (the platform's address family values
// differ from them).
#pragma once

#include <cstdint>

namespace linux_test {

// Blocks IPv4 connects to `remote_port` at the ALE connect layer while it lives.
class ConnectBlock {
public:
    explicit ConnectBlock(uint16_t remote_port);
    ~ConnectBlock();
    ConnectBlock(const ConnectBlock&) = delete;
    ConnectBlock& operator=(const ConnectBlock&) = delete;
    bool ok() const { return id_ != 0; }

private:
    void* engine_ = nullptr;
    uint64_t id_ = 0;
};

}  // namespace linux_test
