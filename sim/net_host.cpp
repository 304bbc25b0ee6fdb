// The simulated host's network model on top of the stand-in's engine.
#include "sim/net_host.h"

#include <cstring>
#include <map>
#include <mutex>

#include "backend/address_type.h"
#include "backend/engine_flow.h"
#include "platform/host.h"
#include "platform/loader.h"

namespace mirlts::net {

namespace fwp = platform::fwp;

// ---------------------------------------------------------------------------------------------
// State

namespace {

// The flow's number is added to this, so flow 1 gets 0xE0D0000000000001 and no two flows share an
// endpoint handle.
constexpr uint64_t kEndpointHandleBase = 0xE0D0000000000000ull;

struct FlowState {
    FlowInfo info;
    // A closed flow keeps its entry with this cleared, so a clone of a packet sent earlier can
    // still be injected as that flow's.
    bool open = true;
    fwp::Tuple tuple;
};

// One packet the host sent: enough to put an injected clone of it on the wire as that flow's.
struct SentPacket {
    uint64_t flow;
    // Kept per packet because a TCP send may name its own header size.
    uint32_t header;
};

// The test matches fe80::/10, that is fe80 up to febf: for fe90 the second byte masks to 0x80,
// while for fec0 it masks to 0xc0 and the scope stays 0.
SCOPE_ID scope_of(const IpAddress& a) {
    SCOPE_ID s{};
    // Link-local IPv6 peers are reached through interface 1, the host's one adapter.
    if (a.v6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80) s.Value = 1;
    return s;
}

}  // namespace

// Shared with the engine's callbacks through weak pointers. `mu` guards the counters and both
// maps. It must not be held while calling fwp::classify or fwp::nbl_release: those can lead back
// to injected_send or the completion observer, which lock it themselves.
struct NetHost::State {
    mutable std::mutex mu;
    uint64_t next_flow = 1;
    uint64_t next_packet = 1;
    std::map<uint64_t, FlowState> flows;
    std::map<uint64_t, SentPacket> packets;  // by cookie, while the stack's packet lives
    WireSink* wire = nullptr;

    void log(Direction dir, uint64_t flow, uint32_t length, uint8_t priority, bool injected) {
        WirePacket p;
        p.time = platform::testing::Now();
        p.dir = dir;
        p.flow = flow;
        p.length = length;
        p.priority = priority;
        p.injected = injected;
        // With no sink set, the packet goes unrecorded.
        if (wire) wire->packet(p);
    }

    // Values and metadata of a packet of `f` at its transport layer.
    fwp::ClassifyValues transport_values(const FlowState& f, bool outbound, uint32_t header,
                                         std::span<const uint8_t> control) const {
        bool v6 = f.info.v6;
        UINT16 layer = outbound ? (v6 ? FWPS_LAYER_OUTBOUND_TRANSPORT_V6 : FWPS_LAYER_OUTBOUND_TRANSPORT_V4)
                                : (v6 ? FWPS_LAYER_INBOUND_TRANSPORT_V6 : FWPS_LAYER_INBOUND_TRANSPORT_V4);
        auto v = fwp::make_values(layer, f.tuple);
        auto& m = v.meta;
        // A metadata field counts as present when its flag is set here, so a flag and its field
        // must be added together.
        m.currentMetadataValues = FWPS_METADATA_FIELD_FLOW_HANDLE | FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE |
                                  FWPS_METADATA_FIELD_COMPARTMENT_ID | FWPS_METADATA_FIELD_PROCESS_ID |
                                  FWPS_METADATA_FIELD_PACKET_DIRECTION;
        m.flowHandle = f.info.flow_handle;
        m.transportHeaderSize = header;
        m.compartmentId = kCompartmentId;
        m.processId = f.info.pid;
        m.packetDirection = outbound ? FWP_DIRECTION_OUTBOUND : FWP_DIRECTION_INBOUND;
        // The endpoint handle, remote scope and control data describe a send, so inbound packets
        // go without them and without their flags.
        if (outbound) {
            m.currentMetadataValues |=
                FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE | FWPS_METADATA_FIELD_REMOTE_SCOPE_ID;
            m.transportEndpointHandle = f.info.endpoint_handle;
            m.remoteScopeId = scope_of(f.info.remote_end().address);
            if (!control.empty()) v.set_control_data(control);
        }
        return v;
    }

