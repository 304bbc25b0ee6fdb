#include "driver/tx_filter.h"

#include <cstddef>
#include <cstring>

#include "driver/callouts.h"
#include "driver/misc.h"
#include "driver/rule_conditions.h"
#include "driver/tx_lowq_filter.h"

#define TX_FILTER_NAME u"Transport Tervane TX Filter"
#define TX_FILTER_DESCRIPTION u"Tervane outbound transport traffic shaping"

// A bare TCP segment: a header without options and nothing behind it (a pure acknowledgement).
#define BARE_TCP_HEADER_SIZE 20u
#define USER_PRIORITY_MASK 0x7u

static const UINT64 tx_weight_lowq = TX_WEIGHT_LOWQ;
static const UINT64 tx_weight_prio2 = TX_WEIGHT_PRIO2;
static const UINT64 tx_weight_prio4 = TX_WEIGHT_PRIO4;
static const UINT64 tx_weight_prio6 = TX_WEIGHT_PRIO6;

// ---------------------------------------------------------------------------------------------
// Classifies
// ---------------------------------------------------------------------------------------------

// Only the first list of the chain is marked; the rest of its tag (the VLAN id) stays.
static void set_user_priority(NET_BUFFER_LIST* nbl, UINT32 priority) {
    ULONG_PTR tag = (ULONG_PTR)NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo);
    tag = (tag & ~(ULONG_PTR)USER_PRIORITY_MASK) | (priority & USER_PRIORITY_MASK);
    NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = (PVOID)tag;
}

static bool rule_wants_tag(const FWPS_FILTER0* filter) {
    const FILTER_SLOT* slot = (const FILTER_SLOT*)(ULONG_PTR)filter->context;
    return (slot->rule.flags & RULE_TAG_PRIORITY) != 0;
}

static void tag_low_prio(const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                         const FWPS_FILTER0* filter, UINT32 priority) {
    if (!rule_wants_tag(filter)) return;
    if (!ASSERT(NULL != layer_data)) return;
    NET_BUFFER_LIST* nbl = (NET_BUFFER_LIST*)layer_data;
    bool bare =
        in_meta_values->transportHeaderSize == BARE_TCP_HEADER_SIZE && packet_length(nbl) == BARE_TCP_HEADER_SIZE;
    set_user_priority(nbl, bare ? 6 : priority);
}

void tx_prio2_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                       const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                       const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out) {
    UNREFERENCED_PARAMETER(in_fixed_values);
    UNREFERENCED_PARAMETER(flow_context);
    tag_low_prio(in_meta_values, layer_data, filter, 2);
    classify_out->actionType = FWP_ACTION_PERMIT;
}

void tx_prio4_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                       const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                       const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out) {
    UNREFERENCED_PARAMETER(in_fixed_values);
    UNREFERENCED_PARAMETER(flow_context);
    tag_low_prio(in_meta_values, layer_data, filter, 4);
    classify_out->actionType = FWP_ACTION_PERMIT;
}

void tx_prio6_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                       const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                       const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out) {
    UNREFERENCED_PARAMETER(in_fixed_values);
    UNREFERENCED_PARAMETER(in_meta_values);
    UNREFERENCED_PARAMETER(flow_context);
    if (rule_wants_tag(filter) && ASSERT(layer_data != NULL)) set_user_priority((NET_BUFFER_LIST*)layer_data, 6);
    classify_out->actionType = FWP_ACTION_PERMIT;
}

// ---------------------------------------------------------------------------------------------
// Callouts
// ---------------------------------------------------------------------------------------------

NTSTATUS register_tx_callout(const GUID* layer_key, const GUID* callout_key, UINT32 priority, PDEVICE_OBJECT device,
                             UINT32* callout_id) {
    FWPS_CALLOUT_CLASSIFY_FN0 classify;
    switch (priority) {
        case 0:
            classify = tx_lowq_classify;
            break;
        case 2:
            classify = tx_prio2_classify;
            break;
        case 4:
            classify = tx_prio4_classify;
            break;
        case 6:
            classify = tx_prio6_classify;
            break;
        default:
            drv_msg("Warning: txq priority %d needn't be tagged.", priority);
            return STATUS_SUCCESS;
    }
    CALLOUT_REGISTRATION reg = {layer_key,
                                callout_key,
                                classify,
                                nullptr,
                                TX_FILTER_NAME,
                                TX_FILTER_DESCRIPTION,
                                "Fail to register tx callouts [0x%08x]",
                                "Fail to add callouts [0x%08x]"};
    return register_callout(device, &reg, callout_id);
}

// ---------------------------------------------------------------------------------------------
// Filter table
// ---------------------------------------------------------------------------------------------

