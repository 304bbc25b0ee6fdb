/*
 * Connects in the constructor, then writes each request as one JSON line and reads each reply back
 * through LineReader, whose buffer lives as long as the connection. Nothing here ties a reply to
 * its request except order, so sends and receives must pair up. request adds to exchange the test
 * of the reply's "ok" field.
 */
#include "controller/json_lines.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "controller/status.h"

namespace mirlts::ctl {

JsonLinesClient::JsonLinesClient(const std::string& path, std::string peer, const std::string& hint,
                                 std::chrono::milliseconds reply_timeout)
    : peer_(std::move(peer)), timeout_(reply_timeout) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The >= leaves room for the terminating NUL that memcpy copies too: with a 108-byte sun_path
    // the longest path is 107 characters.
    if (path.size() >= sizeof addr.sun_path) throw TransportError("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw TransportError(std::string("cannot create a socket: ") + std::strerror(errno));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Kept because close may change errno. The close is needed here, since a destructor does
        // not run for an object whose constructor throws.
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        throw TransportError("cannot connect to " + path + ": " + std::strerror(e) +
                             (hint.empty() ? "" : " (" + hint + ")"));
    }
}

JsonLinesClient::~JsonLinesClient() {
    if (fd_ >= 0) ::close(fd_);
}

std::string JsonLinesClient::read_line() {
    std::string line;
    switch (lines_.next(fd_, &line, static_cast<int>(timeout_.count()))) {
        case LineReader::Status::Line:
            return line;
        case LineReader::Status::Timeout:
            throw TransportError("the " + peer_ + " did not answer within " + std::to_string(timeout_.count() / 1000) +
                                 " s");
        case LineReader::Status::Closed:
            break;
    }
    throw TransportError("the " + peer_ + " closed the connection");
}

void JsonLinesClient::send(const Json& req) {
    if (fd_ < 0) throw TransportError("not connected");
    // dump without an indent writes one line and escapes newlines inside strings, so the appended
    // one is the only line end.
    std::string line = req.dump() + "\n";
    size_t off = 0;
    while (off < line.size()) {
        // A stream socket may take just part of the line; off moves on until all of it is sent.
        // MSG_NOSIGNAL turns a gone peer into an EPIPE error instead of a SIGPIPE.
        ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw TransportError("the " + peer_ + " closed the connection");
        off += static_cast<size_t>(n);
    }
}

JsonLinesClient::Json JsonLinesClient::parse_reply(const std::string& line) const {
    Json reply;
    try {
        reply = Json::parse(line);
    } catch (const Json::parse_error&) {
        throw TransportError("the " + peer_ + " sent a line that is not JSON");
    }
    if (!reply.is_object()) throw TransportError("the " + peer_ + " sent a reply that is not an object");
    return reply;
}

JsonLinesClient::Json JsonLinesClient::receive() {
    if (fd_ < 0) throw TransportError("not connected");
    return parse_reply(read_line());
}

std::optional<JsonLinesClient::Json> JsonLinesClient::try_receive() {
    if (fd_ < 0) throw TransportError("not connected");
    std::string line;
    // A zero timeout polls without blocking; part of a reply stays in lines_ for the next call.
    switch (lines_.next(fd_, &line, 0)) {
        case LineReader::Status::Line:
            return parse_reply(line);
        case LineReader::Status::Timeout:
            return std::nullopt;
        case LineReader::Status::Closed:
            break;
    }
    throw TransportError("the " + peer_ + " closed the connection");
}

JsonLinesClient::Json JsonLinesClient::exchange(const Json& req) {
    // A reply still owed to an earlier send must be collected first, or receive returns that one
    // here.
    send(req);
    return receive();
}

JsonLinesClient::Json JsonLinesClient::checked(const Json& req, Json reply) const {
    // A reply without "ok" counts as refused.
    if (reply.value("ok", false) != true) {
        std::string err = reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>()
                                                                                : "request refused";
        throw TransportError(peer_ + " refused '" + req.value("op", std::string("?")) + "': " + err);
    }
    return reply;
}

JsonLinesClient::Json JsonLinesClient::request(const Json& req) { return checked(req, exchange(req)); }

}  // namespace mirlts::ctl
