// Injection handles, injection state and transport sends.
//
// A send is queued and handed to the stack from deferred work: the stack's handler classifies the
// clone at the outbound transport layer (as injected by its handle) and puts it on the wire; the
// completion routine runs right after, from the same deferred work, or once the last reference a
// callout took on the clone goes. Destroying a handle finishes its queued sends first.
#include <cstring>

#include "engine_core.h"
#include "engine_nbl.h"
#include "internal.h"

namespace platform::engine {
namespace {

// A handle is this base plus a serial id, so id 1 gives 0x1A000001. The base itself is refused by
// known_handle, so id 0 cannot name a handle.
constexpr uintptr_t kInjectionHandleBase = 0x1A000000;

// Accepts a handle when its offset from the base is in the injections table. The entry is copied
// to out under the lock, so the caller keeps no reference that a destroy could invalidate.
bool known_handle(HANDLE h, InjectionHandle* out = nullptr) {
    auto& e = instance();
    std::shared_lock lk(e.mu);
    auto v = reinterpret_cast<uintptr_t>(h);
    if (v <= kInjectionHandleBase) return false;
    auto it = e.injections.find(v - kInjectionHandleBase);
    if (it == e.injections.end()) return false;
    if (out) *out = it->second;
    return true;
}

// Hands one queued send to the stack and completes it. Does nothing when it already ran.
void process_send(UINT64 serial) {
    auto& r = nbls();
    PendingSend ps;
    fwp::TransportSendHandler handler;
    {
        std::lock_guard lk(r.mu);
        // take both finds and removes the send, so when a destroy has already run a serial, the
        // deferred call for it ends here. The handler is copied for use after the lock is
        // released.
        if (!r.sends.take(serial, ps)) return;
        handler = r.handler;
    }
    // Called with r.mu released: the handler classifies, and a callout it reaches may enter
    // FwpsQueryPacketInjectionState0, which takes that mutex. With no handler set the send counts
    // as succeeded.
    NTSTATUS status = handler ? handler(ps.send) : STATUS_SUCCESS;
    AfterUnlock after;
    {
        std::lock_guard lk(r.mu);
        // The list may have gone away while the handler ran; ps.st is not touched in that case.
        if (!is_live(ps.send.nbl)) return;
        ps.st->send_status = status;
        ps.st->held = false;
        // settle is given after to fill; it is declared outside the locked block so that run_after
        // can work through it once r.mu is released.
        settle(ps.st, after, true);
    }
    run_after(after);
}

}  // namespace
}  // namespace platform::engine

namespace platform::fwp {

void set_transport_send_handler(TransportSendHandler handler) {
    auto& r = engine::nbls();
    std::lock_guard lk(r.mu);
    r.handler = std::move(handler);
}

}  // namespace platform::fwp

using namespace platform;
using namespace platform::engine;

NTSTATUS FwpsInjectionHandleCreate0(ADDRESS_FAMILY addressFamily, UINT32 flags, HANDLE* injectionHandle) {
    require_irql_at_most(PASSIVE_LEVEL, "FwpsInjectionHandleCreate0");
    NTSTATUS status;
    if (fault_hit("FwpsInjectionHandleCreate0", &status)) return status;
    if (!injectionHandle) return STATUS_INVALID_PARAMETER;
    if (addressFamily != AF_UNSPEC && addressFamily != AF_INET && addressFamily != AF_INET6)
        return STATUS_INVALID_PARAMETER;
    constexpr UINT32 kKnown = FWPS_INJECTION_TYPE_STREAM | FWPS_INJECTION_TYPE_TRANSPORT | FWPS_INJECTION_TYPE_NETWORK |
                              FWPS_INJECTION_TYPE_FORWARD | FWPS_INJECTION_TYPE_L2;
    // At least one known injection type is required and unknown bits are refused; known types may
    // be combined.
    if (flags == 0 || (flags & ~kKnown)) return STATUS_INVALID_PARAMETER;
    auto& e = instance();
    std::unique_lock lk(e.mu);
    UINT64 id = e.next_injection++;
    e.injections[id] = InjectionHandle{addressFamily, flags};
    *injectionHandle = reinterpret_cast<HANDLE>(kInjectionHandleBase + id);
    return STATUS_SUCCESS;
}

NTSTATUS FwpsInjectionHandleDestroy0(HANDLE injectionHandle) {
    require_irql_at_most(PASSIVE_LEVEL, "FwpsInjectionHandleDestroy0");
    NTSTATUS status;
    if (fault_hit("FwpsInjectionHandleDestroy0", &status)) return status;
    if (!known_handle(injectionHandle)) return STATUS_INVALID_HANDLE;
    // Finish what was sent through the handle before it goes.
    std::vector<UINT64> queued;
    {
        auto& r = nbls();
        std::lock_guard lk(r.mu);
        // Serials are collected first and run afterwards, because process_send takes r.mu and
        // removes from r.sends itself.
        r.sends.for_each([&](UINT64 serial, const PendingSend& ps) {
            if (ps.send.injection_handle == injectionHandle) queued.push_back(serial);
        });
    }
    for (UINT64 serial : queued) process_send(serial);
    auto& e = instance();
    std::unique_lock lk(e.mu);
    e.injections.erase(reinterpret_cast<uintptr_t>(injectionHandle) - kInjectionHandleBase);
    return STATUS_SUCCESS;
}

