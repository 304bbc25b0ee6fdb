#include "driver/rx_filter.h"

#include <cstring>

#include "driver/caller_buffer.h"
#include "driver/callouts.h"
#include "driver/misc.h"
#include "driver/rule_conditions.h"
#include "driver/state.h"
#include "driver/tx_lowq_filter.h"

// Within a sublayer the engine evaluates higher weights first, so a packet meets its high-queue
// filter (16) before the gate (15). With the order reversed, the gate would read the priority
// before the mark was set and count the packet as low queue.
const UINT64 rx_gate_filter_weight = 15;
const UINT64 rx_highq_filter_weight = 16;

static const WCHAR rx_display_name[] = u"Transport Tervane RX Filter";
static const WCHAR rx_description[] = u"Tervane inbound transport traffic shaping";

// ---------------------------------------------------------------------------------------------
// Callouts and gate filters
// ---------------------------------------------------------------------------------------------

NTSTATUS register_rx_callout(const GUID* layer, const GUID* callout_key, ULONG kind, PDEVICE_OBJECT device,
                             UINT32* callout_id) {
    CALLOUT_REGISTRATION reg = {};
    reg.layer = layer;
    reg.key = callout_key;
    // Any kind other than RX_CALLOUT_KIND_HIGHQ gets the gate function.
    reg.classify = kind == RX_CALLOUT_KIND_HIGHQ ? rx_highq_classify : rx_gate_classify;
    reg.flow_delete = nullptr;
    reg.display_name = rx_display_name;
    reg.description = rx_description;
    reg.register_failed_msg = "Fail to register rx callouts [0x%08x].";
    reg.add_failed_msg = "Fail to add callouts [0x%08x].";
    return register_callout(device, &reg, callout_id);
}

// The parts every inbound filter of the driver shares.
static void init_rx_filter(FWPM_FILTER0* filter, UINT64 raw_context, const GUID* layer, const GUID* callout_key,
                           FWP_ACTION_TYPE action_type, UINT64* weight) {
    filter->displayData.name = rx_display_name;
    filter->displayData.description = rx_description;
    filter->flags = FWPM_FILTER_FLAG_NONE;
    filter->layerKey = *layer;
    filter->subLayerKey = MIRLTS_SUBLAYER_KEY;
    filter->weight.type = FWP_UINT64;
    // Only the pointer is stored, so the weight must stay alive until FwpmFilterAdd0 has returned;
    // callers pass a file constant or their own parameter.
    filter->weight.uint64 = weight;
    filter->action.type = action_type;
    filter->action.calloutKey = *callout_key;
    // This value comes back to the classify function as filter->context. The statistics filters
    // pass the address of their entry; the gate and high-queue filters pass 0 and ignore it.
    filter->rawContext = raw_context;
}

NTSTATUS add_rx_gate_filter(UINT64 raw_context, const GUID* layer, const GUID* callout_key, UINT64* filter_id) {
    FWPM_FILTER0 filter = {};
    // The engine copies the weight; it never writes through the pointer.
    init_rx_filter(&filter, raw_context, layer, callout_key, FWP_ACTION_CALLOUT_TERMINATING,
                   const_cast<UINT64*>(&rx_gate_filter_weight));
    // With no conditions the filter matches every packet of its layer, so the gate also sees those
    // that no rule has marked.
    filter.numFilterConditions = 0;
    filter.filterCondition = nullptr;
    NTSTATUS status = FwpmFilterAdd0(Tervane_flt.engine_handle, &filter, nullptr, filter_id);
    drv_msg("add rx gate filter: 0x%08x.\n", status);
    return status;
}

NTSTATUS add_rx_gate_filters(void) {
    UINT64 id = 0;
    NTSTATUS status = add_rx_gate_filter(0, &FWPM_LAYER_INBOUND_TRANSPORT_V4, &MIRLTS_CALLOUT_RX_GATE_V4, &id);
    if (!NT_SUCCESS(status)) return status;
    // Each id is stored only after its own add succeeded. If the IPv6 add fails, the IPv4 filter
    // stays in the engine with its id recorded here, and the caller gets the error.
    Tervane_flt.rx_gate_filter_idv4 = id;
    id = 0;
    status = add_rx_gate_filter(0, &FWPM_LAYER_INBOUND_TRANSPORT_V6, &MIRLTS_CALLOUT_RX_GATE_V6, &id);
    if (!NT_SUCCESS(status)) return status;
    Tervane_flt.rx_gate_filter_idv6 = id;
    return STATUS_SUCCESS;
}

