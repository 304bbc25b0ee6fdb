// The in-process transport: requests go straight to the stand-in's I/O manager.
#include <algorithm>
#include <map>

#include "controller/transport.h"
#include "platform/user.h"

namespace mirlts::ctl {

namespace {

namespace pu = platform::user;

void* as_ptr(uint64_t addr) { return reinterpret_cast<void*>(static_cast<uintptr_t>(addr)); }
uint64_t as_addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Owns the device handle, the blocks handed out by user_alloc and the buffers of uncollected
// reads. A driver status goes back to the caller as a value, while misuse, exhausted memory and
// inaccessible user ranges throw TransportError.
class LocalTransport final : public Transport {
public:
    ~LocalTransport() override {
        // The handle goes first, so that reads which complete on close are seen as done below and
        // their buffers can be freed.
        close();
        for (auto& [n, r] : reads_) {
            // A read still pending after the close belongs to nobody; its buffer must outlive it.
            if (r.request.Done()) pu::Free(r.buffer);
        }
        for (uint64_t a : blocks_) pu::Free(as_ptr(a));
    }

    uint32_t open(const std::string& path, bool privileged) override {
        if (handle_) throw TransportError("the device is already open");
        HANDLE h = nullptr;
        NTSTATUS status = pu::OpenDevice(path, privileged, &h);
        // handle_ is set only on success, so after a refused open the caller may try again.
        if (NT_SUCCESS(status)) handle_ = h;
        return static_cast<uint32_t>(status);
    }

    void close() override {
        if (!handle_) return;
        pu::CloseHandle(handle_);
        handle_ = nullptr;
    }

    bool is_open() const override { return handle_ != nullptr; }

    // Inline buffers are copied through temporary user blocks that live until this method returns,
    // also when it throws. Buffers given by address go to the driver as they are, and their output
    // is not copied into the reply.
    IoReply ioctl(uint32_t code, const Buffer& in, const Buffer& out) override {
        need_handle();
        Scratch in_block(in), out_block(out);
        if (in.kind == Buffer::Kind::Bytes && !in.bytes.empty())
            pu::WriteMemory(in_block.p, in.bytes.data(), in.bytes.size());
        pu::IoResult r = pu::DeviceIoControl(handle_, code, in_block.p, in.len, out_block.p, out.len);
        IoReply reply{static_cast<uint32_t>(r.status), static_cast<uint64_t>(r.information), {}};
        if (out.kind == Buffer::Kind::Bytes) {
            // The reply holds all out.len bytes whatever the status or `information` says, so the
            // caller must use those to tell how much is meaningful.
            reply.out.resize(out.len);
            if (out.len) pu::ReadMemory(out_block.p, reply.out.data(), out.len);
        }
        return reply;
    }

    uint64_t user_alloc(size_t len) override {
        // A length of 0 still allocates one byte, so the caller gets an address of its own.
        void* p = pu::Alloc(std::max<size_t>(len, 1));
        if (!p) throw TransportError("user memory exhausted");
        blocks_.insert(blocks_.end(), as_addr(p));
        return as_addr(p);
    }
    void user_write(uint64_t addr, const Bytes& bytes) override {
        if (!bytes.empty() && !pu::WriteMemory(as_ptr(addr), bytes.data(), bytes.size()))
            throw TransportError("user range not writable");
    }
    Bytes user_read(uint64_t addr, size_t len) override {
        Bytes b(len);
        if (len && !pu::ReadMemory(as_ptr(addr), b.data(), len)) throw TransportError("user range not readable");
        return b;
    }
    void user_free(uint64_t addr) override {
        // Forgotten before it is freed, or the destructor would free the same block again.
        std::erase(blocks_, addr);
        pu::Free(as_ptr(addr));
    }

    uint64_t read_start(uint32_t len) override {
        need_handle();
        Read r;
        r.buffer = pu::Alloc(std::max<uint32_t>(len, 1));
        if (!r.buffer) throw TransportError("user memory exhausted");
        r.len = len;
        // The request writes into r.buffer after this method has returned. Moving the Read into
        // the map moves only the pointer, so the address given to the driver stays valid.
        r.request = pu::ReadAsync(handle_, r.buffer, len);
        uint64_t n = next_read_++;
        reads_[n] = std::move(r);
        return n;
    }

    // Collecting a finished read frees its buffer and erases its entry, so a second poll with the
    // same number throws, as an unknown number does. A pending read is left untouched.
    std::optional<ReadResult> read_poll(uint64_t read) override {
        auto it = reads_.find(read);
        if (it == reads_.end()) throw TransportError("unknown read " + std::to_string(read));
        if (!it->second.request.Done()) return std::nullopt;
        pu::IoResult res = it->second.request.Result();
        ReadResult out{static_cast<uint32_t>(res.status), static_cast<uint64_t>(res.information), {}};
        out.data.resize(it->second.len);
        // Copies the full requested length; `information` tells how many of those bytes the driver
        // returned.
        if (it->second.len) pu::ReadMemory(it->second.buffer, out.data.data(), it->second.len);
        pu::Free(it->second.buffer);
        reads_.erase(it);
        return out;
    }

    std::optional<ReadResult> read_wait(uint64_t read, std::chrono::milliseconds) override { return read_poll(read); }

private:
    struct Read {
        pu::Request request;
        void* buffer = nullptr;
        uint32_t len = 0;
    };

    // A user block for one call's inline buffer.
    struct Scratch {
        void* p = nullptr;
        bool owned = false;
        // A Null buffer leaves p null, though the call still passes its len. An Address buffer is
        // borrowed and not freed here.
        explicit Scratch(const Buffer& b) {
            if (b.kind == Buffer::Kind::Address) {
                p = as_ptr(b.addr);
            } else if (b.kind == Buffer::Kind::Bytes) {
                // Buffer::out(64) has no bytes but needs 64, and an empty input still gets one
                // byte and so a non-null pointer.
                p = pu::Alloc(std::max<size_t>({size_t{b.len}, b.bytes.size(), size_t{1}}));
                if (!p) throw TransportError("user memory exhausted");
                owned = true;
            }
        }
        ~Scratch() {
            if (owned) pu::Free(p);
        }
        // A copy would free the same block twice.
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;
    };

    void need_handle() const {
        if (!handle_) throw TransportError("the device is not open");
    }

    HANDLE handle_ = nullptr;
    std::vector<uint64_t> blocks_;
    std::map<uint64_t, Read> reads_;
    // Counts up and is not reused, so a stale number cannot reach a newer read.
    uint64_t next_read_ = 1;
};

}  // namespace

std::unique_ptr<Transport> make_local_transport() { return std::make_unique<LocalTransport>(); }

}  // namespace mirlts::ctl
