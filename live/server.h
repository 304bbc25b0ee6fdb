// The agent's HTTP face: GET /metrics for a Prometheus server, and the read-only dashboard.
// Both read only Snapshots the provider hands out; the provider is called on the HTTP threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "live/endpoint.h"
#include "live/snapshot.h"

namespace mirlts::live {

struct ServerOptions {
    std::optional<Endpoint> metrics;  // serve GET /metrics here
    std::optional<Endpoint> web;      // serve the dashboard here
    // Where the dashboard's token is written; empty: default_runtime_dir() + "/dashboard.token".
    std::string token_path;
};

class Server {
public:
    using Provider = std::function<Snapshot()>;

    Server(ServerOptions options, Provider provider);
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds every endpoint, writes the token file when the dashboard is on, and starts serving.
    // Throws std::runtime_error naming the address or file that failed; nothing is left running then.
    void start();
    // Stops serving and waits for the HTTP threads; requests in progress finish first. Removes the
    // token file. Idempotent.
    void stop();

    // After start: the ports bound (useful when the options asked for port 0), 0 when that part is off.
    uint16_t metrics_port() const;
    uint16_t web_port() const;
    // After start, with the dashboard on: "http://ADDR:PORT/?token=TOKEN".
    std::string dashboard_url() const;
    const std::string& token() const;
    const std::string& token_path() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The snapshot as the dashboard's script reads it (GET /api/snapshot).
std::string snapshot_json(const Snapshot& s);

}  // namespace mirlts::live
