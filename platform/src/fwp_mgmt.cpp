// Engine management: sessions, transactions, sublayers, callouts and filters; inspection.
#include <algorithm>
#include <thread>

#include "engine_core.h"
#include "internal.h"

namespace platform::engine {
namespace {

// A session handle is this base plus the session id, so id 1 becomes 0x5E550001. session_of
// subtracts it again and refuses the base itself.
constexpr uintptr_t kSessionHandleBase = 0x5E550000;

HANDLE handle_of_session(UINT64 id) { return reinterpret_cast<HANDLE>(kSessionHandleBase + id); }

// Takes mgmt_mu before mu, the order the management calls use; the reverse order could deadlock
// against them. Nothing is notified: flow contexts go without flow-delete calls and filters
// without delete notifications.
void engine_reset(Engine& e) {
    std::lock_guard mg(e.mgmt_mu);
    std::unique_lock lk(e.mu);
    e.sessions.clear();
    e.sublayers.clear();
    e.mgmt_callouts.clear();
    e.callouts.clear();
    e.callout_by_key.clear();
    e.filters.clear();
    e.filter_by_key.clear();
    for (auto& layer : e.layers) {
        layer.sublayers.clear();
        layer.by_callout.clear();
    }
    e.filter_observer = nullptr;
    e.flows.clear();
    e.flow_by_handle.clear();
    e.injections.clear();
    e.reauth_pending.clear();
    e.reauth_scheduled = false;
    // Serials restart at 1, so handles repeat between runs: the first session, flow and injection
    // handle after one reset equal those after the next.
    e.next_session = e.next_filter = e.next_flow = e.next_injection = e.filter_key_serial = 1;
    e.next_callout = 1;
}

// Lists what is still held, together with the call that releases it. Callouts get one entry
// apiece, so their id and key can be shown; sessions and injection handles get one entry with a
// count. Packet list leftovers are added after mu is released.
std::vector<Leftover> engine_leftovers(Engine& e) {
    std::vector<Leftover> out;
    {
        std::shared_lock lk(e.mu);
        if (!e.sessions.empty())
            out.push_back({std::to_string(e.sessions.size()) + " filtering engine session(s) left open",
                           "FwpmEngineClose0", e.sessions.size()});
        for (const auto& [id, c] : e.callouts)
            out.push_back(
                {"callout " + std::to_string(id) + " (" + fwp::guid_to_string(c.fns.calloutKey) + ") left registered",
                 "FwpsCalloutUnregisterById0"});
        if (!e.injections.empty())
            out.push_back({std::to_string(e.injections.size()) + " injection handle(s) left undestroyed",
                           "FwpsInjectionHandleDestroy0", e.injections.size()});
    }
    for (auto& text : nbl_leftovers()) out.push_back({std::move(text)});
    return out;
}

bool passive(const char* fn) { return require_irql_at_most(PASSIVE_LEVEL, fn); }

// A registered callout's notify function, if any. Caller holds mu.
FWPS_CALLOUT_NOTIFY_FN0 notify_of(Engine& e, const GUID& calloutKey) {
    auto it = e.callout_by_key.find(calloutKey);
    // A filter may name a callout that was added but is not registered. notify then takes the null
    // function as acceptance.
    if (it == e.callout_by_key.end()) return nullptr;
    return e.callouts[it->second].fns.notifyFn;
}

// The result matters when a filter is added, where a failure stops FwpmFilterAdd0. remove_filter
// ignores it, so a callout cannot refuse a deletion.
NTSTATUS notify(FWPS_CALLOUT_NOTIFY_FN0 fn, FWPS_CALLOUT_NOTIFY_TYPE type, const Filter& f) {
    if (!fn) return STATUS_SUCCESS;
    DriverCallScope scope("callout notify function");
    return fn(type, &f.key, &f.fwps);
}

// Tests the flag bit the callout actions share, so terminating, inspection and unknown callouts
// pass while block and permit do not.
bool is_callout_action(FWP_ACTION_TYPE a) { return (a & FWP_ACTION_FLAG_CALLOUT) != 0; }

bool is_integer(FWP_DATA_TYPE t) { return t == FWP_UINT8 || t == FWP_UINT16 || t == FWP_UINT32 || t == FWP_UINT64; }

// Turns one caller condition into the engine's form, checking the field, then the value type, then
// the match type. Example: local port EQUAL 443 at an inbound transport layer becomes field 4,
// type UINT16, u 443 and eq_mask 0xFFFF. On failure out may be partly filled; FwpmFilterAdd0 then
// drops the whole filter.
NTSTATUS copy_condition(const LayerSchema& layer, const FWPM_FILTER_CONDITION0& in, Condition& out) {
    int field = layer.field_of(in.fieldKey);
    if (field < 0) return STATUS_FWP_CONDITION_NOT_FOUND;
    out.field_key = in.fieldKey;
    out.field = (UINT32)field;
    out.match = in.matchType;
    out.type = in.conditionValue.type;
    // The type must equal the layer's type exactly, with no widening: 443 given as UINT32 is
    // refused for a port, because a port field is UINT16.
    if (out.type != layer.fields[field].type) return STATUS_FWP_TYPE_MISMATCH;
    switch (in.matchType) {
        case FWP_MATCH_EQUAL:
        case FWP_MATCH_NOT_EQUAL:
            break;
        case FWP_MATCH_GREATER:
        case FWP_MATCH_LESS:
        case FWP_MATCH_GREATER_OR_EQUAL:
        case FWP_MATCH_LESS_OR_EQUAL:
        case FWP_MATCH_FLAGS_ALL_SET:
        case FWP_MATCH_FLAGS_ANY_SET:
        case FWP_MATCH_FLAGS_NONE_SET:
            if (!is_integer(out.type)) return STATUS_FWP_MATCH_TYPE_MISMATCH;
            break;
        default:
            return STATUS_FWP_MATCH_TYPE_MISMATCH;
    }
    const auto& v = in.conditionValue;
    switch (out.type) {
        case FWP_UINT8:
            out.u = v.uint8;
            break;
        case FWP_UINT16:
            out.u = v.uint16;
            break;
        case FWP_UINT32:
            out.u = v.uint32;
            break;
        case FWP_UINT64:
            // 64-bit and 16-byte values arrive by pointer. The data behind it is copied, so the
            // filter does not depend on the caller's memory after the call.
            if (!v.uint64) return STATUS_FWP_NULL_POINTER;
            out.u = *v.uint64;
            break;
        case FWP_BYTE_ARRAY16_TYPE:
            if (!v.byteArray16) return STATUS_FWP_NULL_POINTER;
            out.bytes = *v.byteArray16;
            break;
        default:
            return STATUS_FWP_TYPE_MISMATCH;
    }
    // For equality on integers up to 32 bits the mask covers the width of the type. Other
    // conditions leave eq_mask at the value the structure starts with.
    if (out.match == FWP_MATCH_EQUAL) {
        if (out.type == FWP_UINT8) out.eq_mask = 0xFFu;
        if (out.type == FWP_UINT16) out.eq_mask = 0xFFFFu;
        if (out.type == FWP_UINT32) out.eq_mask = 0xFFFFFFFFu;
    }
    return STATUS_SUCCESS;
}

// Makes a key for an object that was added without one. The tag fills Data1 and the serial is
// spread over the later bytes, low byte last: serial 0x123 gives a key whose text ends in
// 000000000123. Caller holds e.mu exclusively, because the serial is advanced here.
GUID make_key(Engine& e, UINT32 tag) {
    UINT64 n = e.filter_key_serial++;
    GUID g{};
    g.Data1 = tag;
    g.Data2 = 0x6e67;
    g.Data3 = 0x4000 | (UINT16)((n >> 48) & 0x0fff);
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = (UINT8)(n >> (8 * (5 - i)));
    g.Data4[0] = 0x80;
    g.Data4[1] = (UINT8)(n >> 40);
    return g;
}

// Undoes a transaction's steps, newest first.
void undo_all(Engine& e, Session& s) {
    // Going backwards restores what later steps relied on. If a transaction deleted a filter and
    // then its sublayer, the sublayer returns first and insert_filter can read its weight. The
    // steps are moved out beforehand, so the session's log is already empty while they run.
    auto steps = std::move(s.undo);
    s.undo.clear();
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        switch (it->kind) {
            case UndoStep::AddedFilter: {
                FilterPtr f;
                {
                    // The lock covers just the lookup, since remove_filter takes mu itself. The
                    // null undo argument there keeps a rollback from logging new steps.
                    std::shared_lock lk(e.mu);
                    auto fit = e.filters.find(it->filter_id);
                    if (fit != e.filters.end()) f = fit->second;
                }
                if (f) remove_filter(f, nullptr);
                break;
            }
            case UndoStep::AddedSublayer: {
                std::unique_lock lk(e.mu);
                e.sublayers.erase(it->key);
                break;
            }
            case UndoStep::AddedCallout: {
                std::unique_lock lk(e.mu);
                e.mgmt_callouts.erase(it->key);
                break;
            }
            case UndoStep::DeletedFilter: {
                {
                    // insert_filter needs mu held exclusively, while the observer is called
                    // without it. The step held the same filter object, so the filter returns with
                    // its old id and key.
                    std::unique_lock lk(e.mu);
                    insert_filter(it->filter);
                }
                report_filter_change(*it->filter, true);
                break;
            }
            case UndoStep::DeletedSublayer: {
                std::unique_lock lk(e.mu);
                e.sublayers[it->sublayer->key] = *it->sublayer;
                break;
            }
            case UndoStep::DeletedCallout: {
                std::unique_lock lk(e.mu);
                e.mgmt_callouts[it->callout->key] = *it->callout;
                break;
            }
        }
    }
}

Session* txn_of(Session* s) { return s && s->in_txn ? s : nullptr; }

}  // namespace

