/*
 * Reports the start and end of TCP and UDP flows to a reader through read requests. A classify
 * call builds a context, associates it with its flow and queues it on flow_unnotify; flow_read
 * copies the record out and moves the context to flow_wait_del; flow_delete turns it into a delete
 * record and queues it again, and the read that delivers that record frees it. flow_lock guards
 * both lists and list_state, pend_read_lock guards the single parked read, and the code here never
 * holds both at once. Callout ids must be registered before contexts are associated.
 */
#include "driver/ale_established.h"

#include <cstring>

#include "driver/callouts.h"
#include "driver/misc.h"

// In host byte order, as the platform supplies IPv4 addresses; it is compared before any swapping.
#define FLOW_IPV4_LOOPBACK 0x7F000001u
#define FLOW_PROTO_TCP 6
#define FLOW_PROTO_UDP 17

static const UINT8 ipv6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// ---------------------------------------------------------------------------------------------
// Callouts and filters
// ---------------------------------------------------------------------------------------------

NTSTATUS register_flow_estab_callout(const GUID* layer_key, const GUID* callout_key, PDEVICE_OBJECT device,
                                     UINT32* callout_id) {
    // The fields are filled by position. Passing flow_delete beside the classify function lets the
    // platform report the end of each flow that has a context under this callout.
    CALLOUT_REGISTRATION reg = {layer_key,
                                callout_key,
                                flow_estab_classify,
                                flow_delete,
                                u"Tervane Datagram-Data Flow-Established Callout",
                                u"Tervane Intercepts flow creations",
                                "Error: fail to register flow established callouts [0x%08x].",
                                "Error: fail to add flow established callouts [0x%08x]."};
    return register_callout(device, &reg, callout_id);
}

// Nothing is undone here when the V6 registration fails: the V4 id stays in Tervane_flt for
// unregister_flow_estab_callouts.
NTSTATUS init_flow_estab_callouts(PDEVICE_OBJECT device) {
    drv_msg("init_flow_estab_callouts()");
    NTSTATUS status = register_flow_estab_callout(&FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, &MIRLTS_CALLOUT_FLOW_ESTAB_V4,
                                                  device, &Tervane_flt.flow_estab_callout_idv4);
    if (!NT_SUCCESS(status)) return status;
    return register_flow_estab_callout(&FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, &MIRLTS_CALLOUT_FLOW_ESTAB_V6, device,
                                       &Tervane_flt.flow_estab_callout_idv6);
}

// The platform treats a callout as busy while flows still have contexts under it, so
// free_all_flow_contexts belongs before this call.
void unregister_flow_estab_callouts(void) {
    unregister_callout(&Tervane_flt.flow_estab_callout_idv4);
    unregister_callout(&Tervane_flt.flow_estab_callout_idv6);
}

