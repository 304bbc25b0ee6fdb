// One request line out, one reply line back, over a Unix stream socket: the framing that both the
// host's protocol and the agent's socket use.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/line_reader.h"

namespace mirlts::ctl {

class JsonLinesClient {
public:
    using Json = nlohmann::ordered_json;

    // `peer` names the other end in errors ("host", "agent"); `hint` follows a failed connect.
    // Throws TransportError when the connect fails.
    JsonLinesClient(const std::string& path, std::string peer, const std::string& hint,
                    std::chrono::milliseconds reply_timeout);
    ~JsonLinesClient();
    JsonLinesClient(const JsonLinesClient&) = delete;
    JsonLinesClient& operator=(const JsonLinesClient&) = delete;

    // Sends `req` and returns the reply object as it came, "ok": false included. Throws
    // TransportError for a lost connection, a silent peer or a line that is not a JSON object.
    Json exchange(const Json& req);
    // As exchange, and an "ok": false reply becomes a TransportError carrying the peer's error text.
    Json request(const Json& req);
    // The halves of exchange, for a reply that is collected later: replies come in request order.
    void send(const Json& req);
    Json receive();
    // The next reply if a whole one has come; never waits.
    std::optional<Json> try_receive();
    // `reply` to `req` as request() returns it.
    Json checked(const Json& req, Json reply) const;
    int fd() const { return fd_; }

private:
    std::string read_line();
    Json parse_reply(const std::string& line) const;

    int fd_ = -1;
    std::string peer_;
    std::chrono::milliseconds timeout_;
    LineReader lines_;
};

}  // namespace mirlts::ctl