    // The caller must hold `mu` and copy what it needs before letting go, as the pointer leads
    // into the map. A closed flow is treated like an unknown one.
    const FlowState* open_flow(uint64_t flow) const {
        auto it = flows.find(flow);
        return it == flows.end() || !it->second.open ? nullptr : &it->second;
    }

    // An injected clone leaves through the flow of the packet it was cloned from.
    NTSTATUS injected_send(const fwp::TransportSend& s) {
        // The flow and header size are copied out, so that the lock is released before classify
        // runs below.
        FlowState f;
        uint32_t header;
        {
            std::lock_guard lk(mu);
            auto pit = packets.find(s.cookie);
            if (pit == packets.end()) return STATUS_SUCCESS;  // not the host's packet: it leaves unseen
            // Looks in the map directly and not through open_flow, so a clone whose flow has
            // closed since is still sent.
            auto fit = flows.find(pit->second.flow);
            if (fit == flows.end()) return STATUS_SUCCESS;
            f = fit->second;
            header = pit->second.header;
        }
        auto v = transport_values(f, true, header, s.control_data);
        // The driver's own endpoint handle, compartment and scope replace the flow's, so the layer
        // sees the values that were passed with the injection.
        v.meta.transportEndpointHandle = s.endpoint_handle;
        v.meta.compartmentId = s.compartment;
        v.meta.remoteScopeId = s.remote_scope;
        // The clone goes through the outbound layer like a fresh packet, and its verdict decides
        // whether it reaches the wire.
        auto verdict = fwp::classify(v, s.nbl);
        if (verdict.action != FWP_ACTION_PERMIT) return STATUS_SUCCESS;  // dropped on its way out
        // Length and priority are read from the clone itself, so what the driver changed in them
        // shows on the wire.
        log(Direction::Out, f.info.flow, fwp::nbl_chain_length(s.nbl), fwp::nbl_user_priority(s.nbl), true);
        return STATUS_SUCCESS;
    }
};

NetHost::NetHost() : state_(std::make_shared<State>()) {
    // The engine's handlers hold a weak pointer, so they do not keep the state alive; once it is
    // gone, an injected send just succeeds and a completion is ignored.
    std::weak_ptr<State> weak = state_;
    fwp::set_transport_send_handler([weak](const fwp::TransportSend& s) -> NTSTATUS {
        auto st = weak.lock();
        return st ? st->injected_send(s) : STATUS_SUCCESS;
    });
    fwp::set_completion_observer([weak](UINT64 cookie, NET_BUFFER_LIST*) {
        if (auto st = weak.lock()) {
            std::lock_guard lk(st->mu);
            // The engine reports a stack list when it is destroyed, after its last clone, so the
            // entry lasts as long as a clone could still be injected. Inbound lists have cookie 0,
            // which matches nothing because packet numbers start at 1.
            st->packets.erase(cookie);
        }
    });
}

NetHost::~NetHost() {
    // Handlers are removed so that the engine stops calling into a host that no longer exists.
    fwp::set_transport_send_handler(nullptr);
    fwp::set_completion_observer(nullptr);
}

Result<Ok> NetHost::process_add(uint64_t pid, std::optional<std::string> image, const std::string& short_name) {
    if (short_name.size() > 15) return Result<Ok>::failure("short image name longer than 15 characters");
    std::optional<std::u16string> wide;
    if (image) {
        std::u16string w;
        // Image names are taken as UTF-8; code points beyond the first plane become surrogate pairs.
        for (size_t i = 0; i < image->size();) {
            // The lead byte gives the sequence length and the first bits of the code point. For C3
            // A9, 0xC3 >> 5 is 6, so two bytes follow this pattern: 3 << 6 | 0x29 makes U+00E9.
            unsigned char c = (unsigned char)(*image)[i];
            uint32_t cp;
            size_t n;
            if (c < 0x80) {
                cp = c;
                n = 1;
            } else if ((c >> 5) == 6) {
                cp = c & 0x1f;
                n = 2;
            } else if ((c >> 4) == 14) {
                cp = c & 0x0f;
                n = 3;
            } else if ((c >> 3) == 30) {
                cp = c & 0x07;
                n = 4;
            } else
                return Result<Ok>::failure("image name is not UTF-8");
            // Checked before the continuation bytes are read, so a sequence cut off at the end of
            // the name is refused and not read past.
            if (i + n > image->size()) return Result<Ok>::failure("image name is not UTF-8");
            for (size_t k = 1; k < n; ++k) {
                unsigned char cc = (unsigned char)(*image)[i + k];
                if ((cc >> 6) != 2) return Result<Ok>::failure("image name is not UTF-8");
                cp = cp << 6 | (cc & 0x3f);
            }
            if (cp >= 0x10000) {
                // U+1F600 becomes 0xF600 here; its upper ten bits, 0x3D, give 0xD83D and its lower
                // ten, 0x200, give 0xDE00.
                cp -= 0x10000;
                w += (char16_t)(0xD800 + (cp >> 10));
                w += (char16_t)(0xDC00 + (cp & 0x3ff));
            } else {
                w += (char16_t)cp;
            }
            i += n;
        }
        wide = std::move(w);
    }
    // A missing image name is passed on as missing, which differs from an empty one.
    platform::testing::AddProcess((ULONG_PTR)pid, wide, short_name);
    return Ok{};
}

Result<FlowOpened> NetHost::flow_open(const FlowOpenRequest& r) {
    if (r.local.address.v6 != r.remote.address.v6)
        return Result<FlowOpened>::failure("local and remote addresses are of different IP versions");
    FlowState f;
    static_cast<ConnKey&>(f.info) = ConnKey::of(r.protocol, r.local, r.remote);
    f.info.direction = r.direction;
    f.info.pid = r.pid;
    f.tuple = engine_tuple(f.info);
    {
        std::lock_guard lk(state_->mu);
        // The number is drawn under the lock, but the engine is called without it. The endpoint
        // handle is derived from the number and so must follow it.
        f.info.flow = state_->next_flow++;
    }
    f.info.endpoint_handle = kEndpointHandleBase + f.info.flow;

    EngineFlow opened = open_engine_flow({f.tuple, r.pid, kCompartmentId, f.info.endpoint_handle});
    f.info.flow_handle = opened.flow_handle;
    FlowOpened out{f.info.flow, f.info.flow_handle, opened.established};
    // A flow that was not established still uses up its number and is stored as closed, so the
    // caller gets its number and handle while send, recv and flows() treat it as unknown.
    if (!out.established) f.open = false;
    std::lock_guard lk(state_->mu);
    state_->flows[f.info.flow] = f;
    return out;
}

Result<Ok> NetHost::flow_close(uint64_t flow) {
    uint64_t handle;
    {
        std::lock_guard lk(state_->mu);
        auto it = state_->flows.find(flow);
        if (it == state_->flows.end() || !it->second.open)
            return Result<Ok>::failure("unknown flow " + std::to_string(flow));
        // Marked closed under the lock before the engine deletes the flow, so of two concurrent
        // closes one succeeds and the other reports an unknown flow.
        it->second.open = false;
        handle = it->second.info.flow_handle;
    }
    fwp::flow_delete(handle);
    return Ok{};
}

Result<SendResult> NetHost::send(const SendRequest& r) {
    FlowState f;
    {
        std::lock_guard lk(state_->mu);
        auto* fs = state_->open_flow(r.flow);
        if (!fs) return Result<SendResult>::failure("unknown flow " + std::to_string(r.flow));
        // Works on a copy, so a flow closed during the loop does not disturb the packets still to
        // be sent.
        f = *fs;
    }
    if (r.tcp_header && f.info.protocol != kProtoTcp)
        return Result<SendResult>::failure("tcp_header on a flow that is not TCP");
    uint32_t header = f.info.protocol == kProtoTcp   ? r.tcp_header.value_or(kDefaultTcpHeaderBytes)
                      : f.info.protocol == kProtoUdp ? kUdpHeaderBytes
                                                     : 0;
    // Added in 64 bits because the 32-bit sum could wrap: a 20-byte header with a payload of
    // 4294967290 makes 4294967310, which would be stored as 14.
    if ((uint64_t)header + r.payload > 0xFFFFFFFFull) return Result<SendResult>::failure("packet too long");
    uint32_t length = header + r.payload;
    auto values = state_->transport_values(f, true, header, r.control_data);
    SendResult out;
    for (uint32_t i = 0; i < r.count; ++i) {
        uint64_t cookie;
        {
            std::lock_guard lk(state_->mu);
            cookie = state_->next_packet++;
            // Recorded before classify, so that injected_send finds the packet even if a clone of
            // it is injected while it is still being classified.
            state_->packets[cookie] = SentPacket{f.info.flow, header};
        }
        NET_BUFFER_LIST* nbl = fwp::nbl_create(length, 0, cookie);
        auto verdict = fwp::classify(values, nbl);
        // Tested before the action, so an absorbed packet is counted as absorbed alone. Each
        // packet adds to exactly one of the three counters.
        if (verdict.absorbed) {
            ++out.absorbed;
        } else if (verdict.action == FWP_ACTION_PERMIT) {
            ++out.permitted;
            state_->log(Direction::Out, f.info.flow, length, fwp::nbl_user_priority(nbl), false);
        } else {
            ++out.blocked;
        }
        // Comes last because the log line above still reads the list. With no clone or reference
        // left, this also removes the packet's entry through the completion observer.
        fwp::nbl_release(nbl);
    }
    return out;
}

Result<RecvResult> NetHost::recv(const RecvRequest& r) {
    FlowState f;
    {
        std::lock_guard lk(state_->mu);
        auto* fs = state_->open_flow(r.flow);
        if (!fs) return Result<RecvResult>::failure("unknown flow " + std::to_string(r.flow));
        f = *fs;
    }
    // The tag holds three priority bits, and a larger value would lose its upper ones without
    // notice.
    if (r.priority > 7) return Result<RecvResult>::failure("priority must be 0 to 7");
    uint32_t header = f.info.protocol == kProtoTcp   ? kDefaultTcpHeaderBytes
                      : f.info.protocol == kProtoUdp ? kUdpHeaderBytes
                                                     : 0;
    // A given chain supplies the list lengths as they stand, and the payload is then ignored;
    // otherwise there is one list of header plus payload.
    std::vector<ULONG> lengths;
    if (!r.chain.empty())
        lengths.assign(r.chain.begin(), r.chain.end());
    else
        lengths.push_back(header + r.payload);
    auto values = state_->transport_values(f, false, header, {});
    RecvResult out;
    for (uint32_t i = 0; i < r.count; ++i) {
        // Cookie 0 marks the lists as not sent by the host, so a clone of one that is injected
        // outbound is not logged.
        NET_BUFFER_LIST* chain = fwp::nbl_create(lengths, r.priority, 0);
        auto verdict = fwp::classify(values, chain);
        // An absorbed inbound packet is not delivered: it counts as blocked.
        if (verdict.action == FWP_ACTION_PERMIT) {
            ++out.permitted;
            // The chain gets one verdict and one count, but its lists are logged singly: a
            // permitted chain of three adds 1 to `permitted` and three packets to the wire.
            for (NET_BUFFER_LIST* n = chain; n; n = n->Next) {
                uint32_t len = 0;
                for (NET_BUFFER* nb = n->FirstNetBuffer; nb; nb = nb->Next) len += nb->DataLength;
                state_->log(Direction::In, f.info.flow, len, fwp::nbl_user_priority(n), false);
            }
        } else {
            ++out.blocked;
        }
        fwp::nbl_release(chain);
    }
    return out;
}

// The sink is not owned and must outlive its use here; null turns the reporting off.
void NetHost::report_wire(WireSink* sink) { state_->wire = sink; }

std::vector<FlowInfo> NetHost::flows() const {
    std::lock_guard lk(state_->mu);
    // The map is ordered by flow number, so open flows come out in the order in which their
    // numbers were drawn.
    std::vector<FlowInfo> out;
    for (const auto& [n, f] : state_->flows)
        if (f.open) out.push_back(f.info);
    return out;
}

std::optional<FlowInfo> NetHost::flow(uint64_t flow) const {
    std::lock_guard lk(state_->mu);
    auto* f = state_->open_flow(flow);
    if (!f) return std::nullopt;
    return f->info;
}

Result<int64_t> NetHost::advance(uint64_t microseconds) {
    if (!platform::testing::IsVirtualClock()) return Result<int64_t>::failure("advance needs the virtual clock");
    // The clock counts in tenths of a microsecond, so 1500 becomes 15000. The limit keeps that
    // multiplication within a signed 64-bit value.
    if (microseconds > (uint64_t)INT64_MAX / 10) return Result<int64_t>::failure("us too large");
    platform::testing::Advance((LONGLONG)microseconds * 10);
    return (int64_t)platform::testing::Now();
}

}  // namespace mirlts::net