// Builds an inspection filter from the caller's extra conditions placed between two fixed ones:
// not loopback, and a unicast local address. With two extras the filter has four conditions, and
// conditions on different fields must all match. The new filter's id is written to `filter_id`,
// which add_flow_estab_filters keeps for deletion.
NTSTATUS add_flow_report_filter(const WCHAR* name, const WCHAR* description, const FWPM_FILTER_CONDITION0* extra,
                                UINT32 extra_count, UINT64 raw_context, const GUID* layer_key, const GUID* callout_key,
                                UINT64* filter_id) {
    // The array below has room for FLOW_REPORT_MAX_EXTRA conditions plus the two fixed ones; a
    // larger count would write past it on the stack.
    if (!ASSERT(extra_count <= FLOW_REPORT_MAX_EXTRA)) return STATUS_INVALID_PARAMETER;
    FWPM_FILTER_CONDITION0 conditions[FLOW_REPORT_MAX_EXTRA + 2] = {};
    UINT32 n = 0;
    conditions[n].fieldKey = FWPM_CONDITION_FLAGS;
    // Matches when the loopback flag is absent, so flagged traffic never reaches the callout.
    conditions[n].matchType = FWP_MATCH_FLAGS_NONE_SET;
    conditions[n].conditionValue.type = FWP_UINT32;
    conditions[n].conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
    ++n;
    for (UINT32 i = 0; i < extra_count; ++i) conditions[n++] = extra[i];
    conditions[n].fieldKey = FWPM_CONDITION_IP_LOCAL_ADDRESS_TYPE;
    conditions[n].matchType = FWP_MATCH_EQUAL;
    conditions[n].conditionValue.type = FWP_UINT8;
    conditions[n].conditionValue.uint8 = NlatUnicast;
    ++n;

    FWPM_FILTER0 filter = {};
    filter.displayData.name = name;
    filter.displayData.description = description;
    filter.flags = FWPM_FILTER_FLAG_NONE;
    filter.layerKey = *layer_key;
    filter.subLayerKey = MIRLTS_SUBLAYER_KEY;
    // An empty weight leaves it to the filter engine to assign one.
    filter.weight.type = FWP_EMPTY;
    filter.numFilterConditions = n;
    filter.filterCondition = conditions;
    // An inspection callout can only observe, which agrees with flow_estab_classify leaving
    // classifyOut alone.
    filter.action.type = FWP_ACTION_CALLOUT_INSPECTION;
    filter.action.calloutKey = *callout_key;
    filter.rawContext = raw_context;
    return FwpmFilterAdd0(Tervane_flt.engine_handle, &filter, nullptr, filter_id);
}

NTSTATUS add_flow_estab_filter(UINT64 raw_context, const GUID* layer_key, const GUID* callout_key, UINT64* filter_id) {
    return add_flow_report_filter(u"Tervane Datagram-Data Flow-Established Filter",
                                  u"Tervane filter Intercepts flow creations", nullptr, 0, raw_context, layer_key,
                                  callout_key, filter_id);
}