// The id is also handed back here: once it is in the slot, a concurrent delete may free the slot.
static NTSTATUS install_tx_slot(FILTER_SLOT* slot, UINT64* filter_id) {
    bool v4 = rule_is_ipv4(&slot->rule);
    const UINT64* weight;
    const GUID* callout_key;
    switch (slot->rule.priority) {
        case 0:
            weight = &tx_weight_lowq;
            callout_key = v4 ? &MIRLTS_CALLOUT_TX_LOWQ_V4 : &MIRLTS_CALLOUT_TX_LOWQ_V6;
            break;
        case 2:
            weight = &tx_weight_prio2;
            callout_key = v4 ? &MIRLTS_CALLOUT_TX_PRIO2_V4 : &MIRLTS_CALLOUT_TX_PRIO2_V6;
            break;
        case 4:
            weight = &tx_weight_prio4;
            callout_key = v4 ? &MIRLTS_CALLOUT_TX_PRIO4_V4 : &MIRLTS_CALLOUT_TX_PRIO4_V6;
            break;
        case 6:
            weight = &tx_weight_prio6;
            callout_key = v4 ? &MIRLTS_CALLOUT_TX_PRIO6_V4 : &MIRLTS_CALLOUT_TX_PRIO6_V6;
            break;
        default:
            return STATUS_UNSUCCESSFUL;
    }

    FWPM_FILTER_CONDITION0 conditions[RULE_MAX_CONDITIONS];
    memset(conditions, 0, sizeof(conditions));

    FWPM_FILTER0 filter;
    memset(&filter, 0, sizeof(filter));
    filter.layerKey = v4 ? FWPM_LAYER_OUTBOUND_TRANSPORT_V4 : FWPM_LAYER_OUTBOUND_TRANSPORT_V6;
    filter.displayData.name = TX_FILTER_NAME;
    filter.displayData.description = TX_FILTER_DESCRIPTION;
    filter.subLayerKey = MIRLTS_SUBLAYER_KEY;
    filter.weight.type = FWP_UINT64;
    filter.weight.uint64 = (UINT64*)weight;
    filter.action.type = FWP_ACTION_CALLOUT_TERMINATING;
    filter.action.calloutKey = *callout_key;
    filter.rawContext = (UINT64)(ULONG_PTR)slot;
    filter.numFilterConditions = build_rule_conditions(conditions, &slot->rule);
    filter.filterCondition = conditions;

    // The new id reaches the slot under the lock: deletes search the in-use lists meanwhile.
    UINT64 id = 0;
    NTSTATUS status = FwpmFilterAdd0(Tervane_flt.engine_handle, &filter, nullptr, &id);
    if (NT_SUCCESS(status)) {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.tx_filters_lock);
        slot->tx_filter_id = id;
        slot->installed |= SLOT_INSTALLED_TX;
        KeReleaseSpinLock(&Tervane_flt.tx_filters_lock, irql);
        *filter_id = id;
    }
    return status;
}

NTSTATUS tx_filter_install(FILTER_SLOT* slot) {
    UINT64 id;
    return install_tx_slot(slot, &id);
}

// With tx_filters_lock held. The in-use count is also read without the lock, by the throttle's
// debug line.
static void tx_slot_counts_move(INT32 in_use_delta) {
    __atomic_store_n(&Tervane_flt.tx_filters_in_use_cnt, Tervane_flt.tx_filters_in_use_cnt + in_use_delta,
                     __ATOMIC_RELAXED);
    Tervane_flt.tx_filters_free_cnt -= in_use_delta;
}

// With tx_filters_lock held: returns a slot that is on no list to the tail of the free list. Its
// engine filter is gone by now, so no classify reads it any more, and a cleared id keeps a stale
// delete from finding it.
static void tx_slot_free_locked(FILTER_SLOT* slot) {
    slot->tx_filter_id = 0;
    d2list_append(&Tervane_flt.tx_filters_free, &slot->link);
    tx_slot_counts_move(-1);
}

static void tx_slot_free(FILTER_SLOT* slot) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.tx_filters_lock);
    tx_slot_free_locked(slot);
    KeReleaseSpinLock(&Tervane_flt.tx_filters_lock, irql);
}

