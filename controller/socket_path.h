// Where mirlts-host listens and mirltsctl connects when no path is given: both tools ask here, so
// they agree.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace mirlts::ctl {

struct SocketPath {
    std::string path;     // empty when there is no default
    std::string problem;  // then: what to set or give instead
};

inline constexpr char kHostSocketName[] = "host.sock";
inline constexpr char kAgentSocketName[] = "agent.sock";

// /run/mirlts/NAME for root, $XDG_RUNTIME_DIR/mirlts/NAME for anyone else (NAME: host.sock, or
// agent.sock for the agent's own socket). `option` names the flag that gives a path instead
// ("--socket", "--listen") in the message when there is no default.
SocketPath default_socket_path(uid_t uid, const char* xdg_runtime_dir, const std::string& option,
                               const char* name = kHostSocketName);
// The same for this process.
SocketPath default_socket_path(const std::string& option, const char* name = kHostSocketName);

}  // namespace mirlts::ctl
