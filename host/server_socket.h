// Serving the protocol on a Unix stream socket: the controller's door on a real host, so only the
// server's own user (or root) gets in, and the socket lives in a directory nobody else can write.
#pragma once

#include <functional>
#include <string>

#include "host/server.h"

namespace mirlts::server {

// Prepares PATH for binding: its directory is created with mode 0700 if missing, and must otherwise
// be a directory owned by this user (or root when running as root) that no one else can write; a
// stale socket of ours is removed. Returns an empty string, or why PATH cannot be used.
std::string check_socket_path(const std::string& path);

// Listens on PATH (mode 0600) and serves every connection until `quit`, SIGINT or SIGTERM; a
// disconnect closes what that connection opened. Requests are served one at a time across all
// connections and in order within one. Returns the process exit status. `tick`, when given, runs
// between requests whenever it is due; it returns the milliseconds until it is due again. With
// `verbose`, connections, requests and refusals are told on standard error.
int serve_socket(Server& server, const std::string& path, const std::function<int()>& tick = {},
                 bool verbose = false);

}  // namespace mirlts::server