NTSTATUS add_inbound_filter(UINT64 raw_context, const GUID* layer, const GUID* callout_key, const TRAFFIC_RULE* rule,
                            FWP_ACTION_TYPE action_type, UINT64 weight, UINT64* filter_id) {
    // Up to five conditions are written below without a bounds check, so RULE_MAX_CONDITIONS must
    // not be less than five. The conditions can point into the rule, which therefore must not
    // change until the add returns.
    FWPM_FILTER_CONDITION0 conditions[RULE_MAX_CONDITIONS] = {};
    UINT32 n = 0;
    // Inbound filters always match on the protocol, and put each port right after its address.
    rule_protocol_condition(&conditions[n++], rule);
    // Conditions on different fields must all hold for a match. A rule with only
    // RULE_HAS_REMOTE_PORT gives n = 2, protocol and remote port, and matches any address.
    if (rule->flags & RULE_HAS_REMOTE_ADDR)
        rule_addr_condition(&conditions[n++], FWPM_CONDITION_IP_REMOTE_ADDRESS, rule, rule->remote_addr);
    if (rule->flags & RULE_HAS_REMOTE_PORT)
        rule_port_condition(&conditions[n++], FWPM_CONDITION_IP_REMOTE_PORT, rule->remote_port);
    if (rule->flags & RULE_HAS_LOCAL_ADDR)
        rule_addr_condition(&conditions[n++], FWPM_CONDITION_IP_LOCAL_ADDRESS, rule, rule->local_addr);
    if (rule->flags & RULE_HAS_LOCAL_PORT)
        rule_port_condition(&conditions[n++], FWPM_CONDITION_IP_LOCAL_PORT, rule->local_port);

    FWPM_FILTER0 filter = {};
    // The filter takes the address of the by-value parameter, which lives until the engine call
    // below has returned.
    init_rx_filter(&filter, raw_context, layer, callout_key, action_type, &weight);
    filter.numFilterConditions = n;
    filter.filterCondition = conditions;
    return FwpmFilterAdd0(Tervane_flt.engine_handle, &filter, nullptr, filter_id);
}

// ---------------------------------------------------------------------------------------------
// The rx filter table.
//
// A slot on rx_filters_in_use whose id is RX_FILTER_ID_ADDING is still being added: no delete
// takes it. A slot being deleted is on neither list until its engine filter is gone, so it cannot
// be handed out again, nor found by its old id, while the engine may still run that filter.
// ---------------------------------------------------------------------------------------------

// rx_filters_in_use_cnt is also read without the lock.
static void rx_in_use_count_add(INT32 delta) {
    // Callers hold rx_filters_lock, so the plain read cannot race with another writer; the atomic
    // store is for rx_filter_count, which must not see a half-written value.
    __atomic_store_n(&Tervane_flt.rx_filters_in_use_cnt, Tervane_flt.rx_filters_in_use_cnt + delta, __ATOMIC_RELAXED);
}

static FILTER_SLOT* rx_slot_of(d2list_entry* entry) { return D2LIST_RECORD(entry, FILTER_SLOT, link); }

// With rx_filters_lock held: takes the slot off the in-use list; it is not free yet.
static UINT64 rx_slot_detach(FILTER_SLOT* slot) {
    d2list_unlink(&Tervane_flt.rx_filters_in_use, &slot->link);
    // The index is keyed by the slot's id, so the removal has to come before that id is
    // overwritten below.
    id_index_remove(&Tervane_flt.rx_filter_index, slot->rx_filter_id);
    rx_in_use_count_add(-1);
    UINT64 id = slot->rx_filter_id;
    slot->rx_filter_id = RX_FILTER_ID_NONE;
    return id;
}

// Without the lock: deletes the detached slot's engine filter, then gives the slot back.
static void rx_slot_delete_and_free(FILTER_SLOT* slot, UINT64 id) {
    // Filter management calls need PASSIVE_LEVEL, while holding the spin lock means
    // DISPATCH_LEVEL, hence the call before the acquire. Its result is dropped: the slot returns
    // to the free list either way.
    FwpmFilterDeleteById0(Tervane_flt.engine_handle, id);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.rx_filters_lock);
    d2list_append(&Tervane_flt.rx_filters_free, &slot->link);
    ++Tervane_flt.rx_filters_free_cnt;
    KeReleaseSpinLock(&Tervane_flt.rx_filters_lock, irql);
}

