#include "controller/socket_path.h"

#include <unistd.h>

#include <cstdlib>

namespace mirlts::ctl {

SocketPath default_socket_path(uid_t uid, const char* xdg_runtime_dir, const std::string& option, const char* name) {
    if (uid == 0) return {std::string("/run/mirlts/") + name, ""};
    std::string dir = xdg_runtime_dir ? xdg_runtime_dir : "";
    // A relative or empty value would put the socket wherever the tool was started, or at the
    // filesystem root; neither is a place two tools would agree on.
    if (dir.empty() || dir[0] != '/') {
        return {"",
                std::string(dir.empty() ? "XDG_RUNTIME_DIR is not set" : "XDG_RUNTIME_DIR is not an absolute path") +
                    ", so there is no default socket path: set XDG_RUNTIME_DIR to your runtime directory "
                    "(usually /run/user/" +
                    std::to_string(uid) + ") or give " + option + " PATH"};
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return {dir + "/mirlts/" + name, ""};
}

SocketPath default_socket_path(const std::string& option, const char* name) {
    return default_socket_path(geteuid(), std::getenv("XDG_RUNTIME_DIR"), option, name);
}

}  // namespace mirlts::ctl
