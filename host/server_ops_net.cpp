// The backend's network and the engine's objects, as the protocol shows them.
#include <algorithm>

#include "host/server_state.h"
#include "platform/host.h"

namespace mirlts::server {

namespace {

namespace fwp = platform::fwp;
using net::Direction;

// By value: the result is usually a temporary.
template <class T>
T need_result(const net::Result<T>& r) {
    // The backend's own error text becomes the protocol's error, so callers can use the value
    // without a check of their own.
    if (!r) throw ProtocolError(r.error());
    return r.value();
}

net::Backend& host_of(State& st) { return *st.net; }

uint64_t need_flow(State& st, const Json& req) {
    uint64_t flow = need_u64(req, "flow");
    // Proves that the flow exists for the rest of the operation: callers go on to dereference the
    // result of flow(flow) without testing it again.
    if (!host_of(st).flow(flow)) throw ProtocolError("unknown flow " + std::to_string(flow));
    return flow;
}

net::Endpoint need_endpoint(const Json& req, const char* name) {
    std::string text = need_string(req, name);
    auto ep = net::Endpoint::parse(text);
    if (!ep) throw ProtocolError(std::string("field '") + name + "' must be \"a.b.c.d:port\" or \"[v6]:port\"");
    return *ep;
}

uint8_t need_protocol(const Json& req) {
    auto it = req.find("proto");
    if (it == req.end() || it->is_null()) throw ProtocolError("missing field 'proto'");
    // The two names are matched exactly, in lower case. Any other string, such as "6", falls
    // through to the error, while the number 6 is accepted; the unsigned test also turns away
    // negative numbers and fractions before the range is compared.
    if (it->is_string()) {
        if (*it == "tcp") return net::kProtoTcp;
        if (*it == "udp") return net::kProtoUdp;
    } else if (it->is_number_unsigned() && *it <= 255) {
        return it->get<uint8_t>();
    }
    throw ProtocolError("field 'proto' must be \"tcp\", \"udp\" or an IP protocol number (0-255)");
}

Direction need_direction(const Json& req) {
    std::string d = need_string(req, "direction");
    if (d == "out") return Direction::Out;
    if (d == "in") return Direction::In;
    throw ProtocolError("field 'direction' must be \"out\" (connect) or \"in\" (accept)");
}

void op_flow_open(State& st, Session&, const Json& req, Json& reply) {
    net::SimulatedTraffic& traffic = require_simulated(st, "flow_open");
    net::FlowOpenRequest fr;
    // Every field is read and checked before the backend is called, so a malformed request opens
    // nothing.
    fr.protocol = need_protocol(req);
    fr.direction = need_direction(req);
    fr.local = need_endpoint(req, "local");
    fr.remote = need_endpoint(req, "remote");
    fr.pid = need_u64(req, "pid");
    if (fr.local.address.v6 != fr.remote.address.v6)
        throw ProtocolError("'local' and 'remote' must be of the same address family");
    // A flow blocked by classification is not an error here: the reply still carries its numbers,
    // with `established` false. Only a request that the backend itself refuses throws.
    net::FlowOpened opened = need_result(traffic.flow_open(fr));
    reply["flow"] = opened.flow;
    reply["flow_handle"] = opened.flow_handle;
    // An addition: false when the connect or accept classify blocked the flow, which is then gone.
    reply["established"] = opened.established;
}

void op_flow_close(State& st, Session&, const Json& req, Json&) {
    net::SimulatedTraffic& traffic = require_simulated(st, "flow_close");
    uint64_t flow = need_flow(st, req);
    // An addition: "notify": false ends the flow without the flow-delete calls, as a stack that loses
    // a flow's end would, so that a controller's recovery from it can be tested.
    if (!bool_or(req, "notify", true)) fwp::flow_drop_contexts(host_of(st).flow(flow)->flow_handle);
    // Closing comes last, because dropping the contexts above needs the flow handle, which is
    // looked up from the flow while it still exists.
    need_result(traffic.flow_close(flow));
}

// A send or recv of many packets goes in slices, each a request of its own to the backend.
template <class Request, class Result, class Fn, class Add, class Put>
void in_slices(Session& session, const Request& whole, Fn run, Add add, Put put) {
    // All is captured by value, since the operation that set this up has returned by the time a
    // slice runs. The closure is mutable because the progress and the running sum live inside it.
    auto work = [whole, run, add, put, done = uint32_t{0}, sum = Result{}](Json& reply) mutable {
        Request part = whole;
        // A count of 0 still makes one backend call, with no packets in it, and finishes there, so
        // the backend can report an error and the reply gets its fields.
        part.count = std::min(whole.count - done, kPacketsPerSlice);
        auto r = run(part);
        // Earlier slices cannot be taken back, so the error says how far the request got. If the
        // third slice of 150 packets fails at 64 to a slice, the text ends with "(after 128 of 150
        // packets)"; a failure in the first slice gives the plain error.
        if (!r)
            throw ProtocolError(done ? r.error() + " (after " + std::to_string(done) + " of " +
                                           std::to_string(whole.count) + " packets)"
                                     : r.error());
        add(sum, r.value());
        done += part.count;
        if (done < whole.count) return false;
        put(sum, reply);
        return true;
    };
    // Only the slice is set. Unlike a waiting read, this work has no deadline, as it moves forward
    // each time it is called.
    session.pending = std::make_shared<PendingRequest>();
    session.pending->slice = std::move(work);
}

void op_send(State& st, Session& session, const Json& req, Json&) {
    // Held as a pointer so that the closure below copies the pointer and not the backend. The
    // backend must therefore outlive the pending request.
    net::SimulatedTraffic* host = &require_simulated(st, "send");
    net::SendRequest sr;
    sr.flow = need_flow(st, req);
    sr.payload = static_cast<uint32_t>(u64_or_max(req, "payload", 0, kMaxPacketBytes));
    sr.count = static_cast<uint32_t>(u64_or_max(req, "count", 1, kMaxPacketCount));
    // This lookup only tells whether the field was given, since a header length makes sense for
    // TCP alone. The value is read again below with its upper bound applied, which keeps the
    // narrowing cast exact.
    if (auto h = opt_u64(req, "tcp_header")) {
        if (host_of(st).flow(sr.flow)->protocol != net::kProtoTcp)
            throw ProtocolError("field 'tcp_header' is for TCP flows only");
        sr.tcp_header = static_cast<uint32_t>(u64_or_max(req, "tcp_header", 0, kMaxTcpHeader));
    }
    if (auto cd = opt_hex(req, "control_data")) sr.control_data = std::move(*cd);
    in_slices<net::SendRequest, net::SendResult>(
        session, sr, [host](const net::SendRequest& part) { return host->send(part); },
        [](net::SendResult& sum, const net::SendResult& r) {
            sum.permitted += r.permitted;
            sum.blocked += r.blocked;
            sum.absorbed += r.absorbed;
        },
        [](const net::SendResult& sum, Json& reply) {
            reply["permitted"] = sum.permitted;
            reply["blocked"] = sum.blocked;
            reply["absorbed"] = sum.absorbed;
        });
}

void op_recv(State& st, Session& session, const Json& req, Json&) {
    net::SimulatedTraffic* host = &require_simulated(st, "recv");
    net::RecvRequest rr;
    rr.flow = need_flow(st, req);
    rr.payload = static_cast<uint32_t>(u64_or_max(req, "payload", 0, kMaxPacketBytes));
    rr.count = static_cast<uint32_t>(u64_or_max(req, "count", 1, kMaxPacketCount));
    rr.priority = static_cast<uint8_t>(u64_or_max(req, "priority", 0, 7));
    auto chain = req.find("chain");
    // A missing or null chain leaves rr.chain empty, whereas an empty list is refused, so the two
    // cannot be confused.
    if (chain != req.end() && !chain->is_null()) {
        if (!chain->is_array() || chain->empty() || chain->size() > kMaxChainLength)
            throw ProtocolError("field 'chain' must be a list of 1 to 1024 data lengths");
        for (const Json& len : *chain) {
            // The type is tested before the size, so the comparison is between numbers and the
            // conversion to uint32_t cannot lose anything. A length of 0 is allowed.
            if (!len.is_number_unsigned() || len > kMaxPacketBytes)
                throw ProtocolError("field 'chain' must hold integers from 0 to 65535");
            rr.chain.push_back(len.get<uint32_t>());
        }
    }
    // Priority and chain are copied into every slice along with the rest of the request; only the
    // count differs from one slice to the next.
    in_slices<net::RecvRequest, net::RecvResult>(
        session, rr, [host](const net::RecvRequest& part) { return host->recv(part); },
        [](net::RecvResult& sum, const net::RecvResult& r) {
            sum.permitted += r.permitted;
            sum.blocked += r.blocked;
        },
        [](const net::RecvResult& sum, Json& reply) {
            reply["permitted"] = sum.permitted;
            reply["blocked"] = sum.blocked;
        });
}

const char* verdict_name(net::Verdict v) {
    switch (v) {
        case net::Verdict::Accept:
            return "accept";
        case net::Verdict::Drop:
            return "drop";
        case net::Verdict::Held:
            return "held";
        case net::Verdict::None:
            break;
    }
    // Null stands for a packet without a verdict, and op_wire then leaves the field out of the
    // entry altogether.
    return nullptr;
}

const char* direction_name(Direction d) { return d == Direction::Out ? "out" : "in"; }

void op_wire(State& st, Session&, const Json& req, Json& reply) {
    uint64_t since = u64_or(req, "since", 0);
    // The default is also the upper bound, so a request without a limit may get as many entries as
    // one request can ask for.
    auto limit = static_cast<size_t>(u64_or_max(req, "limit", net::kWireLogEntries, net::kWireLogEntries));
    net::WireSlice slice = host_of(st).wire(since, limit);
    Json packets = Json::array();
    for (const net::WirePacket& p : slice.packets) {
        Json j = {{"seq", p.seq},       {"time", p.time},         {"dir", direction_name(p.dir)}, {"flow", p.flow},
                  {"length", p.length}, {"priority", p.priority}, {"injected", p.injected}};
        if (const char* v = verdict_name(p.verdict)) j["verdict"] = v;
        packets.push_back(std::move(j));
    }
    reply["packets"] = std::move(packets);
    reply["next"] = slice.next;
    reply["dropped"] = slice.dropped;
}

// As flow_open takes it: a name for TCP and UDP, else the IP protocol number.
Json protocol_value(uint8_t protocol) {
    if (protocol == net::kProtoTcp) return "tcp";
    if (protocol == net::kProtoUdp) return "udp";
    return protocol;
}

void op_flows(State& st, Session&, const Json&, Json& reply) {
    Json flows = Json::array();
    for (const net::FlowInfo& f : host_of(st).flows())
        flows.push_back({{"flow", f.flow},
                         {"protocol", protocol_value(f.protocol)},
                         {"direction", direction_name(f.direction)},
                         {"local", f.local_end().to_string()},
                         {"remote", f.remote_end().to_string()},
                         {"pid", f.pid},
                         {"flow_handle", f.flow_handle}});
    reply["flows"] = std::move(flows);
}

void op_queue_stats(State& st, Session&, const Json&, Json& reply) {
    auto q = host_of(st).queue_stats();
    // The reverse of require_simulated: a backend without a packet queue returns no statistics,
    // and an error is clearer to the caller than a row of zeros.
    if (!q)
        throw ProtocolError(std::string("'queue_stats' counts a real host's packet queue; the ") + host_of(st).name() +
                            " backend has none");
    Json undecodable = Json::object();
    for (const auto& [reason, n] : q->undecodable) undecodable[reason] = n;
    reply["examined"] = q->examined;
    reply["accepted"] = q->accepted;
    reply["dropped"] = q->dropped;
    reply["held"] = q->held;
    reply["held_now"] = q->held_now;
    reply["held_aside"] = q->held_aside;
    reply["passed_unexamined"] = {{"overflowed", q->overflowed},
                                  {"socket_full", q->socket_full},
                                  {"other_hooks", q->other_hooks},
                                  {"undecodable", undecodable}};
    reply["queue"] = {
        {"full_samples", q->queue_full_samples}, {"waiting", q->queue_waiting}, {"kernel_dropped", q->kernel_dropped}};
    reply["rules_gone"] = q->rules_gone;
    reply["fast_path"] = {{"on", q->fast_path},
                          {"decided", q->decided},
                          {"bypassed", q->bypassed},
                          {"marks_written", q->marks_written},
                          {"mark_errors", q->mark_errors},
                          {"generation_moves", q->generation_moves},
                          {"generation_errors", q->generation_errors}};
}

void op_process_add(State& st, Session&, const Json& req, Json&) {
    net::SimulatedTraffic& traffic = require_simulated(st, "process_add");
    uint64_t pid = need_u64(req, "pid");
    // The image path may be absent and is passed on that way, while the short name is required.
    // The length limit below counts the bytes of the string.
    auto image = opt_string(req, "image");
    std::string short_name = need_string(req, "short");
    if (short_name.size() > 15) throw ProtocolError("field 'short' must be at most 15 characters");
    need_result(traffic.process_add(pid, image, short_name));
}

Json condition_value(const fwp::ConditionInfo& c) {
    if (c.data_type == FWP_EMPTY) return nullptr;
    // Sixteen bytes do not fit a JSON integer, so they go out as 32 hex digits. An empty condition
    // becomes null, and the remaining types use the snapshot's value.
    if (c.data_type == FWP_BYTE_ARRAY16_TYPE) return to_hex(c.bytes.data(), c.bytes.size());
    return c.value;
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test:
// "CALLOUT_TERMINATING" passes and "PERMIT" does not.
bool is_callout_action(const fwp::FilterInfo& f) { return f.action.rfind("CALLOUT_", 0) == 0; }

void op_engine(State&, Session&, const Json&, Json& reply) {
    // The three lists and the open flag come from this one snapshot, so the filters, callouts and
    // sublayers in a reply belong to the same moment.
    fwp::EngineSnapshot snap = fwp::engine_snapshot();
    Json sublayers = Json::array(), callouts = Json::array(), filters = Json::array();
    for (const auto& s : snap.sublayers)
        sublayers.push_back({{"key", fwp::guid_to_string(s.key)},
                             {"name", s.name},
                             {"description", s.description},
                             {"weight", s.weight}});
    for (const auto& c : snap.callouts) {
        // Being registered and being added are separate states of a callout. The layer is shown
        // only for one that was added; otherwise it is null, so that a reader does not take a
        // leftover value for a real layer.
        Json j = {
            {"id", c.id},      {"key", fwp::guid_to_string(c.key)}, {"layer", c.added ? Json(c.layer) : Json(nullptr)},
            {"name", c.name},  {"description", c.description},      {"registered", c.registered},
            {"added", c.added}};
        callouts.push_back(std::move(j));
    }
    for (const auto& f : snap.filters) {
        Json conditions = Json::array();
        for (const auto& c : f.conditions)
            conditions.push_back(
                {{"field", c.field}, {"match", c.match}, {"type", c.type}, {"value", condition_value(c)}});
        // Null marks what does not apply: `weight` when the filter has none of its own, and
        // `callout_key` when its action calls no callout. `effective_weight` is reported in both
        // cases.
        filters.push_back(
            {{"id", f.id},
             {"layer", f.layer},
             {"sublayer", fwp::guid_to_string(f.sublayer)},
             {"weight", f.weight ? Json(*f.weight) : Json(nullptr)},
             {"action", f.action},
             {"callout_key", is_callout_action(f) ? Json(fwp::guid_to_string(f.callout_key)) : Json(nullptr)},
             {"raw_context", f.raw_context},
             {"name", f.name},
             {"description", f.description},
             {"conditions", std::move(conditions)},
             {"key", fwp::guid_to_string(f.key)},
             {"effective_weight", f.effective_weight}});
    }
    reply["engine_open"] = snap.engine_open;
    reply["sublayers"] = std::move(sublayers);
    reply["callouts"] = std::move(callouts);
    reply["filters"] = std::move(filters);
}

}  // namespace

const Op kNetOps[] = {
    {"flow_open", op_flow_open},
    {"flow_close", op_flow_close},
    {"send", op_send},
    {"recv", op_recv},
    {"wire", op_wire},
    {"flows", op_flows},
    {"process_add", op_process_add},
    {"engine", op_engine},
    {"queue_stats", op_queue_stats},
};
// Computed from the table itself, so the bound of the loop in dispatch follows when an entry is
// added or removed. The division has to stand where the array's full size is known.
const size_t kNetOpCount = sizeof kNetOps / sizeof kNetOps[0];

}  // namespace mirlts::server