// Works in two locked steps with the engine call between them: first reserve a slot and mark it as
// being added, then either publish the new id or hand the slot back.
NTSTATUS rx_filter_add(const TRAFFIC_RULE* rule, UINT64* filter_id) {
    UINT32 family = rule_ip_family(rule->flags);
    // Families above RULE_IP_FAMILY_V4 are refused. Of those that pass, only RULE_IP_FAMILY_V4
    // itself selects the IPv4 layer further down; the rest go to the IPv6 layer.
    if (!(rule->flags & RULE_VALID) || family > RULE_IP_FAMILY_V4) return STATUS_NOT_SUPPORTED;

    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.rx_filters_lock);
    if (d2list_empty(&Tervane_flt.rx_filters_free) || Tervane_flt.rx_filters_free_cnt <= 0) {
        KeReleaseSpinLock(&Tervane_flt.rx_filters_lock, irql);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    FILTER_SLOT* slot = rx_slot_of(d2list_first(&Tervane_flt.rx_filters_free));
    d2list_remove_head(&Tervane_flt.rx_filters_free);
    // The slot keeps its own copy because the engine reads the rule after the lock is dropped, and
    // rx_filters_list reports it later.
    memcpy(&slot->rule, rule, sizeof(TRAFFIC_RULE));
    slot->rx_filter_id = RX_FILTER_ID_ADDING;
    d2list_append(&Tervane_flt.rx_filters_in_use, &slot->link);
    --Tervane_flt.rx_filters_free_cnt;
    // The slot counts from here on, so the gate already meters packets while the engine filter is
    // still being added, and a listing in that interval shows the slot with the id
    // RX_FILTER_ID_ADDING.
    rx_in_use_count_add(1);
    KeReleaseSpinLock(&Tervane_flt.rx_filters_lock, irql);

    // The slot's rule copy is not changed while the engine reads its addresses: the slot is
    // neither free nor deletable until this add has finished.
    bool v4 = family == RULE_IP_FAMILY_V4;
    UINT64 id = 0;
    NTSTATUS status = add_inbound_filter(0, v4 ? &FWPM_LAYER_INBOUND_TRANSPORT_V4 : &FWPM_LAYER_INBOUND_TRANSPORT_V6,
                                         v4 ? &MIRLTS_CALLOUT_RX_HIGHQ_V4 : &MIRLTS_CALLOUT_RX_HIGHQ_V6, &slot->rule,
                                         FWP_ACTION_CALLOUT_INSPECTION, rx_highq_filter_weight, &id);

    irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.rx_filters_lock);
    if (status != STATUS_SUCCESS) {
        // The undo is written out instead of using rx_slot_detach, since the slot has not been
        // indexed yet and there is no engine filter to delete.
        d2list_unlink(&Tervane_flt.rx_filters_in_use, &slot->link);
        slot->rx_filter_id = RX_FILTER_ID_NONE;
        d2list_append(&Tervane_flt.rx_filters_free, &slot->link);
        ++Tervane_flt.rx_filters_free_cnt;
        rx_in_use_count_add(-1);
        KeReleaseSpinLock(&Tervane_flt.rx_filters_lock, irql);
        return status;
    }
    // Sized at load for every slot, so this never allocates.
    id_index_insert(&Tervane_flt.rx_filter_index, id, slot);
    // Replacing the marker makes the slot visible to rx_filters_del_all; the index entry made just
    // before does the same for rx_filter_del. Both happen under one hold of the lock, so no delete
    // sees one without the other.
    slot->rx_filter_id = id;
    slot->installed |= SLOT_INSTALLED_RX;
    KeReleaseSpinLock(&Tervane_flt.rx_filters_lock, irql);
    *filter_id = id;
    return STATUS_SUCCESS;
}

