// Request lines for the host protocol server, served in-process through Server::serve_line. Every
// reply must be one JSON object on one line with a boolean "ok", an "error" text when it is false,
// and the request's "id" echoed; the stand-in's verifier must have nothing to say afterwards.
//
// An input is either raw bytes, split into lines as a connection's stream is, or (first byte even)
// a run of requests built from the protocol's operations and fields with values of the right and
// the wrong kinds, reusing the handles, flows, user addresses and reads that earlier replies named.
// Each input gets a fresh server and a fresh stand-in, so a finding replays alone.
//
// Sizes that the protocol takes as given (packet counts and lengths, clock advances, buffer
// lengths) are kept small: the server serves them faithfully, and a huge one would only measure
// the machine. MIRLTS_FUZZ_TRACE=1 prints every request and reply.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "abi/control.h"
#include "default_flags.h"
#include "host/server.h"
#include "host/server_lines.h"
#include "platform/testing.h"

namespace {

namespace pt = platform::testing;
using mirlts::server::Json;

bool g_trace = false;

[[noreturn]] void fail(const std::string& what, const std::string& request, const std::string& reply) {
    fprintf(stderr, "protocol_fuzz: %s\n  request: %s\n  reply:   %s\n", what.c_str(), request.c_str(), reply.c_str());
    for (const auto& v : pt::Violations()) fprintf(stderr, "  violation: %s\n", v.c_str());
    abort();
}

// Fields whose value the server acts on in proportion (a count of packets, bytes to allocate or
// dump, microseconds to simulate), with the largest value a fuzz run hands over.
struct SizeBound {
    const char* field;
    uint64_t max;
};
constexpr SizeBound kSizeBounds[] = {
    {"count", 256},   {"payload", 1 << 16}, {"tcp_header", 1 << 16}, {"us", 10'000'000},
    {"len", 1 << 16}, {"out_len", 1 << 16}, {"in_len", 1 << 16},
};

bool within_bounds(const Json& req) {
    if (!req.is_object()) return true;
    for (const auto& b : kSizeBounds) {
        auto it = req.find(b.field);
        // Negative and fractional values are refused by the server itself.
        if (it != req.end() && it->is_number_unsigned() && it->get<uint64_t>() > b.max) return false;
    }
    auto chain = req.find("chain");
    if (chain != req.end() && chain->is_array()) {
        if (chain->size() > 64) return false;
        for (const auto& v : *chain)
            if (v.is_number_unsigned() && v.get<uint64_t>() > (1u << 16)) return false;
    }
    return true;
}

void check_reply(const std::string& request_line, const Json* request, const std::string& reply_line) {
    if (reply_line.find('\n') != std::string::npos) fail("reply spans lines", request_line, reply_line);
    Json reply = Json::parse(reply_line, nullptr, false);
    if (reply.is_discarded()) fail("reply is not JSON", request_line, reply_line);
    if (!reply.is_object()) fail("reply is not an object", request_line, reply_line);
    auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean()) fail("reply has no boolean \"ok\"", request_line, reply_line);
    if (!*ok) {
        auto err = reply.find("error");
        if (err == reply.end() || !err->is_string() || err->get_ref<const std::string&>().empty())
            fail("failure without an \"error\" text", request_line, reply_line);
    }
    if (request && request->is_object()) {
        auto id = request->find("id");
        if (id != request->end()) {
            // The server replaces invalid UTF-8 in what it echoes; compare with the same replacement.
            Json expect = Json::parse(id->dump(-1, ' ', false, Json::error_handler_t::replace));
            auto got = reply.find("id");
            if (got == reply.end() || *got != expect) fail("\"id\" not echoed", request_line, reply_line);
        }
    }
}

// What earlier replies named, for later requests to use.
struct Names {
    std::vector<uint64_t> handles, flows, addrs, reads;
};

void learn(const Json& request, const std::string& reply_line, Names& names) {
    Json reply = Json::parse(reply_line, nullptr, false);
    if (!request.is_object() || !reply.is_object() || reply.value("ok", false) != true) return;
    auto op_it = request.find("op");
    if (op_it == request.end() || !op_it->is_string()) return;
    const std::string& op = op_it->get_ref<const std::string&>();
    auto take = [&](const char* field, std::vector<uint64_t>& into) {
        auto it = reply.find(field);
        if (it != reply.end() && it->is_number_unsigned() && into.size() < 16) into.push_back(it->get<uint64_t>());
    };
    if (op == "open") take("handle", names.handles);
    if (op == "flow_open") take("flow", names.flows);
    if (op == "user_alloc") take("addr", names.addrs);
    if (op == "read") take("request", names.reads);
}