// Creates the engine on first use. The static initializer runs once even with concurrent callers,
// so the reset and unload hooks are registered a single time. The hooks use the captured pointer
// and do not call back into instance.
Engine& instance() {
    static Engine* e = [] {
        auto* created = new Engine();
        on_reset([created] {
            engine_reset(*created);
            nbl_reset();
        });
        on_unload_check([created] { return engine_leftovers(*created); });
        return created;
    }();
    return *e;
}

// Gives null for an unknown or closed handle. Caller holds mgmt_mu: the sessions map changes under
// it, and the returned pointer is good until the session is erased.
Session* session_of(HANDLE h) {
    auto& e = instance();
    auto v = reinterpret_cast<uintptr_t>(h);
    if (v <= kSessionHandleBase) return nullptr;
    auto it = e.sessions.find(v - kSessionHandleBase);
    return it == e.sessions.end() ? nullptr : &it->second;
}

namespace {

// Caches on the filter what it needs from its callout. A null c clears the cache, so filters of an
// unregistered callout stay in place without a classify function.
void resolve_callout(Filter& f, const RuntimeCallout* c) {
    f.classify_fn = c ? c->fns.classifyFn : nullptr;
    f.callout_id = c ? c->id : 0;
    f.callout_flags = c ? c->fns.flags : 0;
}

// Caller holds mu exclusively.
void resolve_callouts_of(Engine& e, const GUID& calloutKey, const RuntimeCallout* c) {
    // Filters can be added before their callout is registered and can outlast its registration, so
    // a change on either side has to visit the existing ones.
    for (auto& [id, f] : e.filters)
        if (is_callout_action(f->action) && f->callout_key == calloutKey) resolve_callout(*f, c);
}

}  // namespace