NTSTATUS rx_filter_del(UINT64 filter_id) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.rx_filters_lock);
    if (d2list_empty(&Tervane_flt.rx_filters_in_use)) {
        KeReleaseSpinLock(&Tervane_flt.rx_filters_lock, irql);
        drv_msg("no rx filter found.");
        return STATUS_UNSUCCESSFUL;
    }
    // A slot still being added is not indexed yet: no delete takes it.
    FILTER_SLOT* found = nullptr;
    if (filter_id != RX_FILTER_ID_ADDING) found = (FILTER_SLOT*)id_index_find(&Tervane_flt.rx_filter_index, filter_id);
    if (found == nullptr) {
        KeReleaseSpinLock(&Tervane_flt.rx_filters_lock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    // Detaching before the lock is released settles two deletes of the same id: the first takes
    // the slot, the second no longer finds it in the index and returns STATUS_UNSUCCESSFUL.
    UINT64 id = rx_slot_detach(found);
    KeReleaseSpinLock(&Tervane_flt.rx_filters_lock, irql);
    // A refused delete changes nothing for the controller: the filter is gone from its table.
    rx_slot_delete_and_free(found, id);
    return STATUS_SUCCESS;
}

// Removes one slot per pass and starts again from the head, because the lock is dropped for the
// engine call and the list may have changed by then. With slots ADDING, 12 and 13 it takes 12,
// then 13, and stops. A filter whose add is still running is therefore left in place when this
// returns.
void rx_filters_del_all(void) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.rx_filters_lock);
    for (;;) {
        FILTER_SLOT* victim = nullptr;
        for (d2list_entry* e = d2list_first(&Tervane_flt.rx_filters_in_use); e != nullptr; e = e->next) {
            if (rx_slot_of(e)->rx_filter_id != RX_FILTER_ID_ADDING) {
                victim = rx_slot_of(e);
                break;
            }
        }
        if (victim == nullptr) break;
        UINT64 id = rx_slot_detach(victim);
        KeReleaseSpinLock(&Tervane_flt.rx_filters_lock, irql);
        rx_slot_delete_and_free(victim, id);
        irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.rx_filters_lock);
    }
    KeReleaseSpinLock(&Tervane_flt.rx_filters_lock, irql);
}

