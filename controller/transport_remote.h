// The remote transport: the controller's side of mirlts-host's JSON-lines protocol over its Unix
// socket (`mirlts-host --listen PATH`).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "controller/json_lines.h"
#include "controller/transport.h"

namespace mirlts::ctl {

class RemoteTransport final : public Transport {
public:
    using Json = nlohmann::ordered_json;

    // Connects to the socket at `path`; throws TransportError when that fails.
    explicit RemoteTransport(const std::string& path);
    ~RemoteTransport() override;

    // One request and its reply. A reply with "ok": false becomes a TransportError carrying the
    // host's error text; so does a lost connection.
    Json request(Json req);

    // Host lifecycle requests a controller may need on a fresh host: the driver is not loaded at start.
    uint32_t load_driver();
    // Unloads the driver if it is loaded, then loads it: a fresh load serves a new controller.
    uint32_t reload_driver();
    // Whether a controller holds the driver's control handle now. The driver adds its
    // re-authorization filters when a controller opens it and removes them when that handle goes.
    bool controller_attached();

    uint32_t open(const std::string& path, bool privileged) override;
    void close() override;
    bool is_open() const override { return handle_ != 0; }
    IoReply ioctl(uint32_t code, const Buffer& in, const Buffer& out) override;
    IoReply ioctl_user(uint32_t code, const Buffer& in, const Buffer& out, const std::vector<UserWrite>& writes,
                       const std::vector<UserRead>& reads, std::vector<Bytes>* back) override;
    uint64_t user_alloc(size_t len) override;
    void user_write(uint64_t addr, const Bytes& bytes) override;
    Bytes user_read(uint64_t addr, size_t len) override;
    void user_free(uint64_t addr) override;
    uint64_t read_start(uint32_t len) override;
    std::optional<ReadResult> read_poll(uint64_t read) override;
    std::optional<ReadResult> read_wait(uint64_t read, std::chrono::milliseconds timeout) override;
    bool read_arm(uint64_t read, std::chrono::milliseconds wait) override;
    bool read_start_arm(uint32_t len, std::chrono::milliseconds wait) override;
    std::optional<Started> read_start_poll() override;
    int wait_fd() const override { return armed_ ? conn_.fd() : -1; }
    std::optional<DebugLines> debug_lines(uint64_t since) override;

private:
    std::optional<std::optional<Json>> armed_reply(uint64_t id, const char* op);
    bool arm(Json req, uint64_t id, std::chrono::milliseconds wait);
    Json ioctl_request(const char* op, uint32_t code, const Buffer& in, const Buffer& out) const;
    IoReply io_reply_of(const Json& reply, const Buffer& out) const;

    JsonLinesClient conn_;
    uint64_t handle_ = 0;
    // A read_result (or read) that the host holds until the read completes (its "wait_ms"): the read
    // (kStarting for a read just started), and its reply once another request had to read it first.
    static constexpr uint64_t kStarting = UINT64_MAX;
    std::optional<uint64_t> armed_;
    std::optional<std::pair<uint64_t, Json>> early_;
    bool host_waits_ = true;       // false once a host answered a wait at once (it predates "wait_ms")
    bool host_ioctl_user_ = true;  // false once a host did not know "ioctl_user"
};

}  // namespace mirlts::ctl
