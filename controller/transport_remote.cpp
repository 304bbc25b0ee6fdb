/*
 * Carries out each transport call as a JSON request to the host and checks the reply's fields
 * before using them. Ordinary calls go through request(), which sends and waits for the answer. At
 * most one read request may be armed, its reply outstanding while the caller does other work. If
 * another request is made meanwhile, the armed reply arrives first and is set aside in early_,
 * where armed_reply finds it for read_poll or read_start_poll. A handle_ of 0 means no device is
 * open, and host_waits_ and host_ioctl_user_ remember what the host turned out not to support.
 */
#include "controller/transport_remote.h"

#include <algorithm>
#include <thread>

namespace mirlts::ctl {

namespace {

// A host that stops answering must not hang the controller for good.
constexpr std::chrono::milliseconds kReplyTimeout{60000};
constexpr std::chrono::milliseconds kReadPollInterval{10};
// The longest a host holds a read's reply ("wait_ms").
constexpr int64_t kHostLongestWaitMs = 30000;

// A negative number, a fraction or a numeric string is refused like a missing field, so a
// malformed reply cannot pass as a status or an address.
uint64_t need_u64(const RemoteTransport::Json& reply, const char* name) {
    auto it = reply.find(name);
    if (it == reply.end() || !it->is_number_unsigned())
        throw TransportError(std::string("host reply lacks the integer field '") + name + "'");
    return it->get<uint64_t>();
}

Bytes need_hex(const RemoteTransport::Json& reply, const char* name) {
    auto it = reply.find(name);
    if (it == reply.end() || !it->is_string())
        throw TransportError(std::string("host reply lacks the hex field '") + name + "'");
    auto b = from_hex(it->get<std::string>());
    // Malformed hex throws instead of passing for an empty buffer.
    if (!b) throw TransportError(std::string("host reply field '") + name + "' is not hex");
    return *b;
}

}  // namespace

RemoteTransport::RemoteTransport(const std::string& path)
    : conn_(path, "host", "is 'mirlts-host --listen " + path + "' running?", kReplyTimeout) {}

RemoteTransport::~RemoteTransport() {
    // An exception leaving a destructor would end the process.
    try {
        close();
    } catch (const TransportError&) {
        // The host went away; its disconnect handling closes what we held.
    }
}

RemoteTransport::Json RemoteTransport::request(Json req) {
    if (!armed_) return conn_.request(req);
    // This request cuts the armed wait short; its reply comes first.
    conn_.send(req);
    // Stored unchecked: if it reports an error, that belongs to whoever collects the armed read,
    // not to the present caller. early_ is free here because arm() refuses while it is filled.
    early_.emplace(*armed_, conn_.receive());
    armed_.reset();
    return conn_.checked(req, conn_.receive());
}

uint32_t RemoteTransport::load_driver() { return static_cast<uint32_t>(need_u64(request({{"op", "load"}}), "status")); }

uint32_t RemoteTransport::reload_driver() {
    try {
        request({{"op", "unload"}});
    } catch (const TransportError&) {
        // Not loaded: nothing to unload. A lost connection shows again at the load.
    }
    return load_driver();
}

// Infers an attached controller from the engine's filter list: one layer name starting with
// ALE_AUTH_CONNECT is enough, so both the V4 and V6 layers count. Malformed entries are skipped,
// and a reply without the list counts as not attached.
bool RemoteTransport::controller_attached() {
    Json engine = request({{"op", "engine"}});
    auto filters = engine.find("filters");
    if (filters == engine.end() || !filters->is_array()) return false;
    for (const auto& f : *filters) {
        if (!f.is_object() || !f.contains("layer") || !f["layer"].is_string()) continue;
        if (f["layer"].get<std::string>().rfind("ALE_AUTH_CONNECT", 0) == 0) return true;
    }
    return false;
}

uint32_t RemoteTransport::open(const std::string& path, bool privileged) {
    if (handle_) throw TransportError("the device is already open");
    Json reply = request({{"op", "open"}, {"path", path}, {"privileged", privileged}});
    auto status = static_cast<uint32_t>(need_u64(reply, "status"));
    // The handle is taken only when the reply carries one; the status is returned either way.
    if (reply.contains("handle")) handle_ = need_u64(reply, "handle");
    return status;
}

void RemoteTransport::close() {
    if (!handle_) return;
    uint64_t h = handle_;
    // Cleared before the request, so if that throws, a later close, such as the destructor's, does
    // nothing.
    handle_ = 0;
    request({{"op", "close"}, {"handle", h}});
}

// Both lengths are sent for every kind of buffer, so a null buffer with a nonzero length reaches
// the host as such. An output with neither out_null nor out_addr is an inline one, whose bytes
// come back in the reply.
RemoteTransport::Json RemoteTransport::ioctl_request(const char* op, uint32_t code, const Buffer& in,
                                                     const Buffer& out) const {
    if (!handle_) throw TransportError("the device is not open");
    Json req = {{"op", op}, {"handle", handle_}, {"code", code}};
    switch (in.kind) {
        case Buffer::Kind::Bytes:
            req["in"] = to_hex(in.bytes);
            req["in_len"] = in.len;
            break;
        case Buffer::Kind::Address:
            req["in_addr"] = in.addr;
            req["in_len"] = in.len;
            break;
        case Buffer::Kind::Null:
            req["in_len"] = in.len;
            break;
    }
    req["out_len"] = out.len;
    if (out.kind == Buffer::Kind::Null) req["out_null"] = true;
    if (out.kind == Buffer::Kind::Address) req["out_addr"] = out.addr;
    return req;
}

IoReply RemoteTransport::io_reply_of(const Json& reply, const Buffer& out) const {
    IoReply r;
    r.status = static_cast<uint32_t>(need_u64(reply, "status"));
    r.information = need_u64(reply, "information");
    // Only an inline output has to be in the reply; for the other kinds r.out stays empty.
    if (out.kind == Buffer::Kind::Bytes) r.out = need_hex(reply, "out");
    return r;
}

IoReply RemoteTransport::ioctl(uint32_t code, const Buffer& in, const Buffer& out) {
    return io_reply_of(request(ioctl_request("ioctl", code, in, out)), out);
}

IoReply RemoteTransport::ioctl_user(uint32_t code, const Buffer& in, const Buffer& out,
                                    const std::vector<UserWrite>& writes, const std::vector<UserRead>& reads,
                                    std::vector<Bytes>* back) {
    // The base version makes separate requests: two writes and one read cost four exchanges
    // instead of one.
    if (!host_ioctl_user_) return Transport::ioctl_user(code, in, out, writes, reads, back);
    Json req = ioctl_request("ioctl_user", code, in, out);
    req["writes"] = Json::array();
    for (const UserWrite& w : writes) req["writes"].push_back({{"addr", w.addr}, {"hex", to_hex(w.bytes)}});
    req["reads"] = Json::array();
    for (const UserRead& rd : reads) req["reads"].push_back({{"addr", rd.addr}, {"len", rd.len}});
    Json reply;
    try {
        reply = request(std::move(req));
    } catch (const TransportError& e) {
        // A host older than the request refuses it before doing anything of it.
        if (std::string(e.what()).find("unknown op 'ioctl_user'") == std::string::npos) throw;
        // Later calls then skip the attempt and go straight to the base version.
        host_ioctl_user_ = false;
        return Transport::ioctl_user(code, in, out, writes, reads, back);
    }
    IoReply r = io_reply_of(reply, out);
    auto got = reply.find("reads");
    // The blocks are matched to `reads` by position only, so a different count would hand the
    // caller the wrong memory.
    if (got == reply.end() || !got->is_array() || got->size() != reads.size())
        throw TransportError("host reply lacks the field 'reads'");
    back->clear();
    for (const auto& hex : *got) {
        auto b = hex.is_string() ? from_hex(hex.get<std::string>()) : std::nullopt;
        if (!b) throw TransportError("host reply field 'reads' is not hex");
        back->push_back(std::move(*b));
    }
    return r;
}

uint64_t RemoteTransport::user_alloc(size_t len) {
    return need_u64(request({{"op", "user_alloc"}, {"len", len}}), "addr");
}

void RemoteTransport::user_write(uint64_t addr, const Bytes& bytes) {
    request({{"op", "user_write"}, {"addr", addr}, {"hex", to_hex(bytes)}});
}

Bytes RemoteTransport::user_read(uint64_t addr, size_t len) {
    return need_hex(request({{"op", "user_read"}, {"addr", addr}, {"len", len}}), "hex");
}

void RemoteTransport::user_free(uint64_t addr) { request({{"op", "user_free"}, {"addr", addr}}); }

namespace {

Transport::ReadResult read_result_of(const RemoteTransport::Json& reply) {
    Transport::ReadResult r;
    r.status = static_cast<uint32_t>(need_u64(reply, "status"));
    r.information = need_u64(reply, "information");
    r.data = need_hex(reply, "data");
    return r;
}

}  // namespace

uint64_t RemoteTransport::read_start(uint32_t len) {
    // The reply's request number is all that is used, even if the read has already completed;
    // read_poll fetches the result.
    if (!handle_) throw TransportError("the device is not open");
    Json reply = request({{"op", "read"}, {"handle", handle_}, {"len", len}, {"trim", true}});
    return need_u64(reply, "request");
}

// The reply of the request armed as `id`, read ahead or arrived now, checked as `op`'s. Empty
// while it has not come; no reply at all when nothing is armed as `id`.
std::optional<std::optional<RemoteTransport::Json>> RemoteTransport::armed_reply(uint64_t id, const char* op) {
    std::optional<Json> reply;
    if (early_ && early_->first == id) {
        reply = std::move(early_->second);
        early_.reset();
    } else if (armed_ && *armed_ == id) {
        reply = conn_.try_receive();
        // An engaged outer optional around an empty one: the request is still armed, so the caller
        // must not send another for it. armed_ stays set for the next try.
        if (!reply) return std::optional<Json>();
        // Cleared before the check below, so an error reply throws once and leaves nothing armed.
        armed_.reset();
    } else {
        return std::nullopt;
    }
    // The request as sent was not kept, so a minimal one with just the operation's name stands in
    // for it.
    conn_.checked({{"op", op}}, *reply);
    // A reply without "waited" means the host did not hold it. From then on arm() returns false
    // and callers fall back to polling.
    if (!reply->contains("waited")) host_waits_ = false;
    return reply;
}

bool RemoteTransport::arm(Json req, uint64_t id, std::chrono::milliseconds wait) {
    // A second armed request would make the next reply ambiguous, and an uncollected early_ would
    // be overwritten by the next one read ahead.
    if (armed_ || early_ || !host_waits_ || wait.count() <= 0) return false;
    // A wait of 60000 ms is sent as 30000, which keeps a held reply well inside kReplyTimeout.
    req["wait_ms"] = std::min<int64_t>(wait.count(), kHostLongestWaitMs);
    req["trim"] = true;
    conn_.send(req);
    // Set only after the send succeeded; otherwise a later request would wait for a reply that is
    // not coming.
    armed_ = id;
    return true;
}

std::optional<Transport::ReadResult> RemoteTransport::read_poll(uint64_t read) {
    if (auto armed = armed_reply(read, "read_result")) {
        // Either the reply has not come, or the host's wait ended with the read still pending. In
        // the second case nothing is armed any more, and the caller may arm the same read again.
        if (!*armed || (*armed)->value("done", false) != true) return std::nullopt;
        return read_result_of(**armed);
    }
    // Only the bytes the driver returned: the buffer is mostly room for records that did not come.
    Json reply = request({{"op", "read_result"}, {"request", read}, {"trim", true}});
    if (reply.value("done", false) != true) return std::nullopt;
    return read_result_of(reply);
}

bool RemoteTransport::read_arm(uint64_t read, std::chrono::milliseconds wait) {
    // The wait already running is kept; the new `wait` is not applied. If a different read is
    // armed, arm() returns false.
    if (armed_ && *armed_ == read) return true;
    // A reply already read ahead is collected by read_poll at once; a host that cannot wait is polled.
    return arm({{"op", "read_result"}, {"request", read}}, read, wait);
}

// Polls before it looks at the clock, so a timeout of 0 still makes one attempt. With 25 ms and
// quick replies it polls at about 0, 10, 20 and 30 ms, so it can overrun the timeout by one
// interval or by a slow exchange.
std::optional<Transport::ReadResult> RemoteTransport::read_wait(uint64_t read, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto r = read_poll(read)) return r;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kReadPollInterval);
    }
}

