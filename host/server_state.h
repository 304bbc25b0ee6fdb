// What the protocol server keeps between requests, shared by the files of its operations.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "host/server.h"
#include "platform/user.h"

namespace mirlts::server {

// A read sent by a `read` request: the user buffer stays alive until the driver completes it.
struct ReadRequest {
    platform::user::Request request;
    void* buffer = nullptr;
    size_t len = 0;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::string data;  // hex of the whole buffer once done
};

// Written by whichever thread completes a read that a request waits on; the socket server polls
// it. Shared with the completion hooks, which may run after the state is gone.
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;
    int fd() const { return fd_; }
    void notify() const;
    void drain() const;

private:
    int fd_ = -1;
};

struct Server::State {
    ClockMode clock = ClockMode::Virtual;
    bool quit = false;
    bool loaded = false;
    bool shut_down = false;
    std::unique_ptr<net::Backend> net;
    bool started = false;

    uint64_t next_handle = 1;
    std::map<uint64_t, HANDLE> handles;
    uint64_t next_request = 1;
    std::map<uint64_t, ReadRequest> reads;
    std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
    // Blocks from `user_alloc` and the connection that holds them. Only these may be freed by
    // request: any other live block is a buffer of the server's own (a pending read's), and an
    // address freed by one connection and reused by another must not be freed at the first one's
    // disconnect. Their lengths bound what a connection may read or write through `user_read` and
    // `user_write`.
    struct UserBlock {
        Session* owner;
        uint64_t len;
    };
    std::map<uint64_t, UserBlock> user_blocks;
};

// A long request under way: its reply waits until the last slice of its work is done.
struct PendingRequest {
    Json id = Json(Json::value_t::discarded);  // discarded: the request had none
    std::string id_text;                       // the id as the request wrote it, where JSON cannot carry it exactly
    // Does one slice of the work; true once done, with the reply's fields in `fields`.
    std::function<bool(Json& fields)> slice;
    // Set for a request that waits for an event rather than works: it is sliced again when the wake
    // signal fires, at this time, or when its connection sends more (then `cut_short` is set).
    std::optional<std::chrono::steady_clock::time_point> until;
    bool cut_short = false;
};

// Packets a long send or recv classifies before the other connections get their turn.
inline constexpr uint32_t kPacketsPerSlice = 64;

using State = Server::State;
using OpFn = void (*)(State&, Session&, const Json&, Json&);

struct Op {
    const char* name;
    OpFn fn;
};

// The controller's side: open, close, irp, ioctl, read, read_result, user_*.
extern const Op kUserOps[];
extern const size_t kUserOpCount;
// The network and the engine: flow_*, send, recv, wire, flows, process_add, engine.
extern const Op kNetOps[];
extern const size_t kNetOpCount;

inline uint64_t status_field(NTSTATUS status) { return static_cast<uint32_t>(status); }

// Refuses `op` unless the backend makes traffic up on request.
// The backend's made-up side, for a request only it offers; refused, naming the backend, otherwise.
net::SimulatedTraffic& require_simulated(const State& st, const char* op);

// Closes every handle and collects every read of `session`.
void release_user_session(State& st, Session& session);

}  // namespace mirlts::server