// Links an accepted filter into the id and key maps and into its layer's index. Caller holds mu
// exclusively. The callout and the sublayer weight are looked up here and not carried over from
// validation, so a rollback that puts a filter back picks up the current ones.
void insert_filter(const FilterPtr& f) {
    auto& e = instance();
    UINT16 weight = 0;
    auto sit = e.sublayers.find(f->sublayer);
    if (sit != e.sublayers.end()) weight = sit->second.weight;
    const RuntimeCallout* c = nullptr;
    if (is_callout_action(f->action)) {
        auto cit = e.callout_by_key.find(f->callout_key);
        if (cit != e.callout_by_key.end()) c = &e.callouts.at(cit->second);
    }
    resolve_callout(*f, c);
    e.filters[f->id] = f;
    e.filter_by_key[f->key] = f->id;
    auto& layer = e.layers[f->layer->id];
    // The index gets a raw pointer, and the reference in e.filters keeps the object alive.
    // remove_filter therefore takes the filter out of both under one lock.
    layer.sublayer(f->sublayer, weight).insert(f.get());
    // Counts this layer's filters per callout. remove_filter lowers the count and drops the entry
    // at zero, so two filters need two removals.
    if (is_callout_action(f->action)) ++layer.by_callout[f->callout_key];
    if (f->layer->transport) e.transport_generation.fetch_add(1, std::memory_order_seq_cst);
    f->fwps.subLayerWeight = weight;
}

// Stays silent for ALE layers and when no observer is set. Callers come here after releasing mu.
void report_filter_change(const Filter& f, bool added) {
    auto& e = instance();
    if (!f.layer->transport || !e.filter_observer) return;
    e.filter_observer(fwp::FilterChange{f.layer->id, f.id, added});
}