bool RemoteTransport::read_start_arm(uint32_t len, std::chrono::milliseconds wait) {
    if (!handle_) throw TransportError("the device is not open");
    // The host has not numbered this read yet, so kStarting marks the armed request until
    // read_start_poll learns the real number.
    return arm({{"op", "read"}, {"handle", handle_}, {"len", len}}, kStarting, wait);
}

std::optional<Transport::Started> RemoteTransport::read_start_poll() {
    auto armed = armed_reply(kStarting, "read");
    // Nothing armed and not yet arrived look the same to the caller here.
    if (!armed || !*armed) return std::nullopt;
    const Json& reply = **armed;
    Started s;
    s.read = need_u64(reply, "request");
    // Any status but pending means the read finished within the wait and its data is in this same
    // reply. Otherwise `result` stays empty and s.read is to be armed or polled.
    if (need_u64(reply, "status") != kStatusPending) s.result = read_result_of(reply);
    return s;
}

std::optional<Transport::DebugLines> RemoteTransport::debug_lines(uint64_t since) {
    Json reply = request({{"op", "debug_log"}, {"since", since}});
    DebugLines d;
    d.next = need_u64(reply, "next");
    auto lines = reply.find("lines");
    if (lines == reply.end() || !lines->is_array()) throw TransportError("host reply lacks the field 'lines'");
    // Entries that are not strings are dropped while `next` stays the host's own index, so
    // continue from `next`, not from `since` plus the number of lines.
    for (const auto& l : *lines)
        if (l.is_string()) d.lines.push_back(l.get<std::string>());
    return d;
}

}  // namespace mirlts::ctl
