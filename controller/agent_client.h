// mirltsctl's side of a running mirlts-agent's socket: its requests, and their replies as text.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "controller/json_lines.h"

namespace mirlts::ctl {

// The agent answered the request with an error reply (a rules file with errors on reload, ...).
struct AgentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class AgentClient {
public:
    using Json = JsonLinesClient::Json;

    // Throws TransportError when no agent answers at `path`.
    explicit AgentClient(const std::string& path);

    // One request by its op ("status", "rules", "apps", "flows", "reload"); the reply as sent.
    // Throws AgentError for an error reply, TransportError for a lost connection.
    Json call(const std::string& op);

private:
    JsonLinesClient conn_;
};

// The ops `mirltsctl agent OP` sends.
const std::vector<std::string>& agent_ops();

// The reply of `op` for a person to read, one entry per line.
std::vector<std::string> format_agent_reply(const std::string& op, const AgentClient::Json& reply);

struct AgentTopOptions {
    std::optional<uint64_t> count;  // screens, then it ends
    std::chrono::milliseconds every{1000};
    bool json = false;
    bool terminal = false;  // redraw one screen instead of a block per screen
    // Waits up to the given time; true when the user asked to quit.
    std::function<bool(std::chrono::milliseconds)> wait_quit;
};

// `top` while an agent holds the driver: once per `every`, the agent's status, its application
// lines with their flows and byte rates, and the flows that started and ended. Returns the screens shown.
uint64_t agent_top(AgentClient& agent, std::ostream& out, const AgentTopOptions& options);

}  // namespace mirlts::ctl
