#include "host/server.h"

#include <exception>

#include "host/server_ops.h"

namespace mirlts::server {

namespace {

// Strings from the peer may hold invalid UTF-8 (echoed ids, quoted field values); replace rather than fail.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json failure(const std::string& message) {
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = message;
    return reply;
}

}  // namespace

std::string error_line(const std::string& message) { return dump(failure(message)); }

Server::Server(ClockMode clock, BackendFactory make_backend) : state_(make_state(clock, make_backend)) {}

Server::~Server() { shutdown(); }

ClockMode Server::clock() const { return state_clock(*state_); }

net::Result<net::Ok> Server::start() { return start_state(*state_); }

bool Server::quit_requested() const { return state_quit(*state_); }

Json Server::serve(const Json& request, Session& session) {
    if (!request.is_object()) return failure("a request must be a JSON object");
    auto id = request.find("id");
    Json reply;
    try {
        auto op = request.find("op");
        if (op == request.end()) throw ProtocolError("missing field 'op'");
        if (!op->is_string()) throw ProtocolError("field 'op' must be a string");
        Json fields = Json::object();
        dispatch(*state_, session, op->get_ref<const std::string&>(), request, fields);
        reply = Json::object();
        reply["ok"] = true;
        if (id != request.end()) reply["id"] = *id;
        for (auto& [k, v] : fields.items()) reply[k] = std::move(v);
        return reply;
    } catch (const ProtocolError& e) {
        reply = failure(e.what());
    } catch (const std::bad_alloc&) {
        reply = failure("out of memory");
    } catch (const std::exception& e) {
        // Anything else escaping an op is a fault of ours; say so and keep serving.
        reply = failure(std::string("internal error: ") + e.what());
    }
    if (id != request.end()) reply["id"] = *id;
    return reply;
}

std::string Server::serve_line(std::string_view line, Session& session) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (json_nesting_depth(line) > kMaxJsonDepth)
        return error_line("request nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    Json request = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (request.is_discarded()) return error_line("malformed request: not a JSON object on one line");
    return dump(serve(request, session));
}

void Server::disconnect(Session& session) { release_session(*state_, session); }

void Server::shutdown() {
    if (state_) shutdown_state(*state_);
}

}  // namespace mirlts::server
