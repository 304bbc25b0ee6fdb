// mirlts-agent's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mirlts::agent {

struct Options {
    std::string host_socket;   // empty: the host's default
    std::string rules;         // empty: the default file, which may be missing
    bool rules_named = false;  // given with --rules: then it must exist
    std::string listen;        // empty: the default
    std::string metrics, web;  // ADDR:PORT, empty when off
    bool metrics_allow_remote = false, web_allow_remote = false;
    bool force = false;
    bool verbose = false;
    std::optional<std::string> check;  // --check FILE
    bool help = false, version = false;
};

struct ParsedOptions {
    Options options;
    std::string error;  // a usage error, empty when none
};

ParsedOptions parse_options(const std::vector<std::string>& args);

// ADDR:PORT for --metrics and --web; nullopt with *why when malformed. `loopback` tells whether
// ADDR is a loopback address (127.0.0.0/8, ::1, localhost).
struct ListenAddr {
    std::string host;
    uint16_t port = 0;
    bool loopback = false;
};
std::optional<ListenAddr> parse_listen_addr(const std::string& text, std::string* why);

// /etc/mirlts/rules.conf for root, $XDG_CONFIG_HOME/mirlts/rules.conf (~/.config/...) otherwise;
// empty when neither a config home nor a home is set.
std::string default_rules_path(unsigned uid, const char* xdg_config_home, const char* home);
// /run/mirlts/agent.sock for root, $XDG_RUNTIME_DIR/mirlts/agent.sock otherwise; empty without one.
std::string default_listen_path(unsigned uid, const char* xdg_runtime_dir);

extern const char kUsage[];

}  // namespace mirlts::agent
