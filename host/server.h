// The JSON-lines protocol server of mirlts-host: one host (a backend), served to one or more
// connections, one request at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "backend/backend.h"
#include "host/server_json.h"

namespace mirlts::server {

enum class ClockMode { Virtual, Real };

// Longest request line a connection may send; a longer one is answered with an error and skipped.
inline constexpr size_t kMaxLineBytes = 1 << 20;
// Nesting deeper than this is refused before parsing, so that nothing recurses on it.
inline constexpr size_t kMaxJsonDepth = 64;

struct PendingRequest;

// What one connection owns, so that its disconnect can release it.
struct Session {
    std::set<uint64_t> handles;      // controller handles it opened (only it may use them)
    std::set<uint64_t> reads;        // read requests it started and has not collected
    std::set<uint64_t> user_blocks;  // user memory it allocated and has not freed (only it may free them)
    // Set where several connections share the server: a long request (a send or recv of many
    // packets) is then served in slices by step(), and the others are served in between.
    bool yields = false;
    std::shared_ptr<PendingRequest> pending;  // the long request under way
};

// Builds the host's backend once the clock is chosen.
using BackendFactory = std::function<std::unique_ptr<net::Backend>()>;

class Server {
public:
    // Without a factory the host is the simulated one.
    explicit Server(ClockMode clock, BackendFactory make_backend = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    ClockMode clock() const;
    // The backend's start; call once before serving. A failure says which step failed and why.
    net::Result<net::Ok> start();

    // One request line in, one reply line out (without the line end). Never throws for bad input.
    std::string serve_line(std::string_view line, Session& session);
    // As serve_line, except that on a yielding session a long request returns nothing, leaving
    // the rest of its work to step().
    std::optional<std::string> begin_line(std::string_view line, Session& session);
    // One more slice of the session's long request; its reply line once it is done.
    std::optional<std::string> step(Session& session);
    // The reply to an already parsed request.
    Json serve(const Json& request, Session& session);
    // The connection is gone: close its handles (cleanup, then close) and drop what it still holds.
    void disconnect(Session& session);
    // A request that waits for an event (a read's completion) rather than works: when it wants to be
    // sliced again at the latest. Its connection's next request cuts the wait short (cut_short).
    std::optional<std::chrono::steady_clock::time_point> waits_until(const Session& session) const;
    void cut_short(Session& session);
    // Readable when a waited-for event may have come; drain it before slicing the waiting requests.
    int wake_fd() const;
    void drain_wake();
    // True once a `quit` request was served.
    bool quit_requested() const;
    // Closes what is still open, unloads the driver if it is loaded, then stops the backend; idempotent.
    void shutdown();

    struct State;
    struct StateDeleter {
        void operator()(State* st) const;
    };

private:
    std::string serve_rest(Session& session);

    std::unique_ptr<State, StateDeleter> state_;
};

// The reply to a line that is not a request at all.
std::string error_line(const std::string& message);

}  // namespace mirlts::server
