// Flows, flow contexts and re-authorization of existing connections.
//
// Re-authorization: adding a filter at an ALE connect or receive-accept layer queues one deferred
// pass per layer (coalesced while it waits). The pass runs from the platform's deferred work, so by
// the time the next clock advance returns; it classifies every flow that exists then and was
// authorized at that layer, with the re-authorize flag and the policy-change reason, in flow order.
// Verdicts of re-authorization are not acted on.
#include "engine_core.h"
#include "internal.h"

namespace platform::engine {
namespace {

// Added to next_flow to form a flow handle. With next_flow at 1, as a reset leaves it, the first
// handle is 0x00F1000000000001 and the second 0x00F1000000000002.
constexpr UINT64 kFlowHandleBase = 0x00F1000000000000ull;

// What one flow-delete call needs, copied out under the engine lock so the call can be made once
// the lock is released and the entry is gone.
struct PendingDelete {
    FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 fn;
    UINT16 layer;
    UINT32 callout;
    UINT64 context;
};

// Both callers release the engine lock before coming here. A null fn, from a callout that is
// unregistered or gave no flow-delete function, is skipped, so that context is dropped without a
// call.
void call_flow_deletes(const std::vector<PendingDelete>& pending) {
    for (const auto& d : pending) {
        if (!d.fn) continue;
        DispatchLevelScope dpc;
        DriverCallScope scope("flow-delete function");
        d.fn(d.layer, d.callout, d.context);
    }
}

FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flow_delete_fn_of(Engine& e, UINT32 calloutId) {
    auto it = e.callouts.find(calloutId);
    return it == e.callouts.end() ? nullptr : it->second.fns.flowDeleteFn;
}

// Works on the pass's own copy of the values. Indexes are looked up by condition key because they
// differ between layers; a layer without the field gives -1 and that write is skipped. The flag is
// OR-ed in, so bits from the first authorization stay set.
void mark_reauthorize(fwp::ClassifyValues& v) {
    const auto* s = schema_by_id(v.layer_id());
    if (!s) return;
    int flags = s->field_of(FWPM_CONDITION_FLAGS);
    if (flags >= 0) v.set_u32((UINT32)flags, v.value((UINT32)flags).uint32 | FWP_CONDITION_FLAG_IS_REAUTHORIZE);
    int reason = s->field_of(FWPM_CONDITION_REAUTHORIZE_REASON);
    if (reason >= 0) v.set_u32((UINT32)reason, FWP_CONDITION_REAUTHORIZE_REASON_POLICY_CHANGE);
}

void run_reauthorization() {
    auto& e = instance();
    std::vector<std::pair<UINT64, fwp::ClassifyValues>> work;
    {
        std::unique_lock lk(e.mu);
        auto layers = std::move(e.reauth_pending);
        e.reauth_pending.clear();
        // Cleared before the classifies start, so a filter added while they run queues a fresh
        // pass instead of being missed by this one.
        e.reauth_scheduled = false;
        for (UINT16 layer : layers)
            for (const auto& [h, flow] : e.flows)
                if (flow.auth && flow.auth->layer_id() == layer) work.emplace_back(h, *flow.auth);
    }
    for (auto& [handle, values] : work) {
        if (!fwp::flow_exists(handle)) continue;  // ended while the pass ran
        mark_reauthorize(values);
        fwp::classify(values, nullptr);
    }
}

}  // namespace

// Caller holds e.mu exclusively, as FwpmFilterAdd0 does. Three filters added at one layer before
// the pass runs leave one entry and one deferred call; a second layer adds an entry but no second
// call.
void schedule_reauthorization(UINT16 layerId) {
    auto& e = instance();
    e.reauth_pending.insert(layerId);
    if (e.reauth_scheduled) return;
    e.reauth_scheduled = true;
    defer(run_reauthorization);
}

}  // namespace platform::engine

