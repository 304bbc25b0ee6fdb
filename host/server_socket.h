// Serving the protocol on a Unix stream socket: the controller's door on a real host, so only the
// server's own user (or root) gets in, and the socket lives in a directory nobody else can write.
#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

#include "host/server.h"

namespace mirlts::server {

// Prepares PATH for binding: its directory is created with mode 0700 if missing, and must otherwise
// be a directory owned by this user (or root when running as root) that no one else can write; a
// stale socket of ours is removed. Returns an empty string, or why PATH cannot be used.
std::string check_socket_path(const std::string& path);

// A socket bound and listening at `path` (mode 0600), not yet served.
struct BoundSocket {
    int fd = -1;  // -1: not bound
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Checks PATH as check_socket_path does and binds it, so that a start-up can find an unusable path
// before it changes anything else. On failure `fd` is -1 and `problem` says why.
BoundSocket bind_socket(const std::string& path, std::string* problem);
// Closes the socket and removes its file, if the file is still the one it bound.
void release_socket(BoundSocket& bound);
// Serves a bound socket as serve_socket does, and releases it at the end.
int serve_socket(Server& server, BoundSocket& bound, const std::function<int()>& tick = {}, bool verbose = false);

// Listens on PATH (mode 0600) and serves every connection until `quit`, SIGINT or SIGTERM; a
// disconnect closes what that connection opened. Requests are served one at a time across all
// connections and in order within one. Returns the process exit status. `tick`, when given, runs
// between requests whenever it is due; it returns the milliseconds until it is due again. With
// `verbose`, connections, requests and refusals are told on standard error.
int serve_socket(Server& server, const std::string& path, const std::function<int()>& tick = {}, bool verbose = false);

}  // namespace mirlts::server