// Adds the V4 filter, then the V6 one. If the V6 add fails, the V4 filter is deleted again, so the
// reader does not get flows of one family only. An id of 0 means that no filter is held, which is
// why both must be 0 on entry.
NTSTATUS add_flow_estab_filters(void) {
    ASSERT(Tervane_flt.estab_filter_idv4 == 0 && Tervane_flt.estab_filter_idv6 == 0);
    NTSTATUS status = add_flow_estab_filter(0, &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, &MIRLTS_CALLOUT_FLOW_ESTAB_V4,
                                            &Tervane_flt.estab_filter_idv4);
    if (status != STATUS_SUCCESS) {
        drv_msg("Error: ale established_v4 add filter fail[%08x]", status);
        goto failed;
    }
    status = add_flow_estab_filter(0, &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, &MIRLTS_CALLOUT_FLOW_ESTAB_V6,
                                   &Tervane_flt.estab_filter_idv6);
    if (status != STATUS_SUCCESS) {
        drv_msg("Error: ale established_v6 add filter fail[%08x]", status);
        goto failed;
    }
    return STATUS_SUCCESS;

failed:
    // A failed add may have written the id place; only a filter that exists is deleted.
    Tervane_flt.estab_filter_idv6 = 0;
    if (Tervane_flt.estab_filter_idv4 != 0) {
        FwpmFilterDeleteById0(Tervane_flt.engine_handle, Tervane_flt.estab_filter_idv4);
        Tervane_flt.estab_filter_idv4 = 0;
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Flow contexts
// ---------------------------------------------------------------------------------------------

FLOW_CONTEXT* alloc_flow_context(void) {
    // Nonpaged memory is required because contexts are read and written under spin locks, at
    // DISPATCH_LEVEL, where a page fault cannot be served. The block arrives uninitialised, so
    // init_flow_context has to follow.
    FLOW_CONTEXT* context = (FLOW_CONTEXT*)ExAllocatePoolWithTag(NonPagedPool, sizeof(FLOW_CONTEXT), DRIVER_POOL_TAG);
    if (context == nullptr) drv_msg("Error: allocate memory for FLOW_CONTEXT failed.");
    return context;
}

void free_flow_context(FLOW_CONTEXT* context) { ExFreePoolWithTag(context, DRIVER_POOL_TAG); }

// flow_read copies the whole FLOW_RECORD to the reader, whatever the row type. Zeroing first means
// that bytes a shorter row leaves unused hold 0 and not old pool contents.
void init_flow_context(FLOW_CONTEXT* context) { memset(context, 0, sizeof(*context)); }

// A debugging check only: it changes nothing and accepts null. layerId and calloutId tell where
// the flow was first reported, which may be a connect or accept layer as well as the
// flow-established one, so three pairs are valid for each family.
void check_flow_context(const FLOW_CONTEXT* context, UINT16 family) {
    if (context == nullptr) return;
    bool valid;
    if (family == AF_INET)
        valid = (context->layerId == FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4 &&
                 context->calloutId == Tervane_flt.flow_estab_callout_idv4) ||
                (context->layerId == FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4 &&
                 context->calloutId == Tervane_flt.ale_reauth_accept_idv4) ||
                (context->layerId == FWPS_LAYER_ALE_AUTH_CONNECT_V4 &&
                 context->calloutId == Tervane_flt.ale_reauth_connect_idv4);
    else
        valid = (context->layerId == FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6 &&
                 context->calloutId == Tervane_flt.flow_estab_callout_idv6) ||
                (context->layerId == FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6 &&
                 context->calloutId == Tervane_flt.ale_reauth_accept_idv6) ||
                (context->layerId == FWPS_LAYER_ALE_AUTH_CONNECT_V6 &&
                 context->calloutId == Tervane_flt.ale_reauth_connect_idv6);
    ASSERT(valid);
}

// Where every context is associated: the flow-established layer of its family, under that
// layer's callout, the only one with a flow-delete function.
static void association_point(UINT16 family, UINT16* layer_id, UINT32* callout_id) {
    if (family == AF_INET) {
        *layer_id = FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4;
        *callout_id = Tervane_flt.flow_estab_callout_idv4;
    } else {
        *layer_id = FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6;
        *callout_id = Tervane_flt.flow_estab_callout_idv6;
    }
}

// On STATUS_SUCCESS the context belongs to the lists and may already have been read, turned into a
// delete record or freed, so the caller must not touch it again. On any other status it was not
// queued, and the caller still owns it and has to free it.
NTSTATUS associate_flow_context(FLOW_CONTEXT* context, UINT16 family) {
    UINT16 layer_id;
    UINT32 callout_id;
    association_point(family, &layer_id, &callout_id);

    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.flow_assoc_lock);
    NTSTATUS status = FwpsFlowAssociateContext0(context->flowId, layer_id, callout_id, (UINT64)(ULONG_PTR)context);
    KeReleaseSpinLock(&Tervane_flt.flow_assoc_lock, irql);
    if (status != STATUS_SUCCESS) {
        // This status means that the flow already has a context at this layer and callout. That is
        // an ordinary outcome when several callouts report the same flow, so it is returned
        // without a log line.
        if (status != STATUS_OBJECT_NAME_EXISTS)
            drv_msg("Error: fail to associate context[0x%08x] layerId[%d]", status, context->layerId);
        return status;
    }

    // From the association on, flow_delete may see the context; both sides decide under flow_lock.
    bool queued = false;
    bool stopping = false;
    irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.flow_lock);
    // Tested under flow_lock because free_all_flow_contexts empties the lists under the same lock:
    // a context is either queued in time to be released there, or stopped here.
    if (driver_is_unloading()) {
        // The contexts were released already or are being released; this one would be left over.
        stopping = true;
    } else if (context->list_state != FLOW_CTX_ENDED) {
        d2list_append(&Tervane_flt.flow_unnotify, &context->link);
        context->list_state = FLOW_CTX_UNNOTIFY;
        queued = true;
    }
    KeReleaseSpinLock(&Tervane_flt.flow_lock, irql);

    // Called after flow_lock is released: complete_pend_read ends up in flow_read, which takes
    // that lock itself, and a spin lock cannot be taken twice by one thread.
    if (queued) {
        complete_pend_read();
        return STATUS_SUCCESS;
    }
    // Not queued: either the flow ended first (the platform dropped the association with it), or
    // the driver is stopping and takes the association back before the caller frees the context.
    if (stopping) FwpsFlowRemoveContext0(context->flowId, layer_id, callout_id);
    return STATUS_CANCELLED;
}