namespace platform::fwp {

using namespace platform::engine;

// The handle and its metadata bit are written into auth before the copy is taken, so the caller's
// values and the flow's stored copy both carry the handle into later classifies.
UINT64 flow_create(ClassifyValues& auth) {
    auto& e = instance();
    std::unique_lock lk(e.mu);
    UINT64 handle = kFlowHandleBase + e.next_flow++;
    auth.meta.flowHandle = handle;
    auth.meta.currentMetadataValues |= FWPS_METADATA_FIELD_FLOW_HANDLE;
    Flow& flow = e.flows[handle];
    flow.handle = handle;
    e.flow_by_handle[handle] = &flow;
    flow.auth = std::make_unique<ClassifyValues>(auth);
    return handle;
}

bool flow_delete(UINT64 flowHandle) {
    auto& e = instance();
    std::vector<PendingDelete> pending;
    {
        std::unique_lock lk(e.mu);
        auto it = e.flows.find(flowHandle);
        if (it == e.flows.end()) return false;
        // Gathered before the erase, which destroys the context map. The callout functions are
        // looked up here because the callout table also needs the lock.
        for (const auto& [key, ctx] : it->second.contexts)
            pending.push_back({flow_delete_fn_of(e, key.second), key.first, key.second, ctx});
        e.flow_by_handle.erase(flowHandle);
        e.flows.erase(it);
    }
    call_flow_deletes(pending);
    return true;
}

bool flow_exists(UINT64 flowHandle) {
    auto& e = instance();
    std::shared_lock lk(e.mu);
    return e.flows.count(flowHandle) != 0;
}

std::vector<FlowContextInfo> flow_contexts(UINT64 flowHandle) {
    auto& e = instance();
    std::shared_lock lk(e.mu);
    std::vector<FlowContextInfo> out;
    auto it = e.flows.find(flowHandle);
    if (it != e.flows.end())
        for (const auto& [key, ctx] : it->second.contexts) out.push_back({key.first, key.second, ctx});
    return out;
}

// Empties the context map without calling flow-delete functions, unlike flow_delete and
// FwpsFlowRemoveContext0. Returns how many were dropped, or 0 for an unknown flow.
size_t flow_drop_contexts(UINT64 flowHandle) {
    auto& e = instance();
    std::unique_lock lk(e.mu);
    auto it = e.flows.find(flowHandle);
    if (it == e.flows.end()) return 0;
    size_t n = it->second.contexts.size();
    it->second.contexts.clear();
    return n;
}

}  // namespace platform::fwp

using namespace platform;
using namespace platform::engine;

NTSTATUS FwpsFlowAssociateContext0(UINT64 flowId, UINT16 layerId, UINT32 calloutId, UINT64 flowContext) {
    require_irql_at_most(DISPATCH_LEVEL, "FwpsFlowAssociateContext0");
    NTSTATUS status;
    if (fault_hit("FwpsFlowAssociateContext0", &status)) return status;
    if (!schema_by_id(layerId)) return STATUS_INVALID_PARAMETER;
    auto& e = instance();
    std::unique_lock lk(e.mu);
    if (!e.callouts.count(calloutId)) return STATUS_FWP_CALLOUT_NOT_FOUND;
    auto it = e.flows.find(flowId);
    if (it == e.flows.end()) return STATUS_NOT_FOUND;
    // try_emplace leaves an existing entry as it is: a second associate for the same layer and
    // callout returns STATUS_OBJECT_NAME_EXISTS and the first context stays. Another layer or
    // callout on the same flow is a separate entry.
    auto [pos, fresh] = it->second.contexts.try_emplace({layerId, calloutId}, flowContext);
    (void)pos;
    return fresh ? STATUS_SUCCESS : STATUS_OBJECT_NAME_EXISTS;
}

NTSTATUS FwpsFlowRemoveContext0(UINT64 flowId, UINT16 layerId, UINT32 calloutId) {
    require_irql_at_most(DISPATCH_LEVEL, "FwpsFlowRemoveContext0");
    NTSTATUS status;
    if (fault_hit("FwpsFlowRemoveContext0", &status)) return status;
    auto& e = instance();
    std::vector<PendingDelete> pending;
    {
        std::unique_lock lk(e.mu);
        auto it = e.flows.find(flowId);
        if (it == e.flows.end()) return STATUS_NOT_FOUND;
        auto cit = it->second.contexts.find({layerId, calloutId});
        if (cit == it->second.contexts.end()) return STATUS_NOT_FOUND;
        pending.push_back({flow_delete_fn_of(e, calloutId), layerId, calloutId, cit->second});
        it->second.contexts.erase(cit);
    }
    // The platform hands the removed context to the callout's flow-delete function.
    call_flow_deletes(pending);
    return STATUS_SUCCESS;
}
