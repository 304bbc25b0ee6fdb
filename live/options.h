// The agent's command-line options of the live view.
#pragma once

#include <optional>
#include <string>

#include "live/server.h"

namespace mirlts::live {

inline constexpr const char* kOptionsUsage =
    "  --metrics ADDR:PORT      serve Prometheus metrics at http://ADDR:PORT/metrics (loopback only\n"
    "                           unless --metrics-allow-remote)\n"
    "  --metrics-allow-remote   let --metrics listen on an address other than loopback\n"
    "  --web ADDR:PORT          serve the live dashboard (loopback only unless --web-allow-remote)\n"
    "  --web-allow-remote       let --web listen on an address other than loopback\n";

struct CommandLine {
    std::string metrics, web;  // as given; empty when absent
    bool metrics_allow_remote = false, web_allow_remote = false;
};

enum class Take { not_ours, taken, error };

// Looks at argv[i]: one of the options above (with its value in argv[i + 1], or as --opt=VALUE) is
// taken into `cl` and `i` moved to its last word. A missing value is an error, with `error` set.
Take take_option(int argc, char** argv, int& i, CommandLine& cl, std::string& error);

// Checks the addresses: parsed, and on loopback unless allowed elsewhere. Returns nothing with
// `error` set otherwise. token_path is left to the caller.
std::optional<ServerOptions> server_options(const CommandLine& cl, std::string& error);

}  // namespace mirlts::live