// Looks at the clone's own record first, then along its chain of sources. Example: handle H
// injects clone A, and a callout clones A into B. Asking about A gives INJECTED_BY_SELF with H and
// INJECTED_BY_OTHER with another handle. Asking about B, not itself sent, gives
// PREVIOUSLY_INJECTED_BY_SELF with H and NOT_INJECTED with another handle. The context comes back
// for A in both cases and is null for B.
FWPS_PACKET_INJECTION_STATE FwpsQueryPacketInjectionState0(HANDLE injectionHandle, const NET_BUFFER_LIST* netBufferList,
                                                           HANDLE* injectionContext) {
    require_irql_at_most(DISPATCH_LEVEL, "FwpsQueryPacketInjectionState0");
    if (injectionContext) *injectionContext = nullptr;
    auto& r = nbls();
    std::lock_guard lk(r.mu);
    auto* st = state_of(netBufferList, "FwpsQueryPacketInjectionState0");
    if (!st) return FWPS_PACKET_NOT_INJECTED;
    auto* clone = as_clone(st);
    if (!clone) return FWPS_PACKET_NOT_INJECTED;  // only clones are sent
    if (clone->injected_by) {
        if (injectionContext) *injectionContext = clone->inject_context;
        return clone->injected_by == injectionHandle ? FWPS_PACKET_INJECTED_BY_SELF : FWPS_PACKET_INJECTED_BY_OTHER;
    }
    // A clone of a packet this handle injected (re-cloned by a callout that took it again).
    for (auto* s = as_clone(clone->source); s; s = as_clone(s->source))
        if (s->injected_by == injectionHandle) return FWPS_PACKET_PREVIOUSLY_INJECTED_BY_SELF;
    return FWPS_PACKET_NOT_INJECTED;
}

NTSTATUS FwpsInjectTransportSendAsync0(HANDLE injectionHandle, HANDLE injectionContext, UINT64 endpointHandle,
                                       UINT32 flags, FWPS_TRANSPORT_SEND_PARAMS0* sendArgs,
                                       ADDRESS_FAMILY addressFamily, COMPARTMENT_ID compartmentId,
                                       NET_BUFFER_LIST* netBufferList, FWPS_INJECT_COMPLETE0 completionFn,
                                       HANDLE completionContext) {
    require_irql_at_most(DISPATCH_LEVEL, "FwpsInjectTransportSendAsync0");
    NTSTATUS status;
    if (fault_hit("FwpsInjectTransportSendAsync0", &status)) return status;
    InjectionHandle h;
    if (!known_handle(injectionHandle, &h)) return STATUS_INVALID_HANDLE;
    if (!(h.flags & FWPS_INJECTION_TYPE_TRANSPORT)) return STATUS_INVALID_PARAMETER;
    if (addressFamily != AF_INET && addressFamily != AF_INET6) return STATUS_INVALID_PARAMETER;
    // A handle created with AF_UNSPEC sends either family; one created for AF_INET refuses
    // AF_INET6, and the reverse.
    if (h.family != AF_UNSPEC && h.family != addressFamily) return STATUS_INVALID_PARAMETER;
    if (!completionFn || !netBufferList) return STATUS_INVALID_PARAMETER;

    auto& r = nbls();
    UINT64 serial;
    {
        std::lock_guard lk(r.mu);
        auto* found = state_of(netBufferList, "FwpsInjectTransportSendAsync0");
        if (!found) return STATUS_INVALID_PARAMETER;
        auto* st = as_clone(found);
        if (!st) {
            violation(
                "FwpsInjectTransportSendAsync0: packet list is not a clone; the stack's own lists are not the driver's "
                "to send");
            return STATUS_INVALID_PARAMETER;
        }
        // Both marks are set below under this same lock, so a second send of one clone before the
        // first has finished is refused.
        if (st->held || st->in_flight) {
            violation("FwpsInjectTransportSendAsync0: packet list is still held by the stack or in flight");
            return STATUS_INVALID_PARAMETER;
        }
        fwp::TransportSend send;
        send.nbl = netBufferList;
        send.injection_handle = injectionHandle;
        send.endpoint_handle = endpointHandle;
        send.family = addressFamily;
        send.compartment = compartmentId;
        send.cookie = st->cookie;
        (void)flags;
        if (sendArgs) {
            if (sendArgs->remoteAddress) {
                send.has_remote_address = true;
                // Address and control data are copied into the queued send, because it runs after
                // this call has returned. AF_INET reads 4 bytes from the caller, AF_INET6 reads
                // 16.
                std::memcpy(send.remote_address.data(), sendArgs->remoteAddress, addressFamily == AF_INET ? 4 : 16);
            }
            send.remote_scope = sendArgs->remoteScopeId;
            if (sendArgs->controlData && sendArgs->controlDataLength) {
                auto* bytes = reinterpret_cast<const UINT8*>(sendArgs->controlData);
                send.control_data.assign(bytes, bytes + sendArgs->controlDataLength);
            }
        }
        // Recorded before the send is queued, so a callout that meets the clone in the outbound
        // classify can ask for its state and get INJECTED_BY_SELF and this context back.
        st->injected_by = injectionHandle;
        st->inject_context = injectionContext;
        st->in_flight = true;
        st->held = true;
        st->completion = completionFn;
        st->completion_context = completionContext;
        serial = r.next_send++;
        r.sends.push(serial, PendingSend{st, std::move(send)});
    }
    // Captures the serial and not the clone: if destroying the handle has already finished the
    // send, process_send finds nothing under the serial and returns.
    defer([serial] { process_send(serial); });
    return STATUS_SUCCESS;
}
