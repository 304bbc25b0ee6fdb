// Where mirlts-host listens and mirltsctl connects when no path is given: both tools ask here, so
// they agree.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace mirlts::ctl {

struct SocketPath {
    std::string path;  // empty when there is no default
    std::string problem;  // then: what to set or give instead
};

// /run/mirlts/host.sock for root, $XDG_RUNTIME_DIR/mirlts/host.sock for anyone else. `option` names
// the flag that gives a path instead ("--socket", "--listen") in the message when there is no default.
SocketPath default_socket_path(uid_t uid, const char* xdg_runtime_dir, const std::string& option);
// The same for this process.
SocketPath default_socket_path(const std::string& option);

}  // namespace mirlts::ctl