// Works in a fixed order: unlink under mu so that lookups no longer find the filter, wait for
// classifies that already hold it, tell the callout, tell the observer, then log the undo step.
// The delete notification thus follows those classifies, unless the call itself comes from inside
// one. Caller must not hold mu, which is taken here, and a null undo means the removal is not
// logged.
void remove_filter(const FilterPtr& f, Session* undo) {
    auto& e = instance();
    FWPS_CALLOUT_NOTIFY_FN0 fn = nullptr;
    {
        std::unique_lock lk(e.mu);
        // A filter that is already gone ends the call here, so it is not notified, reported or
        // logged twice.
        if (!e.filters.erase(f->id)) return;
        e.filter_by_key.erase(f->key);
        auto& layer = e.layers[f->layer->id];
        for (auto& sl : layer.sublayers)
            if (sl.key == f->sublayer) sl.erase(f.get());
        if (is_callout_action(f->action)) {
            fn = notify_of(e, f->callout_key);
            auto count = layer.by_callout.find(f->callout_key);
            if (count != layer.by_callout.end() && --count->second == 0) layer.by_callout.erase(count);
        }
        if (f->layer->transport) e.transport_generation.fetch_add(1, std::memory_order_seq_cst);
    }
    // A classify that took the filter before it left the index may still be running its callout.
    if (!in_classify()) {
        wait_until_unheld(f.get());
    } else {
        defer([f] {});  // deleted from inside a classify: keep it alive until that classify is over
    }
    notify(fn, FWPS_CALLOUT_NOTIFY_DELETE_FILTER, *f);
    report_filter_change(*f, false);
    // The step keeps a reference to the object, so a rollback can insert the very same filter with
    // its id, conditions and weight.
    if (undo) undo->undo.push_back(UndoStep{UndoStep::DeletedFilter, f->id, f->key, f, {}, {}});
}

}  // namespace platform::engine

using namespace platform;
using namespace platform::engine;

// ---------------------------------------------------------------------------------------------
// Sessions and transactions

NTSTATUS FwpmEngineOpen0(const WCHAR* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                         const FWPM_SESSION0* session, HANDLE* engineHandle) {
    (void)authIdentity;
    passive("FwpmEngineOpen0");
    NTSTATUS status;
    if (fault_hit("FwpmEngineOpen0", &status)) return status;
    if (!engineHandle) return STATUS_INVALID_PARAMETER;
    if (serverName) return STATUS_NOT_SUPPORTED;  // only the local engine exists here
    if (authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT) return STATUS_INVALID_PARAMETER;
    auto& e = instance();
    std::lock_guard mg(e.mgmt_mu);
    std::unique_lock lk(e.mu);
    Session s;
    s.id = e.next_session++;
    s.dynamic = session && (session->flags & FWPM_SESSION_FLAG_DYNAMIC);
    e.sessions[s.id] = s;
    *engineHandle = handle_of_session(s.id);
    return STATUS_SUCCESS;
}

NTSTATUS FwpmEngineClose0(HANDLE engineHandle) {
    passive("FwpmEngineClose0");
    NTSTATUS status;
    if (fault_hit("FwpmEngineClose0", &status)) return status;
    auto& e = instance();
    std::lock_guard mg(e.mgmt_mu);
    Session* s = session_of(engineHandle);
    if (!s) return STATUS_INVALID_HANDLE;
    // An open transaction is rolled back first. Filters of this session that it had deleted are
    // then back in the map when the dynamic cleanup below looks for them.
    if (s->in_txn) {
        undo_all(e, *s);
        s->in_txn = false;
    }
    UINT64 id = s->id;
    if (s->dynamic) {
        // A dynamic session takes what it added with it: filters, then callouts, then sublayers.
        std::vector<FilterPtr> owned;
        {
            // Copied into a list first, because remove_filter takes mu exclusively and erases from
            // the map being walked.
            std::shared_lock lk(e.mu);
            for (const auto& [fid, f] : e.filters)
                if (f->session == id) owned.push_back(f);
        }
        for (const auto& f : owned) remove_filter(f, nullptr);
        // This lock ends with the block, before mu is locked again to erase the session.
        std::unique_lock lk(e.mu);
        std::erase_if(e.mgmt_callouts, [id](const auto& kv) { return kv.second.session == id; });
        std::erase_if(e.sublayers, [id](const auto& kv) { return kv.second.session == id; });
    }
    std::unique_lock lk(e.mu);
    e.sessions.erase(id);
    return STATUS_SUCCESS;
}

// A transaction is an undo log, not a staging area: adds and deletes made in it take effect at
// once and are visible to other sessions before the commit. A session has at most one open
// transaction, and flags is ignored.
NTSTATUS FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
    (void)flags;
    passive("FwpmTransactionBegin0");
    NTSTATUS status;
    if (fault_hit("FwpmTransactionBegin0", &status)) return status;
    auto& e = instance();
    std::lock_guard mg(e.mgmt_mu);
    Session* s = session_of(engineHandle);
    if (!s) return STATUS_INVALID_HANDLE;
    if (s->in_txn) return STATUS_FWP_TXN_IN_PROGRESS;
    s->in_txn = true;
    s->undo.clear();
    return STATUS_SUCCESS;
}

NTSTATUS FwpmTransactionCommit0(HANDLE engineHandle) {
    passive("FwpmTransactionCommit0");
    NTSTATUS status;
    if (fault_hit("FwpmTransactionCommit0", &status)) return status;
    auto& e = instance();
    std::lock_guard mg(e.mgmt_mu);
    Session* s = session_of(engineHandle);
    if (!s) return STATUS_INVALID_HANDLE;
    if (!s->in_txn) return STATUS_FWP_NO_TXN_IN_PROGRESS;
    // The changes are already live, so a commit just drops the log and with it the references that
    // kept deleted filters for a rollback.
    s->in_txn = false;
    s->undo.clear();
    return STATUS_SUCCESS;
}