// Only the address family is taken from context->layerId. A context created at a connect or accept
// layer is still associated at the flow-established layer, so removing it by its own layerId and
// calloutId would not find it.
NTSTATUS remove_flow_context(FLOW_CONTEXT* context) {
    UINT16 family = layer_address_family(context->layerId);
    ASSERT(family == AF_INET || family == AF_INET6);
    UINT16 layer_id;
    UINT32 callout_id;
    association_point(family, &layer_id, &callout_id);
    return FwpsFlowRemoveContext0(context->flowId, layer_id, callout_id);
}

// ---------------------------------------------------------------------------------------------
// Flow record
// ---------------------------------------------------------------------------------------------

static UINT32 swap32(UINT32 v) { return __builtin_bswap32(v); }
// The 16-bit port in network order in the first two bytes of a 32-bit field.
static UINT32 port_field(UINT16 host_order_port) { return (UINT32)__builtin_bswap16(host_order_port); }

// Fills the ids and one of four row types, chosen by family and protocol. STATUS_NOT_SUPPORTED
// means a flow that is not to be reported: a layer without a known tuple, a loopback local
// address, or a protocol other than TCP and UDP. The context may be partly filled by then, so the
// caller drops it.
NTSTATUS fill_flow_record(const FWPS_INCOMING_VALUES0* inFixedValues,
                          const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, UINT16 family, UINT32 callout_id,
                          FLOW_CONTEXT* context) {
    context->calloutId = callout_id;
    context->flowId = inMetaValues->flowHandle;
    context->layerId = inFixedValues->layerId;
    FLOW_RECORD* record = &context->item;
    record->add_or_del = FLOW_RECORD_ADD;

    // Field positions differ from layer to layer, so they are looked up instead of being fixed for
    // the flow-established layer.
    UINT32 local_addr_index, remote_addr_index, local_port_index, remote_port_index, protocol_index;
    layer_tuple_field_indexes(inFixedValues->layerId, &local_addr_index, &remote_addr_index, &local_port_index,
                              &remote_port_index, &protocol_index);
    if (local_addr_index == LAYER_FIELD_NONE) return STATUS_NOT_SUPPORTED;

    const FWPS_INCOMING_VALUE0* values = inFixedValues->incomingValue;
    UINT8 protocol = values[protocol_index].value.uint8;
    UINT16 local_port = values[local_port_index].value.uint16;
    UINT16 remote_port = values[remote_port_index].value.uint16;
    UINT32 process_id = (UINT32)inMetaValues->processId;
    // These stay 0 for IPv6, so the trace at the end prints zero addresses for such flows.
    UINT32 local_v4 = 0;
    UINT32 remote_v4 = 0;

    if (family == AF_INET) {
        local_v4 = values[local_addr_index].value.uint32;
        remote_v4 = values[remote_addr_index].value.uint32;
        // Only this one address: the rest of 127.0.0.0/8 is reported.
        if (local_v4 == FLOW_IPV4_LOOPBACK) return STATUS_NOT_SUPPORTED;
        if (protocol == FLOW_PROTO_TCP) {
            record->row_type = FLOW_ROW_TCP_V4;
            FLOW_ROW_TCP4* row = &record->row.tcp4;
            row->state = FLOW_TCP_STATE_ESTAB;
            row->local_addr = swap32(local_v4);
            // Port 443 is 0x01BB and becomes 0x0000BB01, so the field's bytes are 01 BB 00 00.
            row->local_port = port_field(local_port);
            row->remote_addr = swap32(remote_v4);
            row->remote_port = port_field(remote_port);
            row->process_id = process_id;
        } else if (protocol == FLOW_PROTO_UDP) {
            // A UDP row gets only the local endpoint and the process; the remote side appears in
            // the trace but not in the record.
            record->row_type = FLOW_ROW_UDP_V4;
            FLOW_ROW_UDP4* row = &record->row.udp4;
            row->local_addr = swap32(local_v4);
            row->local_port = port_field(local_port);
            row->process_id = process_id;
        } else {
            return STATUS_NOT_SUPPORTED;
        }
    } else {
        // These point into data that is valid only during the classify call, so the rows take
        // copies. The bytes are already in network order and need no swap.
        const UINT8* local_v6 = values[local_addr_index].value.byteArray16->byteArray16;
        const UINT8* remote_v6 = values[remote_addr_index].value.byteArray16->byteArray16;
        if (memcmp(local_v6, ipv6_loopback, sizeof(ipv6_loopback)) == 0) return STATUS_NOT_SUPPORTED;
        if (protocol == FLOW_PROTO_TCP) {
            record->row_type = FLOW_ROW_TCP_V6;
            FLOW_ROW_TCP6* row = &record->row.tcp6;
            memcpy(row->local_addr, local_v6, 16);
            row->local_port = port_field(local_port);
            memcpy(row->remote_addr, remote_v6, 16);
            row->remote_port = port_field(remote_port);
            row->state = FLOW_TCP_STATE_ESTAB;
            row->process_id = process_id;
        } else if (protocol == FLOW_PROTO_UDP) {
            record->row_type = FLOW_ROW_UDP_V6;
            FLOW_ROW_UDP6* row = &record->row.udp6;
            memcpy(row->local_addr, local_v6, 16);
            row->local_port = port_field(local_port);
            row->process_id = process_id;
        } else {
            return STATUS_NOT_SUPPORTED;
        }
    }

    drv_msg("Fill flow pid[%llu] fid[%llu] family[%d] proto[%d] laddr:lport[%08X:%d] raddr:rport[%08X:%d]",
            (unsigned long long)inMetaValues->processId, (unsigned long long)inMetaValues->flowHandle, family, protocol,
            local_v4, local_port, remote_v4, remote_port);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Flow-established classify
// ---------------------------------------------------------------------------------------------

bool report_new_flow(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0* inMetaValues,
                     UINT16 family, UINT32 callout_id, const char* associated_msg) {
    // Until the association succeeds the context belongs to this function, which frees it on each
    // failure. A false result need not be an error: loopback flows and flows that already have a
    // context end up here too. `associated_msg` is a format string that receives the layer id and
    // then the callout id.
    FLOW_CONTEXT* context = alloc_flow_context();
    if (context == nullptr) return false;
    init_flow_context(context);
    if (fill_flow_record(inFixedValues, inMetaValues, family, callout_id, context) != STATUS_SUCCESS) {
        free_flow_context(context);
        return false;
    }
    if (associate_flow_context(context, family) != STATUS_SUCCESS) {
        free_flow_context(context);
        return false;
    }
    // The context may already be read and freed by now; its ids are copies taken before.
    drv_msg(associated_msg, inFixedValues->layerId, callout_id);
    return true;
}

void flow_estab_classify(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0* inMetaValues,
                         void* layerData, const FWPS_FILTER0* filter, UINT64 flowContext,
                         FWPS_CLASSIFY_OUT0* classifyOut) {
    UNREFERENCED_PARAMETER(filter);
    UNREFERENCED_PARAMETER(classifyOut);  // observes only: the verdict is never touched
    if (driver_is_unloading()) return;

    // Only logged: a flow started by the driver's own injected packet is reported like any other.
    if (layerData != nullptr && injected_by_self((const NET_BUFFER_LIST*)layerData)) drv_msg("Injection established.");
    // fill_flow_record reads the flow handle and process id without checking that they are
    // present.
    ASSERT(FWPS_IS_METADATA_FIELD_PRESENT(inMetaValues, FWPS_METADATA_FIELD_FLOW_HANDLE));
    ASSERT(FWPS_IS_METADATA_FIELD_PRESENT(inMetaValues, FWPS_METADATA_FIELD_PROCESS_ID));

    UINT16 family = layer_address_family(inFixedValues->layerId);
    ASSERT(family == AF_INET || family == AF_INET6);

    // A nonzero value is the context pointer associated with this flow earlier. The flow is
    // already reported, so only the context's origin is checked.
    if (flowContext != 0) {
        check_flow_context((const FLOW_CONTEXT*)(ULONG_PTR)flowContext, family);
        return;
    }
    UINT32 callout_id = family == AF_INET ? Tervane_flt.flow_estab_callout_idv4 : Tervane_flt.flow_estab_callout_idv6;
    report_new_flow(inFixedValues, inMetaValues, family, callout_id,
                    "Flow associate at established layId[%d] calloutId[%d]");
}

// ---------------------------------------------------------------------------------------------
// Flow event queue and pended read
// ---------------------------------------------------------------------------------------------

// Parks a read that found nothing queued. An event queued after the queue was found empty and
// before the request was parked found no request to complete, so the queue is looked at again
// once the request is parked; the same holds for a teardown that ran in between.
static NTSTATUS park_read(PIRP irp) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.pend_read_lock);
    if (Tervane_flt.pend_read_irp != nullptr) {
        KeReleaseSpinLock(&Tervane_flt.pend_read_lock, irql);
        // The parked request keeps its place; this one is refused at once.
        drv_msg("Error: we do not support multi-thread read.");
        irp->IoStatus.Information = 0;
        return STATUS_NOT_SUPPORTED;
    }
    // Must come before the request is published in pend_read_irp: once the lock is released,
    // another processor may take and complete it.
    IoMarkIrpPending(irp);
    Tervane_flt.pend_read_irp = irp;
    KeReleaseSpinLock(&Tervane_flt.pend_read_lock, irql);

    irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.flow_lock);
    bool queued = !d2list_empty(&Tervane_flt.flow_unnotify);
    KeReleaseSpinLock(&Tervane_flt.flow_lock, irql);
    // The request may already be gone here, so `irp` is not used again. complete_pend_read takes
    // it out of the slot under the lock, so whichever thread gets there first completes it and the
    // others find the slot empty.
    if (queued || driver_is_unloading()) complete_pend_read();
    // Correct even if the request has been completed meanwhile, since a request marked pending
    // must be answered with STATUS_PENDING.
    return STATUS_PENDING;
}

