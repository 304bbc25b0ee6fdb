// The agent's own socket: JSON lines, one reply per request, in order. Only the agent's own user
// (or root) is served; a client that sends garbage gets error replies, one that sends a line too
// long or stops reading its replies is dropped, and the others never wait for either.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirlts::agent {

class SocketServer {
public:
    using Json = nlohmann::ordered_json;
    // The reply's fields for a request (its "op" is known to be a string); throws
    // std::invalid_argument for an error reply with that text.
    using Handler = std::function<Json(const std::string& op, const Json& request)>;

    static constexpr size_t kMaxRequestBytes = 65536;
    static constexpr size_t kMaxPendingReplyBytes = 4 << 20;

    // Binds `path` (mode 0600; its directory made 0700 when missing). A socket file nobody answers
    // on is replaced; one another process serves is an error. Throws std::runtime_error.
    SocketServer(const std::string& path, Handler handler);
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // Serves what is ready within `timeout`; also returns early when `wake_fd` or `other_fd`
    // becomes readable.
    void poll(std::chrono::milliseconds timeout, int wake_fd = -1, int other_fd = -1);
    size_t clients() const { return clients_.size(); }

private:
    struct Client {
        int fd = -1;
        std::string in, out;
        bool closing = false;  // flush what is queued, then close
    };
    void accept_clients();
    void serve(Client& c);
    void flush(Client& c);

    std::string path_;
    Handler handler_;
    int listen_fd_ = -1;
    std::vector<Client> clients_;
};

}  // namespace mirlts::agent