NTSTATUS FwpmTransactionAbort0(HANDLE engineHandle) {
    passive("FwpmTransactionAbort0");
    NTSTATUS status;
    if (fault_hit("FwpmTransactionAbort0", &status)) return status;
    auto& e = instance();
    std::lock_guard mg(e.mgmt_mu);
    Session* s = session_of(engineHandle);
    if (!s) return STATUS_INVALID_HANDLE;
    if (!s->in_txn) return STATUS_FWP_NO_TXN_IN_PROGRESS;
    undo_all(e, *s);
    s->in_txn = false;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Sublayers

NTSTATUS FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, PSECURITY_DESCRIPTOR sd) {
    (void)sd;
    passive("FwpmSubLayerAdd0");
    NTSTATUS status;
    if (fault_hit("FwpmSubLayerAdd0", &status)) return status;
    auto& e = instance();
    std::lock_guard mg(e.mgmt_mu);
    Session* s = session_of(engineHandle);
    if (!s) return STATUS_INVALID_HANDLE;
    if (!subLayer) return STATUS_INVALID_PARAMETER;
    std::unique_lock lk(e.mu);
    Sublayer sl;
    sl.key = is_null_guid(subLayer->subLayerKey) ? make_key(e, 0x5b1a0000) : subLayer->subLayerKey;
    if (e.sublayers.count(sl.key)) return STATUS_FWP_ALREADY_EXISTS;
    sl.name = utf8_of(subLayer->displayData.name);
    sl.description = utf8_of(subLayer->displayData.description);
    sl.weight = subLayer->weight;
    sl.session = s->id;
    e.sublayers[sl.key] = sl;
    if (s->in_txn) s->undo.push_back(UndoStep{UndoStep::AddedSublayer, 0, sl.key, {}, {}, {}});
    return STATUS_SUCCESS;
}