// Fills the buffer with a record count followed by that many records, or parks the request when
// nothing is queued. Unless it returns STATUS_PENDING, the caller sets the status and completes
// the request, as complete_pend_read does; Information is set on each of those paths. After
// STATUS_PENDING the caller must leave the request alone.
NTSTATUS flow_read(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR* read_buff_p = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
    ULONG length = stack->Parameters.Read.Length;

    if (driver_is_unloading()) {
        irp->IoStatus.Information = 0;
        return STATUS_UNSUCCESSFUL;
    }
    // The copy loop below is limited by the number of records and not by `length`, so this minimum
    // has to cover the count field plus MAX_FLOW_RECORDS_PER_READ records.
    if (length < FLOW_READ_MIN_LENGTH) {
        irp->IoStatus.Information = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!ASSERT(read_buff_p != NULL)) {
        irp->IoStatus.Information = 0;
        return STATUS_UNSUCCESSFUL;
    }
    memset(read_buff_p, 0, length);

    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.flow_lock);
    if (d2list_empty(&Tervane_flt.flow_unnotify)) {
        KeReleaseSpinLock(&Tervane_flt.flow_lock, irql);
        return park_read(irp);
    }
    UINT32 count = 0;
    // Oldest first; what exceeds the limit stays queued for the next read. A flow's start is
    // always delivered before its end, since the delete record is queued only after the add record
    // was read.
    while (!d2list_empty(&Tervane_flt.flow_unnotify) && count < MAX_FLOW_RECORDS_PER_READ) {
        FLOW_CONTEXT* context = D2LIST_RECORD(d2list_first(&Tervane_flt.flow_unnotify), FLOW_CONTEXT, link);
        d2list_remove_head(&Tervane_flt.flow_unnotify);
        // Records follow the count without gaps: with count at 2, the third record starts at
        // FLOW_READ_COUNT_SIZE + 2 * sizeof(FLOW_RECORD).
        memcpy(read_buff_p + FLOW_READ_COUNT_SIZE + (SIZE_T)count * sizeof(FLOW_RECORD), &context->item,
               sizeof(FLOW_RECORD));
        ++count;
        // A context whose start was delivered is kept, because flow_delete will use it for the end
        // record. One that carried a delete record has no flow behind it any more, so this read is
        // its last use.
        if (context->item.add_or_del == FLOW_RECORD_ADD) {
            d2list_append(&Tervane_flt.flow_wait_del, &context->link);
            context->list_state = FLOW_CTX_WAIT_DEL;
        } else {
            free_flow_context(context);
        }
    }
    KeReleaseSpinLock(&Tervane_flt.flow_lock, irql);

    // Written last, when the number of records is known. With three records, Information covers
    // the count field and three records, not the full buffer.
    memcpy(read_buff_p, &count, sizeof(count));
    irp->IoStatus.Information = FLOW_READ_COUNT_SIZE + (ULONG_PTR)count * sizeof(FLOW_RECORD);
    return STATUS_SUCCESS;
}

