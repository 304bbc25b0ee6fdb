#include "host/server.h"

#include <exception>

#include "host/server_ops.h"
#include "host/server_state.h"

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

Json success(const Json& id, Json& fields) {
    Json reply = Json::object();
    reply["ok"] = true;
    if (!id.is_discarded()) reply["id"] = id;
    for (auto& [k, v] : fields.items()) reply[k] = std::move(v);
    return reply;
}

// Runs `work`, turning what escapes it into the failure reply.
template <class Fn>
std::optional<Json> guarded(const Json& id, Fn&& work) {
    Json reply;
    try {
        return work();
    } catch (const ProtocolError& e) {
        reply = failure(e.what());
    } catch (const std::bad_alloc&) {
        reply = failure("out of memory");
    } catch (const std::exception& e) {
        // Anything else escaping an op is a fault of ours; say so and keep serving.
        reply = failure(std::string("internal error: ") + e.what());
    }
    if (!id.is_discarded()) reply["id"] = id;
    return reply;
}

// A reply line whose id is the request's own text: a number JSON cannot hold exactly (beyond 64
// bits, or with a fraction) goes back as it came. `ok` leads every reply, so the id follows it.
std::string dump_with_id_text(Json reply, const std::string& id_text) {
    if (id_text.empty()) return dump(reply);
    reply.erase("id");
    std::string out = dump(reply);
    size_t after_ok = out.find(',');
    if (after_ok == std::string::npos) after_ok = out.size() - 1;
    out.insert(after_ok, ",\"id\":" + id_text);
    return out;
}

}  // namespace

std::string error_line(const std::string& message) { return dump(failure(message)); }

Server::Server(ClockMode clock, BackendFactory make_backend) : state_(make_state(clock, make_backend)) {}

Server::~Server() { shutdown(); }

ClockMode Server::clock() const { return state_clock(*state_); }

net::Result<net::Ok> Server::start() { return start_state(*state_); }

bool Server::quit_requested() const { return state_quit(*state_); }

std::optional<std::chrono::steady_clock::time_point> Server::waits_until(const Session& session) const {
    if (!session.pending) return std::nullopt;
    return session.pending->until;
}

void Server::cut_short(Session& session) {
    if (session.pending && session.pending->until) session.pending->cut_short = true;
}

int Server::wake_fd() const { return state_->wake->fd(); }

void Server::drain_wake() { state_->wake->drain(); }

namespace {

// Serves `request` up to its first slice of work when it is a long one left in `session.pending`.
std::optional<Json> begin(Server::State& st, const Json& request, Session& session) {
    if (!request.is_object()) return failure("a request must be a JSON object");
    if (session.pending) return failure("internal error: a request is already under way on this connection");
    auto it = request.find("id");
    Json id = it == request.end() ? Json(Json::value_t::discarded) : *it;
    return guarded(id, [&]() -> std::optional<Json> {
        auto op = request.find("op");
        if (op == request.end()) throw ProtocolError("missing field 'op'");
        if (!op->is_string()) throw ProtocolError("field 'op' must be a string");
        Json fields = Json::object();
        dispatch(st, session, op->get_ref<const std::string&>(), request, fields);
        if (session.pending) {
            session.pending->id = id;
            return std::nullopt;
        }
        return success(id, fields);
    });
}

std::optional<Json> step_pending(Session& session) {
    if (!session.pending) return failure("internal error: no request under way on this connection");
    std::shared_ptr<PendingRequest> p = session.pending;
    auto reply = guarded(p->id, [&]() -> std::optional<Json> {
        Json fields = Json::object();
        if (!p->slice(fields)) return std::nullopt;
        return success(p->id, fields);
    });
    if (reply) session.pending.reset();
    return reply;
}

}  // namespace

Json Server::serve(const Json& request, Session& session) {
    auto reply = begin(*state_, request, session);
    while (!reply) reply = step_pending(session);
    return *reply;
}

std::optional<std::string> Server::begin_line(std::string_view line, Session& session) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The parser would stop at a NUL and take what came before it for the whole request.
    if (line.find('\0') != std::string_view::npos) return error_line("malformed request: the line holds a NUL byte");
    if (json_nesting_depth(line) > kMaxJsonDepth)
        return error_line("request nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    Json request = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (request.is_discarded()) return error_line("malformed request: not a JSON object on one line");
    std::string id_text;
    if (request.is_object()) {
        auto id = request.find("id");
        if (id != request.end() && id->is_number_float())
            id_text = std::string(top_level_number_text(line, "id").value_or(""));
    }
    auto reply = begin(*state_, request, session);
    if (!reply) {
        session.pending->id_text = std::move(id_text);
        if (!session.yields) return serve_rest(session);
        return std::nullopt;
    }
    return dump_with_id_text(std::move(*reply), id_text);
}

std::optional<std::string> Server::step(Session& session) {
    std::string id_text = session.pending ? session.pending->id_text : std::string();
    auto reply = step_pending(session);
    if (!reply) return std::nullopt;
    return dump_with_id_text(std::move(*reply), id_text);
}

std::string Server::serve_rest(Session& session) {
    std::optional<std::string> reply;
    while (!reply) reply = step(session);
    return *reply;
}

std::string Server::serve_line(std::string_view line, Session& session) {
    auto reply = begin_line(line, session);
    return reply ? *reply : serve_rest(session);
}

void Server::disconnect(Session& session) {
    // A long request of a connection that is gone has no one to answer.
    session.pending.reset();
    release_session(*state_, session);
}

void Server::shutdown() {
    if (state_) shutdown_state(*state_);
}

}  // namespace mirlts::server