NTSTATUS rx_filters_list(PVOID out, ULONG out_len, KPROCESSOR_MODE mode, INT32* count) {
    // The records are gathered under the lock and copied out after it: room for as many as the
    // caller's buffer can take, allocated before the lock.
    SIZE_T capacity = out == nullptr ? 0 : out_len / sizeof(RX_FILTER_RECORD);
    // The cap keeps the pool allocation within the size of the table, however large a length the
    // caller states.
    if (capacity > MAX_SW_RX_FILTERS_COUNT) capacity = MAX_SW_RX_FILTERS_COUNT;
    RX_FILTER_RECORD* records = nullptr;
    if (capacity > 0)
        records = (RX_FILTER_RECORD*)ExAllocatePoolWithTag(NonPagedPool, capacity * sizeof(RX_FILTER_RECORD),
                                                           DRIVER_POOL_TAG);

    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.rx_filters_lock);
    INT32 n = Tervane_flt.rx_filters_in_use_cnt;
    *count = n;
    // A caller can size its buffer from this failure: with room for two records and three filters
    // in use it gets STATUS_INFO_LENGTH_MISMATCH and *count = 3. A null buffer ends here too, even
    // when there are no filters.
    if (out == nullptr || out_len < (ULONG)n * sizeof(RX_FILTER_RECORD)) {
        KeReleaseSpinLock(&Tervane_flt.rx_filters_lock, irql);
        if (records != nullptr) ExFreePoolWithTag(records, DRIVER_POOL_TAG);
        drv_msg("Error: GEN_TERVANE_RX_LIST_FILTER: buffer too short 0x%08x.", out_len);
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // The length check has passed, so the buffer holds at least n records and an allocation was
    // tried; a null pointer here means that it failed.
    if (n > 0 && records == nullptr) {
        KeReleaseSpinLock(&Tervane_flt.rx_filters_lock, irql);
        drv_msg("Error: GEN_TERVANE_RX_LIST_FILTER: no memory for %d filters.", n);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ASSERT(!d2list_empty(&Tervane_flt.rx_filters_in_use));
    d2list_entry* entry = d2list_first(&Tervane_flt.rx_filters_in_use);
    for (INT32 i = 0; i < n && entry != nullptr; ++i, entry = entry->next) {
        const FILTER_SLOT* slot = rx_slot_of(entry);
        RX_FILTER_RECORD* r = &records[i];
        // Clearing the whole record keeps old pool contents out of padding and unset fields, since
        // the bytes go to the caller as they are.
        memset(r, 0, sizeof(*r));
        memcpy(&r->rule, &slot->rule, sizeof(TRAFFIC_RULE));
        r->installed = slot->installed & RX_FILTER_INSTALLED;
        r->rx_filter_id = slot->rx_filter_id;
    }
    KeReleaseSpinLock(&Tervane_flt.rx_filters_lock, irql);

    // The copy waits until the lock is released because touching a user buffer may page fault,
    // which is not allowed at DISPATCH_LEVEL.
    NTSTATUS status = copy_to_caller(out, records, (SIZE_T)n * sizeof(RX_FILTER_RECORD), mode);
    if (records != nullptr) ExFreePoolWithTag(records, DRIVER_POOL_TAG);
    if (status == STATUS_SUCCESS) drv_msg("GEN_TERVANE_RX_LIST_FILTER: succeed to copy %d filters.", n);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Classify functions and the meter
// ---------------------------------------------------------------------------------------------

// Both rx classifies need the packet; without one they warn and leave the verdict alone.
static bool rx_packet_present(const void* layer_data) {
    if (layer_data != nullptr) return true;
    drv_msg("rx warning: NULL layer_data.");
    return false;
}

static ULONG_PTR user_priority_info(const NET_BUFFER_LIST* nbl) {
    return (ULONG_PTR)nbl->NetBufferListInfo[Ieee8021QNetBufferListInfo];
}

void rx_highq_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                       const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                       const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out) {
    UNREFERENCED_PARAMETER(in_fixed_values);
    UNREFERENCED_PARAMETER(in_meta_values);
    UNREFERENCED_PARAMETER(filter);
    UNREFERENCED_PARAMETER(flow_context);
    UNREFERENCED_PARAMETER(classify_out);
    if (!rx_packet_present(layer_data)) return;
    // An inspection filter: the mark is all it leaves; the gate after it decides.
    NET_BUFFER_LIST* nbl = (NET_BUFFER_LIST*)layer_data;
    NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = (PVOID)(user_priority_info(nbl) | RX_HIGHQ_USER_PRIORITY);
}

// The frame counters are also read without meter_lock, so each is stored whole.
static void frame_counter_add(UINT64* counter, UINT64 n) { __atomic_store_n(counter, *counter + n, __ATOMIC_RELAXED); }

void frame_meter_add(ULONG length, bool highq) {
    FRAME_STATISTICS* fs = &Tervane_flt.frame_statistics;
    if (highq) {
        frame_counter_add(&fs->highq_frames, 1);
        frame_counter_add(&fs->highq_bytes, length);
        // Unlike the frame counters this is a plain addition, so whoever reads or resets the
        // running volume needs meter_lock as well.
        Tervane_flt.shaping.highq_curr += length;
    } else {
        frame_counter_add(&fs->lowq_frames, 1);
        frame_counter_add(&fs->lowq_bytes, length);
        Tervane_flt.shaping.lowq_curr += length;
    }
}

void frame_statistics_snapshot(FRAME_STATISTICS* out) {
    const FRAME_STATISTICS* fs = &Tervane_flt.frame_statistics;
    // Clears the whole record first, so that anything in it besides the four counters goes out as
    // zero.
    memset(out, 0, sizeof(*out));
    out->highq_frames = __atomic_load_n(&fs->highq_frames, __ATOMIC_RELAXED);
    out->lowq_frames = __atomic_load_n(&fs->lowq_frames, __ATOMIC_RELAXED);
    out->highq_bytes = __atomic_load_n(&fs->highq_bytes, __ATOMIC_RELAXED);
    out->lowq_bytes = __atomic_load_n(&fs->lowq_bytes, __ATOMIC_RELAXED);
}

void rx_gate_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                      const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                      const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out) {
    UNREFERENCED_PARAMETER(in_fixed_values);
    UNREFERENCED_PARAMETER(in_meta_values);
    UNREFERENCED_PARAMETER(filter);
    UNREFERENCED_PARAMETER(flow_context);
    if (!rx_packet_present(layer_data)) return;
    if (!(classify_out->rights & FWPS_RIGHT_ACTION_WRITE)) {
        drv_msg("Warning: we don't have the necessary right to alter the rx classify. right[0x%08x].",
                classify_out->rights);
        return;
    }
    const NET_BUFFER_LIST* nbl = (const NET_BUFFER_LIST*)layer_data;
    ULONG length = packet_length(nbl);
    if (rx_filter_count() == 0) {
        classify_out->actionType = FWP_ACTION_PERMIT;
        return;
    }
    // Read before the lock, so each packet is metered in lock order with the time it saw.
    UINT64 now = driver_system_time();

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Tervane_flt.meter_lock, &lock);
    bool highq = (user_priority_info(nbl) & 0x7u) == RX_HIGHQ_USER_PRIORITY;
    frame_meter_add(length, highq);
    throttle_check_window(now);
    classify_out->actionType = FWP_ACTION_PERMIT;
    KeReleaseInStackQueuedSpinLock(&lock);
}
