#include "driver/statistics.h"

#include <cstring>

#include "driver/caller_buffer.h"
#include "driver/callouts.h"
#include "driver/misc.h"
#include "driver/rule_conditions.h"
#include "driver/rx_filter.h"
#include "driver/state.h"

const UINT64 statis_filter_weight = 17;

static const WCHAR statis_tx_name[] = u"Transport Tervane TX Filter";
static const WCHAR statis_tx_description[] = u"Tervane outbound transport traffic shaping";

// The last statis_entry_id handed out (statis_lock). Seeded with the system time at load and moved
// on by one per hand-out: within a load no id is ever handed out twice, so a stale id can only miss,
// and a later load starts ten million ids per second of time passed beyond any earlier one.
static UINT64 statis_last_id;

// ---------------------------------------------------------------------------------------------
// Callouts
// ---------------------------------------------------------------------------------------------

NTSTATUS register_statis_callout(const GUID* layer, const GUID* callout_key, ULONG kind, PDEVICE_OBJECT device,
                                 UINT32* callout_id) {
    bool rx = kind == STATIS_CALLOUT_KIND_RX;
    CALLOUT_REGISTRATION reg = {};
    reg.layer = layer;
    reg.key = callout_key;
    reg.classify = rx ? statis_rx_classify : statis_tx_classify;
    reg.flow_delete = nullptr;
    reg.display_name = rx ? u"Transport Tervane RX Filter" : statis_tx_name;
    reg.description = rx ? u"Tervane inbound transport traffic shaping" : statis_tx_description;
    reg.register_failed_msg = "Fail to register statistics callouts [0x%08x].";
    reg.add_failed_msg = "Fail to add callouts [0x%08x].";
    return register_callout(device, &reg, callout_id);
}