NTSTATUS tx_filter_add(const TRAFFIC_RULE* rule, UINT64* filter_id, UINT32 lowq_list) {
    d2list* in_use = lowq_list != 0 ? &Tervane_flt.tx_lowq_filters_in_use : &Tervane_flt.tx_highq_filters_in_use;

    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.tx_filters_lock);
    if (d2list_empty(&Tervane_flt.tx_filters_free) || Tervane_flt.tx_filters_free_cnt <= 0) {
        drv_msg("Warn: no free tx filter to use");
        KeReleaseSpinLock(&Tervane_flt.tx_filters_lock, irql);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    FILTER_SLOT* slot = D2LIST_RECORD(d2list_first(&Tervane_flt.tx_filters_free), FILTER_SLOT, link);
    d2list_remove_head(&Tervane_flt.tx_filters_free);
    memcpy(&slot->rule, rule, sizeof(TRAFFIC_RULE));
    slot->tx_filter_id = 0;  // not found by any delete until its engine filter exists
    d2list_append(in_use, &slot->link);
    tx_slot_counts_move(1);
    KeReleaseSpinLock(&Tervane_flt.tx_filters_lock, irql);

    UINT64 id = 0;
    NTSTATUS status = install_tx_slot(slot, &id);
    if (!NT_SUCCESS(status)) {
        // No engine filter was made: the slot moves straight back, never on no list unlocked.
        irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.tx_filters_lock);
        d2list_unlink(in_use, &slot->link);
        tx_slot_free_locked(slot);
        KeReleaseSpinLock(&Tervane_flt.tx_filters_lock, irql);
        return status;
    }
    *filter_id = id;
    return STATUS_SUCCESS;
}

// Id 0 is never an engine filter's: it marks a slot whose filter is still being added.
static FILTER_SLOT* find_tx_slot(d2list* list, UINT64 filter_id) {
    if (filter_id == 0) return nullptr;
    for (d2list_entry* e = d2list_first(list); e != nullptr; e = e->next) {
        FILTER_SLOT* slot = D2LIST_RECORD(e, FILTER_SLOT, link);
        if (slot->tx_filter_id == filter_id) return slot;
    }
    return nullptr;
}

NTSTATUS tx_filter_del(UINT64 filter_id) {
    // The lists are looked at under the lock: adds may be changing them on other threads.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.tx_filters_lock);
    if (d2list_empty(&Tervane_flt.tx_highq_filters_in_use) && d2list_empty(&Tervane_flt.tx_lowq_filters_in_use)) {
        KeReleaseSpinLock(&Tervane_flt.tx_filters_lock, irql);
        drv_msg("Error: GEN_TERVANE_TX_PRIO_DEL both highq and lowq are empty.");
        return STATUS_UNSUCCESSFUL;
    }
    d2list* list = &Tervane_flt.tx_highq_filters_in_use;
    FILTER_SLOT* slot = find_tx_slot(list, filter_id);
    if (slot == nullptr) {
        list = &Tervane_flt.tx_lowq_filters_in_use;
        slot = find_tx_slot(list, filter_id);
    }
    if (slot == nullptr) {
        KeReleaseSpinLock(&Tervane_flt.tx_filters_lock, irql);
        drv_msg("Error: GEN_TERVANE_TX_PRIO_DEL no tx filter found.");
        return STATUS_UNSUCCESSFUL;
    }
    // Off its list, the slot can be found by no other delete while its engine filter goes.
    d2list_unlink(list, &slot->link);
    KeReleaseSpinLock(&Tervane_flt.tx_filters_lock, irql);

    FwpmFilterDeleteById0(Tervane_flt.engine_handle, filter_id);
    tx_slot_free(slot);
    return STATUS_SUCCESS;
}

// A slot whose add is still running is left to that add: it is in use once the add returns.
static FILTER_SLOT* first_installed_tx_slot(d2list* list) {
    for (d2list_entry* e = d2list_first(list); e != nullptr; e = e->next) {
        FILTER_SLOT* slot = D2LIST_RECORD(e, FILTER_SLOT, link);
        if (slot->tx_filter_id != 0) return slot;
    }
    return nullptr;
}

static void tx_filters_del_list(d2list* list) {
    for (;;) {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.tx_filters_lock);
        FILTER_SLOT* slot = first_installed_tx_slot(list);
        if (slot == nullptr) {
            KeReleaseSpinLock(&Tervane_flt.tx_filters_lock, irql);
            return;
        }
        d2list_unlink(list, &slot->link);
        UINT64 filter_id = slot->tx_filter_id;
        KeReleaseSpinLock(&Tervane_flt.tx_filters_lock, irql);

        FwpmFilterDeleteById0(Tervane_flt.engine_handle, filter_id);
        tx_slot_free(slot);
    }
}

void tx_filters_del_all(UINT32 prio_filters, UINT32 lowq_filters) {
    if (prio_filters != 0) tx_filters_del_list(&Tervane_flt.tx_highq_filters_in_use);
    if (lowq_filters != 0) tx_filters_del_list(&Tervane_flt.tx_lowq_filters_in_use);
}