// Hands queued records to the parked read, if there is one. Callers must not hold flow_lock or
// pend_read_lock, as both are taken on the way. If events arrive while flow_read parks the request
// again, park_read calls back into this function.
void complete_pend_read(void) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.pend_read_lock);
    PIRP irp = Tervane_flt.pend_read_irp;
    if (irp == nullptr) {
        KeReleaseSpinLock(&Tervane_flt.pend_read_lock, irql);
        return;
    }
    // Clearing the slot under the lock makes this thread the only owner of the request, so two
    // events arriving together cannot complete it twice.
    Tervane_flt.pend_read_irp = nullptr;
    KeReleaseSpinLock(&Tervane_flt.pend_read_lock, irql);

    NTSTATUS status = flow_read(irp);
    // Pending again: another read emptied the queue first, and flow_read parked the request anew.
    if (status == STATUS_PENDING) return;
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
}

// Handles the end of a flow according to where its context is: still unread, already reported, or
// not queued yet. In the first case the context is freed here, in the second it is reused to
// report the end, and in the third it is left to the thread that is associating it.
void flow_delete(UINT16 layerId, UINT32 calloutId, UINT64 flowContext) {
    UNREFERENCED_PARAMETER(layerId);
    UNREFERENCED_PARAMETER(calloutId);
    // Checked before taking flow_lock as well as after: removing a context can make the platform
    // call this function, and free_all_flow_contexts removes contexts while holding that lock.
    if (driver_is_unloading()) return;
    if (flowContext == 0) {
        drv_msg("Flow context can be NULL when flow delete |!");
        return;
    }
    FLOW_CONTEXT* context = (FLOW_CONTEXT*)(ULONG_PTR)flowContext;

    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.flow_lock);
    // A teardown that got the lock first has freed every context: this one is gone, so it is
    // not looked at before this check, not even by the assertion.
    if (driver_is_unloading()) {
        KeReleaseSpinLock(&Tervane_flt.flow_lock, irql);
        return;
    }
    ASSERT(context->item.add_or_del == FLOW_RECORD_ADD);
    // The context's own state says which list holds it: a flow end costs the same with any
    // number of reported flows.
    switch (context->list_state) {
        case FLOW_CTX_UNNOTIFY:
            // Its add record was never read: the controller hears of neither the start nor the end.
            ASSERT(context->item.add_or_del == FLOW_RECORD_ADD);
            d2list_unlink(&Tervane_flt.flow_unnotify, &context->link);
            context->list_state = FLOW_CTX_UNQUEUED;
            // Once unlinked, the context can be reached from neither list, so it can be freed
            // after the lock is released.
            KeReleaseSpinLock(&Tervane_flt.flow_lock, irql);
            memset(&context->link, 0, sizeof(context->link));
            free_flow_context(context);
            return;
        case FLOW_CTX_WAIT_DEL:
            d2list_unlink(&Tervane_flt.flow_wait_del, &context->link);
            // The same context carries the end record, so reporting an end needs no allocation and
            // cannot fail for lack of memory.
            context->item.add_or_del = FLOW_RECORD_DEL;
            d2list_append(&Tervane_flt.flow_unnotify, &context->link);
            context->list_state = FLOW_CTX_UNNOTIFY;
            KeReleaseSpinLock(&Tervane_flt.flow_lock, irql);
            complete_pend_read();
            return;
        default:
            // Associated but not yet queued: the association drops it instead of queueing it.
            context->list_state = FLOW_CTX_ENDED;
            // Not freed here: associate_flow_context still uses the context. It will see
            // FLOW_CTX_ENDED under this lock and return STATUS_CANCELLED, and report_new_flow then
            // frees it.
            KeReleaseSpinLock(&Tervane_flt.flow_lock, irql);
            return;
    }
}