NTSTATUS register_statis_callouts(PDEVICE_OBJECT device) {
    const struct {
        const GUID* layer;
        const GUID* key;
        ULONG kind;
        UINT32* id;
    } callouts[] = {
        {&FWPM_LAYER_INBOUND_TRANSPORT_V4, &MIRLTS_CALLOUT_STATIS_RX_V4, STATIS_CALLOUT_KIND_RX,
         &Tervane_flt.statis_rx_callout_idv4},
        {&FWPM_LAYER_INBOUND_TRANSPORT_V6, &MIRLTS_CALLOUT_STATIS_RX_V6, STATIS_CALLOUT_KIND_RX,
         &Tervane_flt.statis_rx_callout_idv6},
        {&FWPM_LAYER_OUTBOUND_TRANSPORT_V4, &MIRLTS_CALLOUT_STATIS_TX_V4, STATIS_CALLOUT_KIND_TX,
         &Tervane_flt.statis_tx_callout_idv4},
        {&FWPM_LAYER_OUTBOUND_TRANSPORT_V6, &MIRLTS_CALLOUT_STATIS_TX_V6, STATIS_CALLOUT_KIND_TX,
         &Tervane_flt.statis_tx_callout_idv6},
    };
    for (const auto& c : callouts) {
        NTSTATUS status = register_statis_callout(c.layer, c.key, c.kind, device, c.id);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

void unregister_statis_callouts(void) {
    unregister_callout(&Tervane_flt.statis_rx_callout_idv4);
    unregister_callout(&Tervane_flt.statis_rx_callout_idv6);
    unregister_callout(&Tervane_flt.statis_tx_callout_idv4);
    unregister_callout(&Tervane_flt.statis_tx_callout_idv6);
}

// ---------------------------------------------------------------------------------------------
// Entries and their lists (statis_lock held unless said otherwise)
// ---------------------------------------------------------------------------------------------

static STATIS_ENTRY* entry_of(d2list_entry* link) { return D2LIST_RECORD(link, STATIS_ENTRY, link); }
static PID_ENTRY* pid_entry_of(d2list_entry* link) { return D2LIST_RECORD(link, PID_ENTRY, link); }

static void entry_reset(STATIS_ENTRY* entry) {
    memset(entry, 0, sizeof(*entry));
    entry->rx_filter_id = STATIS_NO_FILTER_ID;
    entry->tx_filter_id = STATIS_NO_FILTER_ID;
}

// The throttle controller's debug line reads the in-use count without the lock.
static void in_use_count_add(INT32 delta) {
    __atomic_store_n(&Tervane_flt.statis_entries_in_use_cnt, Tervane_flt.statis_entries_in_use_cnt + delta,
                     __ATOMIC_RELAXED);
}

static void entry_to_free_list(STATIS_ENTRY* entry) {
    entry_reset(entry);
    d2list_append(&Tervane_flt.statis_entries_free, &entry->link);
    ++Tervane_flt.statis_entries_free_cnt;
}

// Through the indices: a walk of the lists would hold statis_lock, which every counted packet
// takes, for as long as there are processes and pairs.
static PID_ENTRY* pid_entry_find(UINT64 pid) { return (PID_ENTRY*)id_index_find(&Tervane_flt.statis_pid_index, pid); }

static STATIS_ENTRY* entry_in_use_find(UINT64 id) {
    return (STATIS_ENTRY*)id_index_find(&Tervane_flt.statis_id_index, id);
}

// An owner whose last entry went leaves the list and the index, and is freed.
static void pid_entry_drop(PID_ENTRY* owner) {
    d2list_unlink(&Tervane_flt.statis_pid_list, &owner->link);
    id_index_remove(&Tervane_flt.statis_pid_index, owner->pid);
    ExFreePoolWithTag(owner, DRIVER_POOL_TAG);
}

// Takes the entry away from its owner, and the owner away with its last entry. The filter ids
// go to the caller, who deletes them after the lock; the entry then matches no id any more.
static void entry_detach(STATIS_ENTRY* entry, UINT64* rx_filter_id, UINT64* tx_filter_id) {
    PID_ENTRY* owner = entry->owner;
    d2list_unlink(&owner->entries, &entry->link);
    id_index_remove(&Tervane_flt.statis_id_index, entry->statis_entry_id);
    entry->owner = nullptr;
    entry->statis_entry_id = 0;
    *rx_filter_id = entry->rx_filter_id;
    *tx_filter_id = entry->tx_filter_id;
    entry->rx_filter_id = STATIS_NO_FILTER_ID;
    entry->tx_filter_id = STATIS_NO_FILTER_ID;
    in_use_count_add(-1);
    if (d2list_empty(&owner->entries)) pid_entry_drop(owner);
}

// Without the lock. Returns whether an engine call was made; *status is its result then.
static bool delete_statis_filter(UINT64 filter_id, NTSTATUS* status) {
    if (filter_id == STATIS_NO_FILTER_ID) return false;
    NTSTATUS st = FwpmFilterDeleteById0(Tervane_flt.engine_handle, filter_id);
    if (status != nullptr) *status = st;
    return true;
}

// Without the lock: the engine filters of a detached entry go first, so that none of them can
// still name the entry when it is handed out again.
static void entry_release(STATIS_ENTRY* entry, UINT64 rx_filter_id, UINT64 tx_filter_id, NTSTATUS* last_status) {
    delete_statis_filter(rx_filter_id, last_status);
    delete_statis_filter(tx_filter_id, last_status);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Tervane_flt.statis_lock, &lock);
    entry_to_free_list(entry);
    KeReleaseInStackQueuedSpinLock(&lock);
}

NTSTATUS statis_entries_init(void) {
    Tervane_flt.statis_nic_bytes = 0;
    statis_last_id = driver_system_time();
    for (UINT32 i = 0; i < STATIS_PREALLOC_ENTRIES; ++i) {
        STATIS_ENTRY* entry = (STATIS_ENTRY*)ExAllocatePoolWithTag(NonPagedPool, sizeof(STATIS_ENTRY), DRIVER_POOL_TAG);
        // The entries made so far stay on the free list; the unload frees them.
        if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        entry_to_free_list(entry);
    }
    // Sized for the preallocated entries (and as many processes), so that adding those never
    // allocates; the unload frees what was made.
    NTSTATUS status = id_index_init(&Tervane_flt.statis_pid_index, STATIS_PREALLOC_ENTRIES);
    if (!NT_SUCCESS(status)) return status;
    return id_index_init(&Tervane_flt.statis_id_index, STATIS_PREALLOC_ENTRIES);
}

void statis_entries_release(void) {
    id_index_free(&Tervane_flt.statis_pid_index);
    id_index_free(&Tervane_flt.statis_id_index);
    // A load that stopped before the state record was built has no entries, nor a lock to take.
    if (d2list_empty(&Tervane_flt.statis_entries_free)) return;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Tervane_flt.statis_lock, &lock);
    while (!d2list_empty(&Tervane_flt.statis_entries_free)) {
        STATIS_ENTRY* entry = entry_of(d2list_first(&Tervane_flt.statis_entries_free));
        d2list_remove_head(&Tervane_flt.statis_entries_free);
        --Tervane_flt.statis_entries_free_cnt;
        ExFreePoolWithTag(entry, DRIVER_POOL_TAG);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

// ---------------------------------------------------------------------------------------------
// Filter pairs
// ---------------------------------------------------------------------------------------------

static NTSTATUS add_statis_tx_filter(STATIS_ENTRY* entry, const TRAFFIC_RULE* rule, UINT64* filter_id) {
    bool v4 = rule_is_ipv4(rule);
    FWPM_FILTER_CONDITION0 conditions[RULE_MAX_CONDITIONS] = {};
    FWPM_FILTER0 filter = {};
    filter.displayData.name = statis_tx_name;
    filter.displayData.description = statis_tx_description;
    filter.flags = FWPM_FILTER_FLAG_NONE;
    filter.layerKey = v4 ? FWPM_LAYER_OUTBOUND_TRANSPORT_V4 : FWPM_LAYER_OUTBOUND_TRANSPORT_V6;
    filter.subLayerKey = MIRLTS_SUBLAYER_KEY;
    filter.weight.type = FWP_UINT64;
    // The engine copies the weight; it never writes through the pointer.
    filter.weight.uint64 = const_cast<UINT64*>(&statis_filter_weight);
    filter.numFilterConditions = build_rule_conditions(conditions, rule);
    filter.filterCondition = conditions;
    filter.action.type = FWP_ACTION_CALLOUT_INSPECTION;
    filter.action.calloutKey = v4 ? MIRLTS_CALLOUT_STATIS_TX_V4 : MIRLTS_CALLOUT_STATIS_TX_V6;
    filter.rawContext = (UINT64)(ULONG_PTR)entry;
    return FwpmFilterAdd0(Tervane_flt.engine_handle, &filter, nullptr, filter_id);
}

// Keeps a filter just added in its entry, unless a delete took the entry meanwhile: then nothing
// would ever delete the filter, so it goes at once.
static void keep_filter_id(STATIS_ENTRY* entry, UINT64 statis_id, bool rx, UINT64 filter_id) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Tervane_flt.statis_lock, &lock);
    bool ours = entry->statis_entry_id == statis_id;
    if (ours) *(rx ? &entry->rx_filter_id : &entry->tx_filter_id) = filter_id;
    KeReleaseInStackQueuedSpinLock(&lock);
    if (!ours) FwpmFilterDeleteById0(Tervane_flt.engine_handle, filter_id);
}