class Server {
public:
    Server() : server_(mirlts::server::ClockMode::Virtual) {}
    ~Server() {
        server_.disconnect(session_);
        server_.shutdown();
    }
    bool quit() const { return server_.quit_requested(); }

    // Serves one line and checks its reply; false when the line was held back for its sizes.
    bool serve(const std::string& line, Names* names) {
        // A line nested too deep is refused before it is parsed (so its id is not echoed); the
        // harness does not parse it either.
        bool too_deep = mirlts::server::json_nesting_depth(line) > mirlts::server::kMaxJsonDepth;
        Json request = too_deep ? Json(Json::value_t::discarded) : Json::parse(line, nullptr, false);
        const Json* parsed = request.is_discarded() ? nullptr : &request;
        if (parsed && !within_bounds(request)) return false;
        std::string reply = server_.serve_line(line, session_);
        if (g_trace) fprintf(stderr, "> %s\n< %.400s\n", line.c_str(), reply.c_str());
        check_reply(line, parsed, reply);
        if (!pt::Violations().empty()) fail("verifier violation", line, reply);
        if (names && parsed) learn(request, reply, *names);
        return true;
    }

private:
    mirlts::server::Server server_;
    mirlts::server::Session session_;
};

// ---------------------------------------------------------------------------------------------
// Built requests

constexpr const char* kOps[] = {
    "load",        "unload",       "time",       "advance",     "debug_log", "asserts",    "pool",
    "fault",       "faults_clear", "engine",     "process_add", "flow_open", "flow_close", "send",
    "recv",        "wire",         "open",       "close",       "irp",       "ioctl",      "read",
    "read_result", "user_alloc",   "user_write", "user_read",   "user_free", "quit",       "nonsense",
};

constexpr uint32_t kCodes[] = {
    GEN_FRAME_STATISTICS,         GEN_TERVANE_RX_GET_CFG,      GEN_TERVANE_RX_SET_CFG,     GEN_TERVANE_RX_FLTS_DEL_ALL,
    GEN_TERVANE_TX_THROTTLE_CFG,  GEN_TERVANE_TX_GET_CFG,      GEN_TERVANE_TX_SET_CFG,     GEN_TERVANE_RX_LIST_FILTER,
    GEN_TERVANE_TX_PRIO_DEL_ALL,  GEN_TERVANE_TX_LOWQ_DEL_ALL, GEN_TERVANE_STATIS_DEL_ALL, GEN_TERVANE_STATIS_QUERY_PID,
    GEN_TERVANE_STATIS_QUERY_NIC, GEN_TERVANE_GET_PROC_NAME,   GEN_TERVANE_FLTS_SET,
};

constexpr const char* kEndpoints[] = {
    "10.0.0.1:80",
    "10.0.0.2:5000",
    "192.168.1.5:443",
    "127.0.0.1:8080",
    "[fe80::1]:443",
    "[2001:db8::2]:53",
    "[::1]:9",
    "0.0.0.0:0",
    "10.0.0.1",
    "[::1",
    "256.1.1.1:1",
    "10.0.0.1:65536",
    "",
};

constexpr const char* kApis[] = {
    "ExAllocatePoolWithTag",
    "FwpmFilterAdd0",
    "FwpmFilterDeleteById0",
    "FwpsCalloutRegister0",
    "FwpsInjectionHandleCreate0",
    "PsCreateSystemThread",
    "FwpsAllocateCloneNetBufferList0",
    "FwpsInjectTransportSendAsync0",
    "FwpsFlowAssociateContext0",
    "IoCreateDevice",
    "NoSuchCall",
    "",
};

// True one time in n; FuzzedDataProvider answers the minimum once the input is used up.
bool rarely(FuzzedDataProvider& fdp, int n) { return fdp.ConsumeIntegralInRange<int>(0, n - 1) == n - 1; }

template <size_t N>
const char* pick(FuzzedDataProvider& fdp, const char* const (&list)[N]) {
    return list[fdp.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// A value of a kind the field does not take.
Json wrong_value(FuzzedDataProvider& fdp) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
            return nullptr;
        case 1:
            return -1;
        case 2:
            return 1.5;
        case 3:
            return "text";
        case 4:
            return Json::array();
        case 5:
            return Json::object();
        case 6:
            return true;
        case 7:
            return UINT64_MAX;
        case 8:
            return INT64_MIN;
        default:
            return fdp.ConsumeRandomLengthString(16);
    }
}

