// The protocol's operations, behind the framing of server.cpp.
#pragma once

#include <string_view>

#include "host/server.h"

namespace mirlts::server {

Server::State* make_state(ClockMode clock, const BackendFactory& make_backend);
net::Result<net::Ok> start_state(Server::State& st);
ClockMode state_clock(const Server::State& st);
bool state_quit(const Server::State& st);

// Serves request `op`, adding its fields to `reply`; throws ProtocolError when it cannot be served.
void dispatch(Server::State& st, Session& session, std::string_view op, const Json& request, Json& reply);
void release_session(Server::State& st, Session& session);
void shutdown_state(Server::State& st);

}  // namespace mirlts::server