NTSTATUS statis_filter_add(const TRAFFIC_RULE* rule, UINT64* statis_id) {
    // The engine reads IPv6 addresses through the conditions while it adds; this copy cannot change
    // under it, whatever happens to the entry meanwhile.
    TRAFFIC_RULE copy;
    memcpy(&copy, rule, sizeof(copy));

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Tervane_flt.statis_lock, &lock);
    PID_ENTRY* owner = pid_entry_find(copy.process_id);
    if (owner == nullptr) {
        owner = (PID_ENTRY*)ExAllocatePoolWithTag(NonPagedPool, sizeof(PID_ENTRY), DRIVER_POOL_TAG);
        if (owner == nullptr) {
            KeReleaseInStackQueuedSpinLock(&lock);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(owner, 0, sizeof(*owner));
        owner->pid = copy.process_id;
        d2list_init(&owner->entries);
        if (!id_index_insert(&Tervane_flt.statis_pid_index, owner->pid, owner)) {
            KeReleaseInStackQueuedSpinLock(&lock);
            ExFreePoolWithTag(owner, DRIVER_POOL_TAG);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        d2list_append(&Tervane_flt.statis_pid_list, &owner->link);
    }

    STATIS_ENTRY* entry = nullptr;
    if (Tervane_flt.statis_entries_free_cnt != 0) {
        entry = entry_of(d2list_first(&Tervane_flt.statis_entries_free));
        d2list_remove_head(&Tervane_flt.statis_entries_free);
        --Tervane_flt.statis_entries_free_cnt;
    } else {
        // Beyond the preallocated ones; it joins the free list for good after its use.
        entry = (STATIS_ENTRY*)ExAllocatePoolWithTag(NonPagedPool, sizeof(STATIS_ENTRY), DRIVER_POOL_TAG);
        if (entry != nullptr) entry_reset(entry);
    }
    UINT64 id = 0;
    if (entry != nullptr) {
        id = ++statis_last_id;
        if (id == 0) id = ++statis_last_id;
        if (!id_index_insert(&Tervane_flt.statis_id_index, id, entry)) {
            d2list_append(&Tervane_flt.statis_entries_free, &entry->link);
            ++Tervane_flt.statis_entries_free_cnt;
            entry = nullptr;
        }
    }
    if (entry == nullptr) {
        if (d2list_empty(&owner->entries)) pid_entry_drop(owner);
        KeReleaseInStackQueuedSpinLock(&lock);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    in_use_count_add(1);
    entry->statis_entry_id = id;
    entry->owner = owner;
    d2list_append(&owner->entries, &entry->link);
    memcpy(&entry->rule, &copy, sizeof(copy));
    KeReleaseInStackQueuedSpinLock(&lock);

    *statis_id = id;

    bool v4 = rule_is_ipv4(&copy);
    UINT64 filter_id = 0;
    NTSTATUS rx_status = add_inbound_filter((UINT64)(ULONG_PTR)entry,
                                            v4 ? &FWPM_LAYER_INBOUND_TRANSPORT_V4 : &FWPM_LAYER_INBOUND_TRANSPORT_V6,
                                            v4 ? &MIRLTS_CALLOUT_STATIS_RX_V4 : &MIRLTS_CALLOUT_STATIS_RX_V6, &copy,
                                            FWP_ACTION_CALLOUT_INSPECTION, statis_filter_weight, &filter_id);
    if (rx_status == STATUS_SUCCESS) keep_filter_id(entry, id, true, filter_id);

    // Made whether or not the inbound half was, so the line below shows both statuses.
    filter_id = 0;
    NTSTATUS tx_status = add_statis_tx_filter(entry, &copy, &filter_id);
    if (tx_status == STATUS_SUCCESS) keep_filter_id(entry, id, false, filter_id);

    if (rx_status == STATUS_SUCCESS && tx_status == STATUS_SUCCESS) return STATUS_SUCCESS;
    statis_filter_del(id);
    drv_msg("statisc add filter: rx[0x%x] tx[0x%x]", rx_status, tx_status);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS statis_filter_del(UINT64 statis_id) {
    if (statis_id == 0) {
        drv_msg("Error: invalid statis_entry_id to remove");
        return STATUS_NOT_FOUND;
    }
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Tervane_flt.statis_lock, &lock);
    STATIS_ENTRY* entry = entry_in_use_find(statis_id);
    if (entry == nullptr) {
        KeReleaseInStackQueuedSpinLock(&lock);
        drv_msg("Error: NULL pid entry when remove statis filter.");
        return STATUS_NOT_FOUND;
    }
    UINT64 rx_filter_id, tx_filter_id;
    entry_detach(entry, &rx_filter_id, &tx_filter_id);
    KeReleaseInStackQueuedSpinLock(&lock);

    // Refused deletes are not examined: the pair is gone from the controller's view either way.
    entry_release(entry, rx_filter_id, tx_filter_id, nullptr);
    return STATUS_SUCCESS;
}

NTSTATUS statis_query_pid(UINT64 pid, PVOID out, KPROCESSOR_MODE mode) {
    STATIS_PID_COUNTERS counters;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Tervane_flt.statis_lock, &lock);
    PID_ENTRY* owner = pid_entry_find(pid);
    if (owner != nullptr) {
        counters.rx_bytes = owner->rx_bytes;
        counters.tx_bytes = owner->tx_bytes;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    if (owner == nullptr) return STATUS_NOT_FOUND;
    return copy_to_caller(out, &counters, sizeof(counters), mode);
}

NTSTATUS statis_del_all(void) {
    d2list owners;
    d2list_init(&owners);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Tervane_flt.statis_lock, &lock);
    d2list_move_all(&owners, &Tervane_flt.statis_pid_list);
    d2list_init(&Tervane_flt.statis_pid_list);
    id_index_clear(&Tervane_flt.statis_pid_index);
    id_index_clear(&Tervane_flt.statis_id_index);
    __atomic_store_n(&Tervane_flt.statis_nic_bytes, 0, __ATOMIC_RELAXED);
    KeReleaseInStackQueuedSpinLock(&lock);

    // The owners are off statis_pid_list, so no other request reaches them or their entries; only a
    // classify still may, through an entry's owner, which is cleared under the lock before the
    // owner goes.
    NTSTATUS status = STATUS_SUCCESS;
    while (!d2list_empty(&owners)) {
        PID_ENTRY* owner = pid_entry_of(d2list_first(&owners));
        while (!d2list_empty(&owner->entries)) {
            STATIS_ENTRY* entry = entry_of(d2list_first(&owner->entries));
            d2list_remove_head(&owner->entries);
            KeAcquireInStackQueuedSpinLock(&Tervane_flt.statis_lock, &lock);
            entry->owner = nullptr;
            entry->statis_entry_id = 0;
            UINT64 rx_filter_id = entry->rx_filter_id;
            UINT64 tx_filter_id = entry->tx_filter_id;
            entry->rx_filter_id = STATIS_NO_FILTER_ID;
            entry->tx_filter_id = STATIS_NO_FILTER_ID;
            in_use_count_add(-1);
            KeReleaseInStackQueuedSpinLock(&lock);
            entry_release(entry, rx_filter_id, tx_filter_id, &status);
        }
        d2list_remove_head(&owners);
        ExFreePoolWithTag(owner, DRIVER_POOL_TAG);
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Classify functions: inspection only, they leave the action, rights and flags alone
// ---------------------------------------------------------------------------------------------

void statis_rx_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                        const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                        const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out) {
    UNREFERENCED_PARAMETER(in_fixed_values);
    UNREFERENCED_PARAMETER(in_meta_values);
    UNREFERENCED_PARAMETER(flow_context);
    UNREFERENCED_PARAMETER(classify_out);
    STATIS_ENTRY* entry = (STATIS_ENTRY*)(ULONG_PTR)filter->context;
    // The chain is walked before the lock, so the lock covers only the additions.
    ULONG length = packet_length((const NET_BUFFER_LIST*)layer_data);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Tervane_flt.statis_lock, &lock);
    if (entry->owner != nullptr) {
        entry->owner->rx_bytes += length;
        if (entry->rule.flags & RULE_COUNT_NIC)
            __atomic_store_n(&Tervane_flt.statis_nic_bytes, Tervane_flt.statis_nic_bytes + length, __ATOMIC_RELAXED);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

void statis_tx_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                        const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                        const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out) {
    UNREFERENCED_PARAMETER(in_fixed_values);
    UNREFERENCED_PARAMETER(in_meta_values);
    UNREFERENCED_PARAMETER(flow_context);
    UNREFERENCED_PARAMETER(classify_out);
    STATIS_ENTRY* entry = (STATIS_ENTRY*)(ULONG_PTR)filter->context;
    const NET_BUFFER_LIST* nbl = (const NET_BUFFER_LIST*)layer_data;
    if (nbl == nullptr) return;  // no packet, nothing to count
    // A clone the low queue sent again was counted when it first passed.
    if (injected_by_self(nbl)) return;
    ULONG length = packet_length(nbl);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Tervane_flt.statis_lock, &lock);
    if (entry->owner != nullptr) entry->owner->tx_bytes += length;
    KeReleaseInStackQueuedSpinLock(&lock);
}