uint64_t pick_name(FuzzedDataProvider& fdp, const std::vector<uint64_t>& known) {
    if (!known.empty() && !rarely(fdp, 6)) return known[fdp.ConsumeIntegralInRange<size_t>(0, known.size() - 1)];
    return fdp.ConsumeIntegralInRange<uint64_t>(0, 3);
}

std::string pick_hex(FuzzedDataProvider& fdp, size_t max_bytes) {
    if (rarely(fdp, 10)) return rarely(fdp, 2) ? "abc" : "zz";
    auto bytes = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, max_bytes));
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// A device control request's code and buffers, every way of giving them.
void ioctl_fields(FuzzedDataProvider& fdp, const Names& names, Json& r) {
    auto small = [&](uint64_t max) { return fdp.ConsumeIntegralInRange<uint64_t>(0, max); };
    r["handle"] = pick_name(fdp, names.handles);
    r["code"] = rarely(fdp, 6) ? fdp.ConsumeIntegral<uint32_t>() : kCodes[small(std::size(kCodes) - 1)];
    switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            r["in"] = pick_hex(fdp, 80);
            break;
        case 1:
            r["in_addr"] = pick_name(fdp, names.addrs);
            break;
        default:
            break;
    }
    if (rarely(fdp, 3)) r["in_len"] = small(rarely(fdp, 2) ? 65536 : 4000);
    switch (fdp.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            r["out_null"] = true;
            break;
        case 1:
            r["out_addr"] = pick_name(fdp, names.addrs);
            break;
        default:
            break;
    }
    if (!rarely(fdp, 3)) r["out_len"] = small(rarely(fdp, 2) ? 65536 : 2000);
}

// The fields of `op` with values that mostly make sense.
Json build_request(FuzzedDataProvider& fdp, const Names& names, const std::string& op) {
    Json r = Json::object();
    r["op"] = op;
    auto small = [&](uint64_t max) { return fdp.ConsumeIntegralInRange<uint64_t>(0, max); };
    if (op == "advance") {
        r["us"] = small(rarely(fdp, 4) ? 10'000'000 : 5000);
    } else if (op == "debug_log" || op == "asserts" || op == "wire") {
        if (!rarely(fdp, 2)) r["since"] = small(rarely(fdp, 4) ? UINT64_MAX : 64);
    } else if (op == "fault") {
        r["api"] = pick(fdp, kApis);
        if (!rarely(fdp, 2)) r["after"] = small(20);
        if (!rarely(fdp, 2)) r["count"] = static_cast<int64_t>(small(4)) - 1;
        if (rarely(fdp, 2)) r["status"] = fdp.ConsumeIntegral<uint32_t>();
    } else if (op == "process_add") {
        r["pid"] = small(1000);
        if (rarely(fdp, 3))
            r["image"] = nullptr;
        else
            r["image"] = fdp.ConsumeRandomLengthString(rarely(fdp, 8) ? 400 : 40);
        r["short"] = fdp.ConsumeRandomLengthString(rarely(fdp, 8) ? 20 : 15);
    } else if (op == "flow_open") {
        if (rarely(fdp, 4))
            r["proto"] = small(300);
        else
            r["proto"] = rarely(fdp, 2) ? "udp" : "tcp";
        r["direction"] = rarely(fdp, 8) ? "sideways" : (rarely(fdp, 2) ? "in" : "out");
        r["local"] = pick(fdp, kEndpoints);
        r["remote"] = pick(fdp, kEndpoints);
        r["pid"] = small(1000);
    } else if (op == "flow_close") {
        r["flow"] = pick_name(fdp, names.flows);
    } else if (op == "send" || op == "recv") {
        r["flow"] = pick_name(fdp, names.flows);
        if (!rarely(fdp, 2)) r["payload"] = small(rarely(fdp, 4) ? 65535 : 1500);
        if (!rarely(fdp, 2)) r["count"] = small(rarely(fdp, 4) ? 256 : 8);
        if (op == "send") {
            if (rarely(fdp, 3)) r["tcp_header"] = small(80);
            if (rarely(fdp, 4)) r["control_data"] = pick_hex(fdp, 64);
        } else {
            if (!rarely(fdp, 2)) r["priority"] = small(8);
            if (rarely(fdp, 3)) {
                Json chain = Json::array();
                for (uint64_t i = 0, n = small(6); i < n; ++i) chain.push_back(small(2000));
                r["chain"] = chain;
            }
        }
    } else if (op == "open") {
        if (rarely(fdp, 4)) r["path"] = rarely(fdp, 2) ? "\\??\\MirlTS" : "\\\\.\\Nothing";
        if (rarely(fdp, 4)) r["privileged"] = false;
    } else if (op == "close") {
        r["handle"] = pick_name(fdp, names.handles);
    } else if (op == "irp") {
        r["handle"] = pick_name(fdp, names.handles);
        r["major"] = small(rarely(fdp, 8) ? 300 : 27);
        if (!rarely(fdp, 2)) r["minor"] = small(255);
    } else if (op == "ioctl") {
        ioctl_fields(fdp, names, r);
    } else if (op == "read") {
        r["handle"] = pick_name(fdp, names.handles);
        r["len"] = small(rarely(fdp, 2) ? 65536 : 3200);
    } else if (op == "read_result") {
        r["request"] = pick_name(fdp, names.reads);
    } else if (op == "user_alloc") {
        r["len"] = small(rarely(fdp, 4) ? 65536 : 4096);
    } else if (op == "user_write") {
        r["addr"] = pick_name(fdp, names.addrs) + (rarely(fdp, 4) ? small(8192) : 0);
        r["hex"] = pick_hex(fdp, 64);
    } else if (op == "user_read") {
        r["addr"] = pick_name(fdp, names.addrs) + (rarely(fdp, 4) ? small(8192) : 0);
        r["len"] = small(rarely(fdp, 4) ? 65536 : 128);
    } else if (op == "user_free") {
        r["addr"] = pick_name(fdp, names.addrs);
    }
    // Now and then a field of the wrong kind, a missing field, an unknown field, or an id.
    if (rarely(fdp, 6) && r.size() > 1) {
        auto it = r.begin();
        std::advance(it, fdp.ConsumeIntegralInRange<size_t>(1, r.size() - 1));
        if (rarely(fdp, 2))
            r.erase(it);
        else
            *it = wrong_value(fdp);
    }
    if (rarely(fdp, 8)) r["unknown_field"] = wrong_value(fdp);
    if (rarely(fdp, 3)) r["id"] = rarely(fdp, 2) ? Json(fdp.ConsumeRandomLengthString(12)) : wrong_value(fdp);
    return r;
}