// Teardown: releases every queued or reported context, then cancels the parked read.
// driver_is_unloading() must already be true, because that is what keeps associate_flow_context
// from queueing new contexts afterwards and flow_delete from touching freed ones.
void free_all_flow_contexts(void) {
    drv_msg("Free all flow context.");

    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.flow_lock);
    while (!d2list_empty(&Tervane_flt.flow_unnotify)) {
        FLOW_CONTEXT* context = D2LIST_RECORD(d2list_first(&Tervane_flt.flow_unnotify), FLOW_CONTEXT, link);
        d2list_remove_head(&Tervane_flt.flow_unnotify);
        // A delete record's flow has ended: no association is left to remove.
        if (context->item.add_or_del == FLOW_RECORD_ADD) {
            NTSTATUS status = remove_flow_context(context);
            if (!NT_SUCCESS(status)) drv_msg("Error: status[%08X] fail remove unnotify", status);
        }
        free_flow_context(context);
    }
    while (!d2list_empty(&Tervane_flt.flow_wait_del)) {
        FLOW_CONTEXT* context = D2LIST_RECORD(d2list_first(&Tervane_flt.flow_wait_del), FLOW_CONTEXT, link);
        d2list_remove_head(&Tervane_flt.flow_wait_del);
        // flow_delete changes a record to a delete only while moving it off this list, so each
        // context here still has its association and the removal needs no test as in the loop
        // above.
        ASSERT(context->item.add_or_del == FLOW_RECORD_ADD);
        NTSTATUS status = remove_flow_context(context);
        if (!NT_SUCCESS(status)) drv_msg("Error: status[%08X] fail to remove wait_del", status);
        free_flow_context(context);
    }
    KeReleaseSpinLock(&Tervane_flt.flow_lock, irql);

    // A read that parks after this point is not stranded: park_read checks driver_is_unloading()
    // once the request is in the slot, and flow_read then ends it with STATUS_UNSUCCESSFUL.
    irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.pend_read_lock);
    PIRP irp = Tervane_flt.pend_read_irp;
    if (irp == nullptr) {
        KeReleaseSpinLock(&Tervane_flt.pend_read_lock, irql);
        return;
    }
    // Emptied under the lock so that a concurrent complete_pend_read cannot take the same request;
    // the completion itself runs after the lock is released.
    Tervane_flt.pend_read_irp = nullptr;
    drv_msg("Pend read cancelled when unload.");
    KeReleaseSpinLock(&Tervane_flt.pend_read_lock, irql);
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
}
