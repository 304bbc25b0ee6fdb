// The controller's side of the protocol: one emulated user-mode process with its handles, requests
// and user memory.
#include <algorithm>
#include <optional>

#include <sys/eventfd.h>
#include <unistd.h>

#include "host/server_state.h"

namespace mirlts::server {

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::notify() const {
    uint64_t one = 1;
    if (fd_ >= 0 && ::write(fd_, &one, sizeof one) < 0) {
        // The counter is full: a wake is pending anyway.
    }
}

void WakeSignal::drain() const {
    uint64_t n;
    if (fd_ >= 0 && ::read(fd_, &n, sizeof n) < 0) {
        // Nothing was signalled.
    }
}

namespace {

namespace user = platform::user;

constexpr uint64_t kU32 = 0xFFFFFFFFu;
constexpr uint64_t kU8 = 0xFFu;
const char kDefaultDevice[] = "\\\\.\\MirlTS";

void* as_ptr(uint64_t addr) { return reinterpret_cast<void*>(static_cast<uintptr_t>(addr)); }
uint64_t as_addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A handle is used only by the connection that opened it.
HANDLE need_handle(State& st, const Session& session, const Json& req) {
    uint64_t h = need_u64(req, "handle");
    auto it = st.handles.find(h);
    if (it == st.handles.end()) throw ProtocolError("unknown handle " + std::to_string(h));
    if (!session.handles.count(h))
        throw ProtocolError("handle " + std::to_string(h) + " belongs to another connection");
    return it->second;
}

// The `user_alloc` block that holds all of [addr, addr + len), if one does.
const State::UserBlock* block_holding(const State& st, uint64_t addr, uint64_t len) {
    // upper_bound finds the first block that starts after addr, so the one before it is the last
    // to start at or below addr. Live blocks do not overlap, which makes it the sole candidate. If
    // the search lands on the first block, none starts low enough.
    auto it = st.user_blocks.upper_bound(addr);
    if (it == st.user_blocks.begin()) return nullptr;
    --it;
    uint64_t offset = addr - it->first;
    // Written without addr + len, which could wrap. In a block at 4096 of 16 bytes, addr 4108 has
    // offset 12 and 4 bytes left, so len 4 fits and len 5 does not. The offset test must come
    // first: at 4113 the offset is 17, and 16 - 17 would wrap to a huge number.
    if (offset > it->second.len || len > it->second.len - offset) return nullptr;
    return &it->second;
}

// `user_read` and `user_write` reach only the connection's own blocks: the server's read buffers
// and other connections' blocks are not theirs to see or change.
void need_own_range(const State& st, const Session& session, uint64_t addr, uint64_t len, const char* what) {
    const State::UserBlock* b = block_holding(st, addr, len);
    if (!b) throw ProtocolError(std::string("user range not ") + what + ": not inside one live block");
    // Owners are compared by address, so a Session must stay at the same place in memory while it
    // has blocks.
    if (b->owner != &session)
        throw ProtocolError("user block at " + std::to_string(addr) + " belongs to another connection");
}

// A buffer handed to the driver by address may be anywhere (the driver's probing is what is under
// test), only not in another connection's block.
void refuse_others_range(const State& st, const Session& session, std::optional<uint64_t> addr, uint64_t len) {
    if (!addr || !len) return;
    const State::UserBlock* b = block_holding(st, *addr, len);
    if (b && b->owner != &session)
        throw ProtocolError("user block at " + std::to_string(*addr) + " belongs to another connection");
}

// A user block that the server itself needs for one call, freed when the call is over.
class ScratchBlock {
public:
    // A length of 0 still gets one byte, so there is a real address to pass. If the allocation
    // fails, the constructor throws and the destructor does not run.
    explicit ScratchBlock(size_t len) : p_(user::Alloc(std::max<size_t>(len, 1))) {
        if (!p_) throw ProtocolError("user memory exhausted");
    }
    ~ScratchBlock() { user::Free(p_); }
    ScratchBlock(const ScratchBlock&) = delete;
    ScratchBlock& operator=(const ScratchBlock&) = delete;
    void* get() const { return p_; }

private:
    void* p_;
};

std::string read_user_hex(const void* p, size_t len) {
    std::vector<uint8_t> bytes(len);
    if (len && !user::ReadMemory(p, bytes.data(), len)) throw ProtocolError("user range not readable");
    return to_hex(bytes);
}

// Takes the result of a completed read and releases its buffer.
void collect(ReadRequest& r) {
    // May be called repeatedly: it polls without waiting, and does nothing while the read is
    // pending or once it has been collected.
    if (r.done || !r.request.Done()) return;
    user::IoResult res = r.request.Result();
    r.done = true;
    r.status = res.status;
    r.information = res.information;
    // Copied out before the buffer is freed, and over the full len, not just the information
    // bytes: a read of 64 that completes with 10 still gives 64 bytes of data.
    r.data = read_user_hex(r.buffer, r.len);
    user::Free(r.buffer);
    r.buffer = nullptr;
}

// An addition: "trim": true gives only the `information` bytes the driver returned, not the whole buffer.
void put_read_result(const ReadRequest& r, Json& reply, bool trim) {
    reply["status"] = status_field(r.status);
    reply["information"] = static_cast<uint64_t>(r.information);
    reply["data"] = trim ? r.data.substr(0, 2 * std::min<uint64_t>(r.information, r.len)) : r.data;
}

void op_open(State& st, Session& session, const Json& req, Json& reply) {
    std::string path = opt_string(req, "path").value_or(kDefaultDevice);
    bool privileged = bool_or(req, "privileged", true);
    HANDLE h = nullptr;
    NTSTATUS status = user::OpenDevice(path, privileged, &h);
    reply["status"] = status_field(status);
    if (NT_SUCCESS(status) && h) {
        // Numbers come from a counter and are not reused after a close, so a stale one is refused
        // instead of reaching a newer handle.
        uint64_t n = st.next_handle++;
        st.handles[n] = h;
        session.handles.insert(n);
        reply["handle"] = n;
    }
}

void op_close(State& st, Session& session, const Json& req, Json& reply) {
    HANDLE h = need_handle(st, session, req);
    uint64_t n = need_u64(req, "handle");
    // The number is forgotten before CloseHandle runs, so it is gone even when the close reports a
    // failure, and release_user_session does not close the handle again.
    st.handles.erase(n);
    session.handles.erase(n);
    // An addition: what the platform's close returned.
    reply["status"] = status_field(user::CloseHandle(h));
}

void op_irp(State& st, Session& session, const Json& req, Json& reply) {
    HANDLE h = need_handle(st, session, req);
    auto major = static_cast<UCHAR>(need_u64_max(req, "major", kU8));
    auto minor = static_cast<UCHAR>(u64_or_max(req, "minor", 0, kU8));
    reply["status"] = status_field(user::SendRequest(h, major, minor).status);
}

void op_ioctl(State& st, Session& session, const Json& req, Json& reply) {
    HANDLE h = need_handle(st, session, req);
    auto code = static_cast<ULONG>(need_u64_max(req, "code", kU32));
    auto in_hex = opt_hex(req, "in");
    auto in_addr = opt_u64(req, "in_addr");
    if (in_hex && in_addr) throw ProtocolError("give 'in' or 'in_addr', not both");
    // in_len need not match in. With 4 bytes given and in_len 16, the driver is told 16, and the
    // block below has 16 bytes with the first 4 written; with in_len 2 it is told 2 and the block
    // keeps 4. Without in the default is 0, so a request using in_addr has to give in_len itself.
    auto in_len = static_cast<ULONG>(u64_or_max(req, "in_len", in_hex ? in_hex->size() : 0, kMaxBufferBytes));
    bool out_null = bool_or(req, "out_null", false);
    auto out_addr = opt_u64(req, "out_addr");
    if (out_null && out_addr) throw ProtocolError("give 'out_null' or 'out_addr', not both");
    auto out_len = static_cast<ULONG>(u64_or_max(req, "out_len", 0, kMaxBufferBytes));
    refuse_others_range(st, session, in_addr, in_len);
    refuse_others_range(st, session, out_addr, out_len);

    // Inline buffers are placed in user memory for the call, as the controller's own would be.
    std::unique_ptr<ScratchBlock> in_block, out_block;
    // With neither in nor in_addr the driver gets a null pointer, possibly with a non-zero in_len.
    // An empty in is different: it gives a real address with length 0.
    void* in = in_addr ? as_ptr(*in_addr) : nullptr;
    if (in_hex) {
        in_block = std::make_unique<ScratchBlock>(std::max<size_t>(in_hex->size(), in_len));
        in = in_block->get();
        if (!in_hex->empty()) user::WriteMemory(in, in_hex->data(), in_hex->size());
    }
    void* out = out_addr ? as_ptr(*out_addr) : nullptr;
    // The server supplies the output buffer when the request names none and does not ask for null.
    // Both scratch blocks live until the function returns or throws, so they outlast the call and
    // the read below.
    if (!out_null && !out_addr) {
        out_block = std::make_unique<ScratchBlock>(out_len);
        out = out_block->get();
    }
    user::IoResult res = user::DeviceIoControl(h, code, in, in_len, out, out_len);
    reply["status"] = status_field(res.status);
    reply["information"] = static_cast<uint64_t>(res.information);
    // Read back at the full out_len, whatever the status and information say. With out_addr there
    // is no out field; a client can fetch the bytes from its own block with user_read.
    if (out_block) reply["out"] = read_user_hex(out, out_len);
}

// Finished reads stay answerable by `read_result`, the most recent ones only, so that a long
// session that keeps a read outstanding does not grow without bound.
constexpr size_t kFinishedReadsKept = 1024;

// Counts the reads of all connections together. With 1026 finished, two are erased, taken from the
// front of the map; pending ones are stepped over, as their buffers are still in use. A session
// may keep the number of an erased read: read_result then answers that it is unknown, and
// release_user_session skips it.
void forget_old_finished_reads(State& st) {
    size_t finished = 0;
    for (auto& [n, r] : st.reads) finished += r.done;
    for (auto it = st.reads.begin(); finished > kFinishedReadsKept && it != st.reads.end();) {
        if (it->second.done) {
            it = st.reads.erase(it);
            --finished;
        } else {
            ++it;
        }
    }
}

// Longest a `read_result` may hold its reply (the controller's own reply timeout is a minute).
constexpr uint64_t kMaxReadWaitMs = 30000;

// An addition to read and read_result: "wait_ms" holds the reply of a read still pending until it
// completes, that time passes, or the connection sends its next request, whichever comes first;
// "waited" says the wait was honoured. Only on the real clock: on the virtual one nothing moves meanwhile.
// `put` writes the reply's fields for the read as it is then.
using PutRead = void (*)(uint64_t n, const ReadRequest& r, bool trim, Json& reply);

void put_read_result_fields(uint64_t, const ReadRequest& r, bool trim, Json& reply) {
    reply["done"] = r.done;
    if (r.done) put_read_result(r, reply, trim);
}

void put_read_fields(uint64_t n, const ReadRequest& r, bool trim, Json& reply) {
    reply["request"] = n;
    if (r.done)
        put_read_result(r, reply, trim);
    else
        reply["status"] = status_field(STATUS_PENDING);
}

void wait_for_read(State& st, Session& session, uint64_t n, uint64_t wait_ms, bool trim, PutRead put, Json& reply) {
    reply["waited"] = true;
    ReadRequest& r = st.reads.at(n);
    if (!session.yields) {
        r.request.Wait(static_cast<LONGLONG>(wait_ms) * 10000);
        collect(r);
        put(n, r, trim, reply);
        return;
    }
    std::shared_ptr<WakeSignal> wake = st.wake;
    r.request.OnDone([wake] { wake->notify(); });
    auto pending = std::make_shared<PendingRequest>();
    pending->until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    PendingRequest* self = pending.get();  // the slice lives inside it
    pending->slice = [&st, n, trim, put, self](Json& fields) {
        auto it = st.reads.find(n);
        if (it == st.reads.end()) throw ProtocolError("request " + std::to_string(n) + " is gone");
        collect(it->second);
        if (!it->second.done && !self->cut_short && std::chrono::steady_clock::now() < *self->until) return false;
        fields["waited"] = true;
        put(n, it->second, trim, fields);
        return true;
    };
    session.pending = std::move(pending);
}

void op_read(State& st, Session& session, const Json& req, Json& reply) {
    HANDLE h = need_handle(st, session, req);
    auto len = static_cast<ULONG>(need_u64_max(req, "len", kMaxBufferBytes));
    bool trim = bool_or(req, "trim", false);
    uint64_t wait_ms = u64_or_max(req, "wait_ms", 0, kMaxReadWaitMs);
    ReadRequest r;
    r.buffer = user::Alloc(std::max<size_t>(len, 1));
    if (!r.buffer) throw ProtocolError("user memory exhausted");
    r.len = len;
    r.request = user::ReadAsync(h, r.buffer, len);
    collect(r);
    uint64_t n = st.next_request++;
    bool honoured = wait_ms && st.clock == ClockMode::Real;
    bool wait = honoured && !r.done;
    if (honoured) reply["waited"] = true;  // also when there was nothing to wait for
    if (!wait) put_read_fields(n, r, trim, reply);
    st.reads[n] = std::move(r);
    session.reads.insert(n);
    forget_old_finished_reads(st);
    if (wait) wait_for_read(st, session, n, wait_ms, trim, put_read_fields, reply);
}

void op_read_result(State& st, Session& session, const Json& req, Json& reply) {
    uint64_t n = need_u64(req, "request");
    auto it = st.reads.find(n);
    if (it == st.reads.end()) throw ProtocolError("unknown request " + std::to_string(n));
    if (!session.reads.count(n)) throw ProtocolError("request " + std::to_string(n) + " belongs to another connection");
    bool trim = bool_or(req, "trim", false);
    uint64_t wait_ms = u64_or_max(req, "wait_ms", 0, kMaxReadWaitMs);
    collect(it->second);
    bool honoured = wait_ms && st.clock == ClockMode::Real;
    if (honoured && !it->second.done)
        return wait_for_read(st, session, n, wait_ms, trim, put_read_result_fields, reply);
    if (honoured) reply["waited"] = true;  // also when there was nothing to wait for
    put_read_result_fields(n, it->second, trim, reply);
}

void op_user_alloc(State& st, Session& session, const Json& req, Json& reply) {
    uint64_t len = need_u64_max(req, "len", kMaxBufferBytes);
    void* p = user::Alloc(std::max<uint64_t>(len, 1));
    if (!p) throw ProtocolError("user memory exhausted");
    // Recorded twice: the session's set serves the release at its end, the state's map the range
    // and owner checks. The two must change together, as in op_user_free. A len of 0 is stored as
    // 1, to match what was allocated.
    session.user_blocks.insert(as_addr(p));
    st.user_blocks[as_addr(p)] = {&session, std::max<uint64_t>(len, 1)};
    reply["addr"] = as_addr(p);
}

void op_user_write(State& st, Session& session, const Json& req, Json&) {
    uint64_t addr = need_u64(req, "addr");
    std::vector<uint8_t> bytes = need_hex(req, "hex");
    if (!bytes.empty()) need_own_range(st, session, addr, bytes.size(), "writable");
    if (!bytes.empty() && !user::WriteMemory(as_ptr(addr), bytes.data(), bytes.size()))
        throw ProtocolError("user range not writable: not inside one live block");
}

void op_user_read(State& st, Session& session, const Json& req, Json& reply) {
    uint64_t addr = need_u64(req, "addr");
    uint64_t len = need_u64_max(req, "len", kMaxBufferBytes);
    if (len) need_own_range(st, session, addr, len, "readable");
    if (len && !user::IsUserRange(as_ptr(addr), len))
        throw ProtocolError("user range not readable: not inside one live block");
    reply["hex"] = read_user_hex(as_ptr(addr), len);
}

void op_user_free(State& st, Session& session, const Json& req, Json&) {
    uint64_t addr = need_u64(req, "addr");
    auto it = st.user_blocks.find(addr);
    if (it == st.user_blocks.end()) throw ProtocolError("not the start of a live user block");
    if (it->second.owner != &session)
        throw ProtocolError("user block " + std::to_string(addr) + " belongs to another connection");
    if (!user::Free(as_ptr(addr))) throw ProtocolError("not the start of a live user block");
    session.user_blocks.erase(addr);
    st.user_blocks.erase(it);
}

// An addition: a device control request with the user memory it needs written first and read
// after, in one request ("writes": [{"addr", "hex"}], "reads": [{"addr", "len"}], answered with
// "reads": [hex]); the same checks as user_write and user_read. A write refused stops the request
// before the call.
void op_ioctl_user(State& st, Session& session, const Json& req, Json& reply) {
    auto list = [&](const char* name) {
        auto it = req.find(name);
        if (it == req.end()) return Json::array();
        if (!it->is_array()) throw ProtocolError(std::string("field '") + name + "' must be a list");
        return *it;
    };
    Json writes = list("writes"), reads = list("reads");
    Json ignored;
    for (const Json& w : writes) {
        if (!w.is_object()) throw ProtocolError("each of 'writes' must be an object with 'addr' and 'hex'");
        op_user_write(st, session, w, ignored);
    }
    op_ioctl(st, session, req, reply);
    Json back = Json::array();
    for (const Json& r : reads) {
        if (!r.is_object()) throw ProtocolError("each of 'reads' must be an object with 'addr' and 'len'");
        Json one;
        op_user_read(st, session, r, one);
        back.push_back(std::move(one["hex"]));
    }
    reply["reads"] = std::move(back);
}

}  // namespace

const Op kUserOps[] = {
    {"ioctl_user", op_ioctl_user},
    {"open", op_open},
    {"close", op_close},
    {"irp", op_irp},
    {"ioctl", op_ioctl},
    {"read", op_read},
    {"read_result", op_read_result},
    {"user_alloc", op_user_alloc},
    {"user_write", op_user_write},
    {"user_read", op_user_read},
    {"user_free", op_user_free},
};
const size_t kUserOpCount = sizeof kUserOps / sizeof kUserOps[0];

void release_user_session(State& st, Session& session) {
    // Handles go first: closing one may complete its pending reads, and the next loop can then
    // collect and erase them.
    for (uint64_t n : session.handles) {
        auto it = st.handles.find(n);
        if (it == st.handles.end()) continue;
        user::CloseHandle(it->second);
        st.handles.erase(it);
    }
    // Reads still pending after their handles closed belong to a handle of another connection; they
    // stay until it completes them, as their buffers must.
    for (uint64_t n : session.reads) {
        auto it = st.reads.find(n);
        if (it == st.reads.end()) continue;
        collect(it->second);
        if (it->second.done) st.reads.erase(it);
    }
    for (uint64_t addr : session.user_blocks) {
        user::Free(as_ptr(addr));
        st.user_blocks.erase(addr);
    }
    // Empties the session in place, which also drops a send or recv whose slices have not
    // finished.
    session = Session{};
}

}  // namespace mirlts::server