// Mostly any op; once replies have named flows, user blocks or reads, often one that uses them.
std::string choose_op(FuzzedDataProvider& fdp, const Names& names) {
    static const char* const kFlowOps[] = {"send", "recv", "send", "recv", "flow_close", "flow_open"};
    static const char* const kAddrOps[] = {"user_write", "user_read", "ioctl", "user_free"};
    switch (fdp.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
        case 1:
        case 2:
            if (!names.flows.empty()) return pick(fdp, kFlowOps);
            break;
        case 3:
        case 4:
            if (!names.addrs.empty()) return pick(fdp, kAddrOps);
            break;
        case 5:
            if (!names.reads.empty()) return "read_result";
            break;
        default:
            break;
    }
    if (rarely(fdp, 32)) return fdp.ConsumeRandomLengthString(12);
    return pick(fdp, kOps);
}

void run_built(FuzzedDataProvider& fdp) {
    Server server;
    Names names;
    // Most runs start with the driver loaded and the controller connected, as a session would.
    if (!rarely(fdp, 4)) {
        server.serve(R"({"op":"load"})", &names);
        server.serve(R"({"op":"open"})", &names);
    }
    for (int i = 0; i < 24 && fdp.remaining_bytes() > 0 && !server.quit(); ++i) {
        std::string op = choose_op(fdp, names);
        Json request = build_request(fdp, names, op);
        server.serve(request.dump(-1, ' ', false, Json::error_handler_t::replace), &names);
    }
}

void run_raw(const uint8_t* data, size_t size) {
    Server server;
    mirlts::server::LineReader reader;
    reader.feed(reinterpret_cast<const char*>(data), size);
    std::string line;
    for (int served = 0; served < 64 && !server.quit();) {
        auto next = reader.next(line);
        if (next == mirlts::server::LineReader::Next::None) break;
        if (next == mirlts::server::LineReader::Next::TooLong) continue;
        if (server.serve(line, nullptr)) ++served;
    }
    if (!server.quit() && reader.rest(line)) server.serve(line, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    mirlts_fuzz::add_default_flags(argc, argv, {"-len_control=0", "-max_len=2048"});
    g_trace = getenv("MIRLTS_FUZZ_TRACE") != nullptr;
    pt::Reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        FuzzedDataProvider fdp(data + 1, size - 1);
        run_built(fdp);
    } else {
        run_raw(data + 1, size - 1);
    }
    // The server has unloaded the driver; what the unload found is in the violations.
    if (!pt::Violations().empty()) fail("verifier violation at shutdown", "(end of input)", "");
    pt::Reset();
    return 0;
}
