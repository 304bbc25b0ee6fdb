// How the controller reaches the driver: one device handle and the controller's user memory,
// either in this process (the stand-in's user-mode side) or in a mirlts-host over its Unix socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/records.h"

namespace mirlts::ctl {

struct IoReply {
    uint32_t status = 0;
    uint64_t information = 0;
    Bytes out;  // the output buffer after the call; empty when it was null or given by address
};

// Where a buffer of a device control request is.
struct Buffer {
    enum class Kind { Null, Bytes, Address } kind = Kind::Null;
    Bytes bytes;        // Kind::Bytes: the input's contents (an output's length is `len`)
    uint64_t addr = 0;  // Kind::Address: a user address from user_alloc
    uint32_t len = 0;

    static Buffer null(uint32_t len = 0) { return {Kind::Null, {}, 0, len}; }
    static Buffer in(Bytes b) {
        auto len = static_cast<uint32_t>(b.size());
        return {Kind::Bytes, std::move(b), 0, len};
    }
    static Buffer out(uint32_t len) { return {Kind::Bytes, {}, 0, len}; }
    static Buffer at(uint64_t addr, uint32_t len) { return {Kind::Address, {}, addr, len}; }
};

class Transport {
public:
    virtual ~Transport() = default;

    // Opens the control device; returns the status. At most one handle per transport.
    virtual uint32_t open(const std::string& path, bool privileged) = 0;
    // Cleanup and close of the handle; nothing when none is open.
    virtual void close() = 0;
    virtual bool is_open() const = 0;

    virtual IoReply ioctl(uint32_t code, const Buffer& in, const Buffer& out) = 0;

    // A device control request with user memory written before it and read after it (*back gets
    // one block per read), where the transport can, in one exchange.
    struct UserWrite {
        uint64_t addr;
        Bytes bytes;
    };
    struct UserRead {
        uint64_t addr;
        size_t len;
    };
    virtual IoReply ioctl_user(uint32_t code, const Buffer& in, const Buffer& out, const std::vector<UserWrite>& writes,
                               const std::vector<UserRead>& reads, std::vector<Bytes>* back) {
        for (const UserWrite& w : writes) user_write(w.addr, w.bytes);
        IoReply r = ioctl(code, in, out);
        back->clear();
        for (const UserRead& rd : reads) back->push_back(user_read(rd.addr, rd.len));
        return r;
    }

    // The controller's user memory (zero-filled blocks).
    virtual uint64_t user_alloc(size_t len) = 0;
    virtual void user_write(uint64_t addr, const Bytes& bytes) = 0;
    virtual Bytes user_read(uint64_t addr, size_t len) = 0;
    virtual void user_free(uint64_t addr) = 0;

    // A read of `len` bytes that may stay pending.
    struct ReadResult {
        uint32_t status = 0;
        uint64_t information = 0;
        Bytes data;  // the whole buffer
    };
    virtual uint64_t read_start(uint32_t len) = 0;
    // The result once the driver completed the read (each read is collected once).
    virtual std::optional<ReadResult> read_poll(uint64_t read) = 0;
    // Waits up to `timeout` for the read. In-process under the virtual clock nothing else can
    // complete it meanwhile, so this is a poll there.
    virtual std::optional<ReadResult> read_wait(uint64_t read, std::chrono::milliseconds timeout) = 0;
    // Asks to be told when the read completes, for at most `wait`, without blocking: wait_fd()
    // becomes readable when the read completed or the wait ended, and read_poll collects it. False
    // where the transport cannot (nothing was asked): poll instead.
    virtual bool read_arm(uint64_t read, std::chrono::milliseconds wait) {
        (void)read;
        (void)wait;
        return false;
    }
    // As read_start, with the reply held for up to `wait` until the read completes: when wait_fd()
    // is readable, read_start_poll gives the read and, if it completed, its result. False where the
    // transport cannot (nothing was sent).
    virtual bool read_start_arm(uint32_t len, std::chrono::milliseconds wait) {
        (void)len;
        (void)wait;
        return false;
    }
    struct Started {
        uint64_t read = 0;
        std::optional<ReadResult> result;
    };
    virtual std::optional<Started> read_start_poll() { return std::nullopt; }
    // Readable while an armed read has something to collect; -1 when none is armed.
    virtual int wait_fd() const { return -1; }

    // The debugger output from line `since` on, and the index after its last line; nullopt where
    // the transport cannot see it.
    struct DebugLines {
        std::vector<std::string> lines;
        uint64_t next = 0;
    };
    virtual std::optional<DebugLines> debug_lines(uint64_t since) {
        (void)since;
        return std::nullopt;
    }
};

// The stand-in's user-mode side in this process (tests, the demo). The driver must be loaded.
std::unique_ptr<Transport> make_local_transport();

}  // namespace mirlts::ctl
