// The live view's command-line options as the agent took them, checked into ServerOptions.
#pragma once

#include <optional>
#include <string>

#include "live/server.h"

namespace mirlts::live {

struct CommandLine {
    std::string metrics, web;  // ADDR:PORT as given; empty when absent
    bool metrics_allow_remote = false, web_allow_remote = false;
};

// Checks the addresses: parsed, and on loopback unless allowed elsewhere. Returns nothing with
// `error` set otherwise. token_path is left to the caller.
std::optional<ServerOptions> server_options(const CommandLine& cl, std::string& error);

}  // namespace mirlts::live