NTSTATUS FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key) {
    passive("FwpmSubLayerDeleteByKey0");
    NTSTATUS status;
    if (fault_hit("FwpmSubLayerDeleteByKey0", &status)) return status;
    auto& e = instance();
    std::lock_guard mg(e.mgmt_mu);
    Session* s = session_of(engineHandle);
    if (!s) return STATUS_INVALID_HANDLE;
    if (!key) return STATUS_INVALID_PARAMETER;
    std::unique_lock lk(e.mu);
    auto it = e.sublayers.find(*key);
    if (it == e.sublayers.end()) return STATUS_FWP_SUBLAYER_NOT_FOUND;
    // Refused while a filter names the sublayer, because insert_filter reads the weight from this
    // record.
    for (const auto& [id, f] : e.filters)
        if (f->sublayer == *key) return STATUS_FWP_IN_USE;
    if (s->in_txn) s->undo.push_back(UndoStep{UndoStep::DeletedSublayer, 0, *key, {}, it->second, {}});
    e.sublayers.erase(it);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Callouts

NTSTATUS FwpsCalloutRegister0(void* deviceObject, const FWPS_CALLOUT0* callout, UINT32* calloutId) {
    passive("FwpsCalloutRegister0");
    NTSTATUS status;
    if (fault_hit("FwpsCalloutRegister0", &status)) return status;
    // classifyFn and notifyFn are required. flowDeleteFn is optional, and the contexts of a
    // callout without it are dropped without a call.
    if (!deviceObject || !callout || !callout->classifyFn || !callout->notifyFn) return STATUS_INVALID_PARAMETER;
    auto& e = instance();
    std::lock_guard mg(e.mgmt_mu);
    std::unique_lock lk(e.mu);
    if (e.callout_by_key.count(callout->calloutKey)) return STATUS_FWP_ALREADY_EXISTS;
    RuntimeCallout c;
    c.id = e.next_callout++;
    c.fns = *callout;
    e.callouts[c.id] = c;
    e.callout_by_key[callout->calloutKey] = c.id;
    // Filters that were added earlier for this key begin to use the callout from here on.
    resolve_callouts_of(e, callout->calloutKey, &e.callouts[c.id]);
    if (calloutId) *calloutId = c.id;
    return STATUS_SUCCESS;
}

// Takes the callout out of the tables in one locked step, then hands back its remaining flow
// contexts. With contexts on two flows, flowDelete, if given, runs twice and the result is
// STATUS_DEVICE_BUSY, although the callout is already removed; with no contexts the result is
// STATUS_SUCCESS. A second call with the same id returns STATUS_FWP_CALLOUT_NOT_FOUND.
NTSTATUS FwpsCalloutUnregisterById0(const UINT32 calloutId) {
    passive("FwpsCalloutUnregisterById0");
    NTSTATUS status;
    if (fault_hit("FwpsCalloutUnregisterById0", &status)) return status;
    auto& e = instance();
    std::lock_guard mg(e.mgmt_mu);
    struct Orphan {
        UINT16 layer;
        UINT64 context;
    };
    std::vector<Orphan> orphans;
    FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flowDelete = nullptr;
    {
        std::unique_lock lk(e.mu);
        auto it = e.callouts.find(calloutId);
        if (it == e.callouts.end()) return STATUS_FWP_CALLOUT_NOT_FOUND;
        flowDelete = it->second.fns.flowDeleteFn;
        e.callout_by_key.erase(it->second.fns.calloutKey);
        resolve_callouts_of(e, it->second.fns.calloutKey, nullptr);
        e.callouts.erase(it);
        for (auto& [h, flow] : e.flows) {
            for (auto cit = flow.contexts.begin(); cit != flow.contexts.end();) {
                if (cit->first.second == calloutId) {
                    orphans.push_back({cit->first.first, cit->second});
                    cit = flow.contexts.erase(cit);
                } else {
                    ++cit;
                }
            }
        }
    }
    // Contexts still associated go to the callout's flow-delete function before it is gone.
    if (flowDelete) {
        for (const auto& o : orphans) {
            DispatchLevelScope dpc;
            DriverCallScope scope("flow-delete function");
            flowDelete(o.layer, calloutId, o.context);
        }
    }
    return orphans.empty() ? STATUS_SUCCESS : STATUS_DEVICE_BUSY;
}

// Adds the management record, which is separate from the registration made by
// FwpsCalloutRegister0. The two meet by key and may come in either order: filters require this
// record, while the registration supplies the functions. id receives 0 when the key is not
// registered yet.
NTSTATUS FwpmCalloutAdd0(HANDLE engineHandle, const FWPM_CALLOUT0* callout, PSECURITY_DESCRIPTOR sd, UINT32* id) {
    (void)sd;
    passive("FwpmCalloutAdd0");
    NTSTATUS status;
    if (fault_hit("FwpmCalloutAdd0", &status)) return status;
    auto& e = instance();
    std::lock_guard mg(e.mgmt_mu);
    Session* s = session_of(engineHandle);
    if (!s) return STATUS_INVALID_HANDLE;
    if (!callout) return STATUS_INVALID_PARAMETER;
    if (!schema_by_key(callout->applicableLayer)) return STATUS_FWP_LAYER_NOT_FOUND;
    std::unique_lock lk(e.mu);
    if (e.mgmt_callouts.count(callout->calloutKey)) return STATUS_FWP_ALREADY_EXISTS;
    MgmtCallout c;
    c.key = callout->calloutKey;
    c.name = utf8_of(callout->displayData.name);
    c.description = utf8_of(callout->displayData.description);
    c.layer = callout->applicableLayer;
    c.session = s->id;
    e.mgmt_callouts[c.key] = c;
    if (s->in_txn) s->undo.push_back(UndoStep{UndoStep::AddedCallout, 0, c.key, {}, {}, {}});
    if (id) {
        auto it = e.callout_by_key.find(c.key);
        *id = it == e.callout_by_key.end() ? 0 : it->second;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FwpmCalloutDeleteByKey0(HANDLE engineHandle, const GUID* key) {
    passive("FwpmCalloutDeleteByKey0");
    NTSTATUS status;
    if (fault_hit("FwpmCalloutDeleteByKey0", &status)) return status;
    auto& e = instance();
    std::lock_guard mg(e.mgmt_mu);
    Session* s = session_of(engineHandle);
    if (!s) return STATUS_INVALID_HANDLE;
    if (!key) return STATUS_INVALID_PARAMETER;
    std::unique_lock lk(e.mu);
    auto it = e.mgmt_callouts.find(*key);
    if (it == e.mgmt_callouts.end()) return STATUS_FWP_CALLOUT_NOT_FOUND;
    // Filters of any session block the delete, not just those of the caller.
    for (const auto& [id, f] : e.filters)
        if (is_callout_action(f->action) && f->callout_key == *key) return STATUS_FWP_IN_USE;
    if (s->in_txn) s->undo.push_back(UndoStep{UndoStep::DeletedCallout, 0, *key, {}, {}, it->second});
    e.mgmt_callouts.erase(it);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Filters

// The weight as given (kept for listing) and as the engine orders by: a UINT8 weight is the top
// four bits of the 64-bit order.
static NTSTATUS copy_weight(const FWPM_FILTER0& filter, Filter& f) {
    switch (filter.weight.type) {
        case FWP_EMPTY:
            f.weight = 0;
            break;
        case FWP_UINT8:
            if (filter.weight.uint8 > 15) return STATUS_FWP_INVALID_WEIGHT;
            f.given_weight = filter.weight.uint8;
            // Weight 1 becomes 0x1000000000000000 and 15 becomes 0xF000000000000000. A UINT64
            // weight is used as it is, so a UINT64 weight of 100 ranks below a UINT8 weight of 1.
            f.weight = (UINT64)filter.weight.uint8 << 60;
            break;
        case FWP_UINT64:
            if (!filter.weight.uint64) return STATUS_FWP_NULL_POINTER;
            f.given_weight = *filter.weight.uint64;
            f.weight = *filter.weight.uint64;
            break;
        default:
            return STATUS_FWP_INVALID_WEIGHT;
    }
    return STATUS_SUCCESS;
}

// Builds the filter in a private object, asks the callout, then publishes it. mgmt_mu is held
// throughout, so the sublayer, callout and key checks made in the first locked block still hold in
// the second, although mu is released in between for the notify call. A failure before the insert
// leaves the filter maps unchanged; the id taken for a refused filter is simply skipped.
NTSTATUS FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd, UINT64* id) {
    (void)sd;
    passive("FwpmFilterAdd0");
    NTSTATUS status;
    if (fault_hit("FwpmFilterAdd0", &status)) return status;
    auto& e = instance();
    std::lock_guard mg(e.mgmt_mu);
    Session* s = session_of(engineHandle);
    if (!s) return STATUS_INVALID_HANDLE;
    if (!filter) return STATUS_INVALID_PARAMETER;
    const LayerSchema* layer = schema_by_key(filter->layerKey);
    if (!layer) return STATUS_FWP_LAYER_NOT_FOUND;

    auto f = std::make_shared<Filter>();
    f->layer = layer;
    f->name = utf8_of(filter->displayData.name);
    f->description = utf8_of(filter->displayData.description);
    f->sublayer = filter->subLayerKey;
    f->action = filter->action.type;
    f->raw_context = filter->rawContext;
    f->session = s->id;

    status = copy_weight(*filter, *f);
    if (!NT_SUCCESS(status)) return status;

    switch (f->action) {
        case FWP_ACTION_BLOCK:
        case FWP_ACTION_PERMIT:
            break;
        case FWP_ACTION_CALLOUT_TERMINATING:
        case FWP_ACTION_CALLOUT_INSPECTION:
        case FWP_ACTION_CALLOUT_UNKNOWN:
            f->callout_key = filter->action.calloutKey;
            break;
        default:
            return STATUS_FWP_INVALID_ACTION_TYPE;
    }

    if (filter->numFilterConditions && !filter->filterCondition) return STATUS_FWP_NULL_POINTER;
    f->conditions.resize(filter->numFilterConditions);
    for (UINT32 i = 0; i < filter->numFilterConditions; ++i) {
        status = copy_condition(*layer, filter->filterCondition[i], f->conditions[i]);
        if (!NT_SUCCESS(status)) return status;
    }

    FWPS_CALLOUT_NOTIFY_FN0 fn = nullptr;
    {
        std::unique_lock lk(e.mu);
        if (!is_null_guid(f->sublayer) && !e.sublayers.count(f->sublayer)) return STATUS_FWP_SUBLAYER_NOT_FOUND;
        if (is_callout_action(f->action)) {
            auto cit = e.mgmt_callouts.find(f->callout_key);
            if (cit == e.mgmt_callouts.end()) return STATUS_FWP_CALLOUT_NOT_FOUND;
            // The callout must have been added for this very layer: one added for a V4 layer is
            // refused for a filter at the V6 layer.
            if (!(cit->second.layer == *layer->key)) return STATUS_FWP_INCOMPATIBLE_LAYER;
            fn = notify_of(e, f->callout_key);
        }
        if (is_null_guid(filter->filterKey)) {
            f->key = make_key(e, 0xf17e0000);
        } else {
            if (e.filter_by_key.count(filter->filterKey)) return STATUS_FWP_ALREADY_EXISTS;
            f->key = filter->filterKey;
        }
        f->id = e.next_filter++;
        auto cit = e.callout_by_key.find(f->callout_key);
        f->weight_storage = f->weight;
        f->fwps.filterId = f->id;
        f->fwps.weight.type = FWP_UINT64;
        // The weight is exposed through a pointer, so it is aimed at storage inside the Filter,
        // which lasts as long as the filter does.
        f->fwps.weight.uint64 = &f->weight_storage;
        f->fwps.numFilterConditions = (UINT32)f->conditions.size();
        f->fwps.action.type = f->action;
        // 0 when the action uses no callout or the callout is not registered at this moment.
        f->fwps.action.calloutId = is_callout_action(f->action) && cit != e.callout_by_key.end() ? cit->second : 0;
        f->fwps.context = f->raw_context;
    }

    // The callout may refuse the filter; it is not visible to classifies until accepted.
    status = notify(fn, FWPS_CALLOUT_NOTIFY_ADD_FILTER, *f);
    if (!NT_SUCCESS(status)) return status;

    {
        std::unique_lock lk(e.mu);
        insert_filter(f);
        // Called under mu, which guards the pending set. The ALE connect and receive-accept layers
        // have ale_auth, so a transport filter starts no pass.
        if (layer->ale_auth) schedule_reauthorization(layer->id);
    }
    report_filter_change(*f, true);
    // Holds the id and not the object. A rollback looks the filter up again and skips it if
    // another session has deleted it meanwhile.
    if (s->in_txn) s->undo.push_back(UndoStep{UndoStep::AddedFilter, f->id, f->key, {}, {}, {}});
    if (id) *id = f->id;
    return STATUS_SUCCESS;
}

NTSTATUS FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
    passive("FwpmFilterDeleteById0");
    NTSTATUS status;
    if (fault_hit("FwpmFilterDeleteById0", &status)) return status;
    auto& e = instance();
    std::lock_guard mg(e.mgmt_mu);
    Session* s = session_of(engineHandle);
    if (!s) return STATUS_INVALID_HANDLE;
    FilterPtr f;
    {
        std::shared_lock lk(e.mu);
        auto it = e.filters.find(id);
        if (it == e.filters.end()) return STATUS_FWP_FILTER_NOT_FOUND;
        // The extra reference keeps the filter alive after mu is released and through the wait and
        // notification in remove_filter.
        f = it->second;
    }
    remove_filter(f, txn_of(s));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Inspection

namespace platform::fwp {

// Copies the state into separate structures under a shared lock, so the result stays usable when
// the engine changes. Callouts are joined by key from two tables: registered ones come first, with
// the management details filled in where they exist, then those that were added but are not
// registered, which get no id here.
EngineSnapshot engine_snapshot() {
    auto& e = instance();
    std::shared_lock lk(e.mu);
    EngineSnapshot snap;
    snap.sessions = e.sessions.size();
    snap.engine_open = !e.sessions.empty();
    for (const auto& [key, sl] : e.sublayers) snap.sublayers.push_back({sl.key, sl.name, sl.description, sl.weight});

    auto fill_mgmt = [](CalloutInfo& info, const MgmtCallout& m) {
        info.added = true;
        info.layer_key = m.layer;
        const auto* s = schema_by_key(m.layer);
        info.layer = s ? s->name : "";
        info.name = m.name;
        info.description = m.description;
    };
    for (const auto& [id, c] : e.callouts) {
        CalloutInfo info;
        info.id = id;
        info.key = c.fns.calloutKey;
        info.registered = true;
        auto m = e.mgmt_callouts.find(info.key);
        if (m != e.mgmt_callouts.end()) fill_mgmt(info, m->second);
        snap.callouts.push_back(info);
    }
    for (const auto& [key, m] : e.mgmt_callouts) {
        if (e.callout_by_key.count(key)) continue;
        CalloutInfo info;
        info.key = key;
        fill_mgmt(info, m);
        snap.callouts.push_back(info);
    }

    for (const auto& [id, f] : e.filters) {
        FilterInfo info;
        info.id = id;
        info.key = f->key;
        info.layer_key = *f->layer->key;
        info.layer = f->layer->name;
        info.layer_id = f->layer->id;
        info.sublayer = f->sublayer;
        // weight is what the caller gave and effective_weight what the engine orders by: a UINT8
        // weight of 2 shows as 2 and 0x2000000000000000.
        info.weight = f->given_weight;
        info.effective_weight = f->weight;
        info.action_type = f->action;
        info.action = action_name(f->action);
        info.callout_key = f->callout_key;
        info.raw_context = f->raw_context;
        info.name = f->name;
        info.description = f->description;
        for (const auto& c : f->conditions) {
            ConditionInfo ci;
            ci.field_key = c.field_key;
            const char* fname = field_name(c.field_key);
            ci.field = fname ? fname : guid_to_string(c.field_key);
            ci.match = match_name(c.match);
            ci.type = type_name(c.type);
            ci.data_type = c.type;
            // Both forms are copied, and the type tells which one applies: value for integers,
            // bytes for 16-byte arrays.
            ci.value = c.u;
            std::copy(std::begin(c.bytes.byteArray16), std::end(c.bytes.byteArray16), ci.bytes.begin());
            info.conditions.push_back(ci);
        }
        snap.filters.push_back(std::move(info));
    }
    return snap;
}

}  // namespace platform::fwp
