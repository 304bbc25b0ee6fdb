/*
 * Brings the driver up in stages and takes it down again. DriverEntry creates the device and its
 * link, fills the shared record Tervane_flt, registers the callouts in one engine transaction,
 * adds the first filters, then creates the injection handle and starts the worker. A failure at
 * any of these stages runs driver_unload, which uses null pointers, zero ids and two flags to tell
 * what there is to undo. On the way down filters go before callouts, and the wait for a referenced
 * worker comes before the injection handle is destroyed.
 */
#include "driver/init.h"

#include <cstring>

#include "driver/ale_established.h"
#include "driver/ale_reauthorize.h"
#include "driver/device.h"
#include "driver/rx_filter.h"
#include "driver/shaping_cfg.h"
#include "driver/statistics.h"
#include "driver/tx_filter.h"
#include "driver/tx_lowq_filter.h"

// Zero is meaningful in this record: a null handle or a zero callout or filter id says that the
// object was not created, and the cleanup functions skip it on that basis.
TERVANE_FLT Tervane_flt;
PDEVICE_OBJECT control_device;

// ---------------------------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------------------------

#define MIRLTS_KEY(n) {0x3e9c5a10u + (n), 0x4b27, 0x4d6e, {0xa1, 0x5f, 0x2c, 0x90, 0x7d, 0x11, 0x3b, (n)}}

// The number goes into both the first field and the last byte of the key: MIRLTS_KEY(10) starts
// with 0x3e9c5a1a and ends with 10. Each number may be used once, because the platform identifies
// objects by these keys.
const GUID MIRLTS_SUBLAYER_KEY = MIRLTS_KEY(0);
const GUID MIRLTS_CALLOUT_RX_GATE_V4 = MIRLTS_KEY(1);
const GUID MIRLTS_CALLOUT_RX_GATE_V6 = MIRLTS_KEY(2);
const GUID MIRLTS_CALLOUT_RX_HIGHQ_V4 = MIRLTS_KEY(3);
const GUID MIRLTS_CALLOUT_RX_HIGHQ_V6 = MIRLTS_KEY(4);
const GUID MIRLTS_CALLOUT_TX_PRIO2_V4 = MIRLTS_KEY(5);
const GUID MIRLTS_CALLOUT_TX_PRIO4_V4 = MIRLTS_KEY(6);
const GUID MIRLTS_CALLOUT_TX_PRIO6_V4 = MIRLTS_KEY(7);
const GUID MIRLTS_CALLOUT_TX_PRIO2_V6 = MIRLTS_KEY(8);
const GUID MIRLTS_CALLOUT_TX_PRIO4_V6 = MIRLTS_KEY(9);
const GUID MIRLTS_CALLOUT_TX_PRIO6_V6 = MIRLTS_KEY(10);
const GUID MIRLTS_CALLOUT_TX_LOWQ_V4 = MIRLTS_KEY(11);
const GUID MIRLTS_CALLOUT_TX_LOWQ_V6 = MIRLTS_KEY(12);
const GUID MIRLTS_CALLOUT_STATIS_RX_V4 = MIRLTS_KEY(13);
const GUID MIRLTS_CALLOUT_STATIS_RX_V6 = MIRLTS_KEY(14);
const GUID MIRLTS_CALLOUT_STATIS_TX_V4 = MIRLTS_KEY(15);
const GUID MIRLTS_CALLOUT_STATIS_TX_V6 = MIRLTS_KEY(16);
const GUID MIRLTS_CALLOUT_FLOW_ESTAB_V4 = MIRLTS_KEY(17);
const GUID MIRLTS_CALLOUT_FLOW_ESTAB_V6 = MIRLTS_KEY(18);
const GUID MIRLTS_CALLOUT_REAUTH_ACCEPT_V4 = MIRLTS_KEY(19);
const GUID MIRLTS_CALLOUT_REAUTH_ACCEPT_V6 = MIRLTS_KEY(20);
const GUID MIRLTS_CALLOUT_REAUTH_CONNECT_V4 = MIRLTS_KEY(21);
const GUID MIRLTS_CALLOUT_REAUTH_CONNECT_V6 = MIRLTS_KEY(22);

// Entry n holds the key made with MIRLTS_KEY(n), the sublayer first and the callouts after it. A
// new key needs its place here and a larger array size.
const GUID* const MIRLTS_ALL_KEYS[23] = {
    &MIRLTS_SUBLAYER_KEY,           &MIRLTS_CALLOUT_RX_GATE_V4,      &MIRLTS_CALLOUT_RX_GATE_V6,
    &MIRLTS_CALLOUT_RX_HIGHQ_V4,    &MIRLTS_CALLOUT_RX_HIGHQ_V6,     &MIRLTS_CALLOUT_TX_PRIO2_V4,
    &MIRLTS_CALLOUT_TX_PRIO4_V4,    &MIRLTS_CALLOUT_TX_PRIO6_V4,     &MIRLTS_CALLOUT_TX_PRIO2_V6,
    &MIRLTS_CALLOUT_TX_PRIO4_V6,    &MIRLTS_CALLOUT_TX_PRIO6_V6,     &MIRLTS_CALLOUT_TX_LOWQ_V4,
    &MIRLTS_CALLOUT_TX_LOWQ_V6,     &MIRLTS_CALLOUT_STATIS_RX_V4,    &MIRLTS_CALLOUT_STATIS_RX_V6,
    &MIRLTS_CALLOUT_STATIS_TX_V4,   &MIRLTS_CALLOUT_STATIS_TX_V6,    &MIRLTS_CALLOUT_FLOW_ESTAB_V4,
    &MIRLTS_CALLOUT_FLOW_ESTAB_V6,  &MIRLTS_CALLOUT_REAUTH_ACCEPT_V4, &MIRLTS_CALLOUT_REAUTH_ACCEPT_V6,
    &MIRLTS_CALLOUT_REAUTH_CONNECT_V4, &MIRLTS_CALLOUT_REAUTH_CONNECT_V6,
};

// Both lengths count bytes, not characters. The first leaves out the terminating null, the second
// includes it.
static UNICODE_STRING device_name = {sizeof(MIRLTS_DEVICE_NAME) - sizeof(WCHAR), sizeof(MIRLTS_DEVICE_NAME),
                                     (WCHAR*)MIRLTS_DEVICE_NAME};
static UNICODE_STRING link_name = {sizeof(MIRLTS_LINK_NAME) - sizeof(WCHAR), sizeof(MIRLTS_LINK_NAME),
                                   (WCHAR*)MIRLTS_LINK_NAME};

// ---------------------------------------------------------------------------------------------
// Filtering platform conventions
// ---------------------------------------------------------------------------------------------

NTSTATUS callout_notify(FWPS_CALLOUT_NOTIFY_TYPE notify_type, const GUID* filter_key, const FWPS_FILTER0* filter) {
    // The platform refuses a new filter when this callback returns an error for it, so success is
    // returned for every notification. No state is kept per filter here.
    UNREFERENCED_PARAMETER(notify_type);
    UNREFERENCED_PARAMETER(filter_key);
    UNREFERENCED_PARAMETER(filter);
    return STATUS_SUCCESS;
}

// A callout exists twice: the Fwps call registers the classify functions and yields the run-time
// id, and the Fwpm call adds the management object that filters name by key. The engine handle
// must be open. On failure of either step nothing stays registered by this call.
NTSTATUS register_callout(PDEVICE_OBJECT device, const CALLOUT_REGISTRATION* reg, UINT32* id) {
    FWPS_CALLOUT0 callout = {};
    callout.calloutKey = *reg->key;
    callout.flags = 0;
    callout.classifyFn = reg->classify;
    callout.notifyFn = callout_notify;
    callout.flowDeleteFn = reg->flow_delete;
    NTSTATUS status = FwpsCalloutRegister0(device, &callout, id);
    if (!NT_SUCCESS(status)) {
        drv_msg(reg->register_failed_msg, status);
        return status;
    }

    FWPM_CALLOUT0 mcallout = {};
    mcallout.calloutKey = *reg->key;
    mcallout.displayData.name = reg->display_name;
    mcallout.displayData.description = reg->description;
    mcallout.flags = 0;
    mcallout.applicableLayer = *reg->layer;
    // The management object belongs to the transaction open on this engine handle, if there is
    // one. The run-time registration above does not, so aborting a transaction leaves it in place
    // and it must be undone by id.
    status = FwpmCalloutAdd0(Tervane_flt.engine_handle, &mcallout, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        drv_msg(reg->add_failed_msg, status);
        // The first step succeeded, so it is taken back here. The zero id keeps unregister_callout
        // from trying again later.
        FwpsCalloutUnregisterById0(*id);
        *id = 0;
    }
    return status;
}

// Clearing the id makes a second call do nothing, so the teardown can call this for callouts that
// an incomplete load never reached.
void unregister_callout(UINT32* id) {
    if (*id == 0) return;
    FwpsCalloutUnregisterById0(*id);
    *id = 0;
}

// The id comes by value and stays set in the state record, so this is not protected against a
// second call with the same id. The delete status is dropped, as the teardown carries on
// regardless.
void delete_filter_if_added(UINT64 id) {
    if (id != 0) FwpmFilterDeleteById0(Tervane_flt.engine_handle, id);
}

// The value counts units of 100 nanoseconds since the start of 1601 in UTC. It follows the system
// clock, so it can jump when the clock is set.
UINT64 driver_system_time(void) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (UINT64)now.QuadPart;
}

// ---------------------------------------------------------------------------------------------
// State record
// ---------------------------------------------------------------------------------------------

NTSTATUS driver_state_init(void) {
    // Clearing has to come first, because the calls below store their defaults and objects in this
    // same record.
    memset(&Tervane_flt, 0, sizeof(Tervane_flt));
    rx_cfg_init_defaults();
    shaping_state_init();
    NTSTATUS status = init_state_objects();
    if (!NT_SUCCESS(status)) return status;
    return statis_entries_init();
}

NTSTATUS init_state_objects(void) {
    // A notification event stays signalled until it is reset explicitly, so a wake-up set before
    // the worker begins to wait is not lost.
    KeInitializeEvent(&Tervane_flt.lowq_event, NotificationEvent, FALSE);

    KeInitializeSpinLock(&Tervane_flt.meter_lock);
    KeInitializeSpinLock(&Tervane_flt.rx_filters_lock);
    KeInitializeSpinLock(&Tervane_flt.tx_filters_lock);
    KeInitializeSpinLock(&Tervane_flt.statis_lock);
    KeInitializeSpinLock(&Tervane_flt.lowq_lock);
    KeInitializeSpinLock(&Tervane_flt.flow_lock);
    KeInitializeSpinLock(&Tervane_flt.flow_assoc_lock);
    KeInitializeSpinLock(&Tervane_flt.pend_read_lock);

    // The list heads are set up before the loops below append the slots to the free lists.
    d2list_init(&Tervane_flt.rx_filters_free);
    d2list_init(&Tervane_flt.rx_filters_in_use);
    d2list_init(&Tervane_flt.tx_filters_free);
    d2list_init(&Tervane_flt.tx_highq_filters_in_use);
    d2list_init(&Tervane_flt.statis_pid_list);
    d2list_init(&Tervane_flt.statis_entries_free);
    d2list_init(&Tervane_flt.lowq_queue);
    d2list_init(&Tervane_flt.flow_unnotify);
    d2list_init(&Tervane_flt.flow_wait_del);

    // One block serves the receive and the transmit slots. It is nonpaged because the slots are
    // reached under spin locks, where a page fault cannot be served.
    Tervane_flt.filter_pool = (FILTER_SLOT*)ExAllocatePoolWithTag(NonPagedPool, FILTER_POOL_SIZE, DRIVER_POOL_TAG);
    if (Tervane_flt.filter_pool == nullptr) return STATUS_UNSUCCESSFUL;

    // The pointer is not reset between the two loops: the transmit slots start right after the
    // last receive slot. FILTER_POOL_SIZE must therefore cover the sum of both counts.
    FILTER_SLOT* slot = Tervane_flt.filter_pool;
    for (int i = 0; i < MAX_SW_RX_FILTERS_COUNT; ++i, ++slot) d2list_append(&Tervane_flt.rx_filters_free, &slot->link);
    Tervane_flt.rx_filters_free_cnt = MAX_SW_RX_FILTERS_COUNT;
    for (int i = 0; i < MAX_SW_TX_FILTERS_COUNT; ++i, ++slot) d2list_append(&Tervane_flt.tx_filters_free, &slot->link);
    Tervane_flt.tx_filters_free_cnt = MAX_SW_TX_FILTERS_COUNT;
    // With room for as many entries as there are receive slots, the index need not grow while each
    // entry belongs to a slot. If this fails, the pool stays allocated until driver_unload frees
    // it.
    return id_index_init(&Tervane_flt.rx_filter_index, MAX_SW_RX_FILTERS_COUNT);
}

void free_filter_pool(void) {
    // The invariants are about the slots of a pool; a load that never built one has none to check.
    if (Tervane_flt.filter_pool != nullptr) {
        ASSERT(MAX_SW_RX_FILTERS_COUNT == Tervane_flt.rx_filters_free_cnt + Tervane_flt.rx_filters_in_use_cnt);
        ASSERT(MAX_SW_TX_FILTERS_COUNT == Tervane_flt.tx_filters_free_cnt + Tervane_flt.tx_filters_in_use_cnt);
    }
    // The list links lie inside the pool block, so the heads are emptied before the block is freed
    // and do not point into released memory.
    d2list_init(&Tervane_flt.rx_filters_free);
    d2list_init(&Tervane_flt.rx_filters_in_use);
    d2list_init(&Tervane_flt.tx_filters_free);
    d2list_init(&Tervane_flt.tx_highq_filters_in_use);
    d2list_init(&Tervane_flt.tx_lowq_filters_in_use);
    if (Tervane_flt.filter_pool != nullptr) {
        ExFreePoolWithTag(Tervane_flt.filter_pool, DRIVER_POOL_TAG);
        Tervane_flt.filter_pool = nullptr;
    }
    // This also works when the index was never set up: the cleared record has a null table, which
    // id_index_free skips.
    id_index_free(&Tervane_flt.rx_filter_index);
}

// ---------------------------------------------------------------------------------------------
// Load
// ---------------------------------------------------------------------------------------------

NTSTATUS init_wfp(PDEVICE_OBJECT device) {
    UNREFERENCED_PARAMETER(device);  // the callouts register against it
    bool opened = false;
    bool in_transaction = false;

    FWPM_SESSION0 session = {};
    // Objects added in a dynamic session disappear when the session ends, so the sublayer,
    // callouts and filters do not outlive the engine handle.
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    NTSTATUS status = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &Tervane_flt.engine_handle);
    if (!NT_SUCCESS(status)) {
        drv_msg("Fail to open engine [0x%08x].", status);
        goto done;
    }
    opened = true;

    // The sublayer and the callout objects appear together at the commit, or not at all.
    status = FwpmTransactionBegin0(Tervane_flt.engine_handle, 0);
    if (!NT_SUCCESS(status)) {
        drv_msg("Fail to begin transaction [0x%08x].", status);
        goto done;
    }
    in_transaction = true;

    {
        // A sublayer of weight 0 is evaluated after those with a higher weight.
        FWPM_SUBLAYER0 sublayer = {};
        sublayer.subLayerKey = MIRLTS_SUBLAYER_KEY;
        sublayer.displayData.name = u"Transport Inspect Sub-Layer";
        sublayer.displayData.description = u"Sub-Layer for use by Transport Inspect callouts";
        sublayer.flags = 0;
        sublayer.weight = 0;
        status = FwpmSubLayerAdd0(Tervane_flt.engine_handle, &sublayer, nullptr);
        if (!NT_SUCCESS(status)) {
            drv_msg("Fail to add sublayer [0x%08x].", status);
            goto done;
        }
    }

    {
        // The inbound callouts: gate V4, gate V6, high queue V4, high queue V6.
        const struct {
            const GUID* layer;
            const GUID* key;
            ULONG kind;
            UINT32* id;
        } rx_callouts[] = {
            {&FWPM_LAYER_INBOUND_TRANSPORT_V4, &MIRLTS_CALLOUT_RX_GATE_V4, RX_CALLOUT_KIND_GATE,
             &Tervane_flt.rx_gate_callout_idv4},
            {&FWPM_LAYER_INBOUND_TRANSPORT_V6, &MIRLTS_CALLOUT_RX_GATE_V6, RX_CALLOUT_KIND_GATE,
             &Tervane_flt.rx_gate_callout_idv6},
            {&FWPM_LAYER_INBOUND_TRANSPORT_V4, &MIRLTS_CALLOUT_RX_HIGHQ_V4, RX_CALLOUT_KIND_HIGHQ,
             &Tervane_flt.rx_highq_callout_idv4},
            {&FWPM_LAYER_INBOUND_TRANSPORT_V6, &MIRLTS_CALLOUT_RX_HIGHQ_V6, RX_CALLOUT_KIND_HIGHQ,
             &Tervane_flt.rx_highq_callout_idv6},
        };
        // Each id is written straight into the state record. If the third registration fails, the
        // ids of the first two are already there for unregister_all_callouts.
        for (const auto& c : rx_callouts) {
            status = register_rx_callout(c.layer, c.key, c.kind, device, c.id);
            if (!NT_SUCCESS(status)) goto done;
        }
    }

    {
        // The queue is told by the number alone: 2, 4 and 6 go with the prio callouts, and 0 with
        // the two low queue ones.
        static const struct {
            const GUID* layer;
            const GUID* key;
            UINT32 priority;
            UINT32* id;
        } tx_callouts[] = {
            {&FWPM_LAYER_OUTBOUND_TRANSPORT_V4, &MIRLTS_CALLOUT_TX_PRIO2_V4, 2, &Tervane_flt.tx_prio2_callout_idv4},
            {&FWPM_LAYER_OUTBOUND_TRANSPORT_V4, &MIRLTS_CALLOUT_TX_PRIO4_V4, 4, &Tervane_flt.tx_prio4_callout_idv4},
            {&FWPM_LAYER_OUTBOUND_TRANSPORT_V4, &MIRLTS_CALLOUT_TX_PRIO6_V4, 6, &Tervane_flt.tx_prio6_callout_idv4},
            {&FWPM_LAYER_OUTBOUND_TRANSPORT_V6, &MIRLTS_CALLOUT_TX_PRIO2_V6, 2, &Tervane_flt.tx_prio2_callout_idv6},
            {&FWPM_LAYER_OUTBOUND_TRANSPORT_V6, &MIRLTS_CALLOUT_TX_PRIO4_V6, 4, &Tervane_flt.tx_prio4_callout_idv6},
            {&FWPM_LAYER_OUTBOUND_TRANSPORT_V6, &MIRLTS_CALLOUT_TX_PRIO6_V6, 6, &Tervane_flt.tx_prio6_callout_idv6},
            {&FWPM_LAYER_OUTBOUND_TRANSPORT_V4, &MIRLTS_CALLOUT_TX_LOWQ_V4, 0, &Tervane_flt.tx_lowq_callout_idv4},
            {&FWPM_LAYER_OUTBOUND_TRANSPORT_V6, &MIRLTS_CALLOUT_TX_LOWQ_V6, 0, &Tervane_flt.tx_lowq_callout_idv6},
        };
        for (const auto& c : tx_callouts) {
            status = register_tx_callout(c.layer, c.key, c.priority, device, c.id);
            if (!NT_SUCCESS(status)) goto done;
        }
    }

    status = register_statis_callouts(device);
    if (!NT_SUCCESS(status)) goto done;
    status = init_flow_estab_callouts(device);
    if (!NT_SUCCESS(status)) goto done;
    status = init_ale_reauthorize_callouts(device);
    if (!NT_SUCCESS(status)) goto done;

    status = FwpmTransactionCommit0(Tervane_flt.engine_handle);
    if (!NT_SUCCESS(status)) {
        drv_msg("Fail to commit transaction [0x%08x]", status);
        goto done;
    }
    // The flag drops only after a successful commit, so a failed commit still reaches the abort
    // below.
    in_transaction = false;

done:
    // Abort comes before close, as it needs the open handle. The null handle set at the end makes
    // remove_all_filters return at once instead of using a closed engine.
    if (!NT_SUCCESS(status)) {
        if (in_transaction) FwpmTransactionAbort0(Tervane_flt.engine_handle);
        if (opened) FwpmEngineClose0(Tervane_flt.engine_handle);
        // Callouts registered before the failure stay registered; the teardown unregisters them.
        Tervane_flt.engine_handle = nullptr;
    }
    return status;
}

// The worker runs but no reference to it could be taken (start_worker_thread).
static bool worker_unreferenced;
// A link that this load did not create may be another's: the unload leaves it alone.
static bool link_created;

// Turns the new thread's handle into an object pointer, which the unload can wait on from another
// process context. A failure after the thread was created is recorded in worker_unreferenced,
// because the worker is already running then.
NTSTATUS start_worker_thread(void) {
    HANDLE thread = nullptr;
    NTSTATUS status =
        PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, lowq_worker, nullptr);
    if (!NT_SUCCESS(status)) {
        drv_msg("Fail to create system thread [0x%08x]", status);
        return status;
    }
    status = ObReferenceObjectByHandle(thread, 0, nullptr, KernelMode, (PVOID*)&Tervane_flt.worker_thread, nullptr);
    // The handle is closed whether or not the reference was taken. Closing it does not end the
    // thread, and the reference keeps the thread object valid even after the worker has returned.
    ZwClose(thread);
    if (!NT_SUCCESS(status)) {
        // Without the reference the unload could not wait for the worker: fail the load, and let
        // the teardown still wake the worker so that it ends.
        drv_msg("Fail to reference system thread [0x%08x]", status);
        Tervane_flt.worker_thread = nullptr;
        worker_unreferenced = true;
        return status;
    }
    return STATUS_SUCCESS;
}

// The stages build on each other, so their order matters. The system does not call DriverUnload
// for a driver whose entry routine fails, which is why the common exit calls driver_unload itself.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
    UNREFERENCED_PARAMETER(registry_path);
    // A failure before the state record is built must find it empty, not as an earlier load left it.
    memset(&Tervane_flt, 0, sizeof(Tervane_flt));
    control_device = nullptr;
    worker_unreferenced = false;
    link_created = false;

    DbgPrint(DRIVER_MSG_PREFIX);
    DbgPrint(__DATE__ " " __TIME__ " , %s\n", DRIVER_VERSION_TEXT);
    DbgPrint("\n");

    // Entries 0 to 26; IRP_MJ_PNP keeps the platform's default.
    for (int i = IRP_MJ_CREATE; i <= IRP_MJ_SET_QUOTA; ++i) driver_object->MajorFunction[i] = device_dispatch;
    driver_object->DriverUnload = driver_unload;

    // Only system and administrators may open the device: it steers shaping and reports every flow.
    NTSTATUS status = IoCreateDeviceSecure(driver_object, 0, &device_name, FILE_DEVICE_NETWORK, 0, FALSE,
                                           &SDDL_DEVOBJ_SYS_ALL_ADM_ALL, nullptr, &control_device);
    if (!NT_SUCCESS(status)) {
        drv_msg("DriverEntry: IoCreateDevice(nfo): 0x%08x!", status);
        control_device = nullptr;
        goto done;
    }
    // Read and write requests get a system buffer through this flag. For control requests the
    // transfer method is part of the control code instead.
    control_device->Flags |= DO_BUFFERED_IO;

    status = IoCreateSymbolicLink(&link_name, &device_name);
    if (!NT_SUCCESS(status)) {
        drv_msg("DriverEntry: IoCreateSymbolicLink: 0x%08x!.", status);
        goto done;
    }
    link_created = true;

    // This clears Tervane_flt once more, so nothing may be stored there before this point. The
    // device pointer and the link flag are kept outside the record and survive.
    status = driver_state_init();
    if (!NT_SUCCESS(status)) {
        drv_msg("Fail to allocate filters.");
        goto done;
    }

    // The device has to exist by now, because the callouts are registered against it.
    status = init_wfp(control_device);
    if (!NT_SUCCESS(status)) {
        drv_msg("Fail to init all filters, status %x", status);
        goto done;
    }

    // The filters come after init_wfp has committed: they need the open engine handle, and a
    // callout filter needs its callout.
    status = add_flow_estab_filters();
    if (!NT_SUCCESS(status)) {
        drv_msg("Fail to add established filters, status %x", status);
        goto done;
    }

    status = add_rx_gate_filters();
    if (!NT_SUCCESS(status)) {
        drv_msg("Fail to add rx lowq filters, status %x", status);
        goto done;
    }

    // AF_UNSPEC ties the handle to no single address family, so one handle serves both V4 and V6
    // traffic.
    status = FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_TRANSPORT, &Tervane_flt.injection_handle);
    if (!NT_SUCCESS(status)) {
        drv_msg("Fail to FwpsInjectionHandleCreate0[0x%08x].", status);
        // The null value tells driver_unload that there is no handle to destroy.
        Tervane_flt.injection_handle = nullptr;
        goto done;
    }

    // The worker starts last, so the locks, queue, event and injection handle are ready before it
    // first runs.
    status = start_worker_thread();

done:
    if (!NT_SUCCESS(status)) driver_unload(driver_object);
    drv_msg("Load inspect, status[0x%08x].", status);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Teardown and unload
// ---------------------------------------------------------------------------------------------

// Slots go back with their counts, so the counts keep describing the lists after the teardown.
static void release_slots(d2list* in_use, d2list* free_list, INT32* in_use_cnt, INT32* free_cnt, bool rx) {
    // Takes slots from the head until the list is empty. Nothing but the id field differs between
    // the two directions, and rx selects it.
    while (!d2list_empty(in_use)) {
        FILTER_SLOT* slot = D2LIST_RECORD(d2list_first(in_use), FILTER_SLOT, link);
        // The same link serves both lists, so the slot must leave this one before it is appended
        // to the other.
        d2list_remove_head(in_use);
        // The status is not checked: the slot returns to the free list either way, which keeps the
        // sum of free and used slots constant for the asserts in free_filter_pool.
        FwpmFilterDeleteById0(Tervane_flt.engine_handle, rx ? slot->rx_filter_id : slot->tx_filter_id);
        d2list_append(free_list, &slot->link);
        --*in_use_cnt;
        ++*free_cnt;
    }
}

void remove_all_filters(void) {
    // The engine is absent when the load failed before or inside init_wfp, or after this function
    // has already run. No filter has been added through it in the first case.
    if (Tervane_flt.engine_handle == nullptr) return;
    // The controller's handle is closing, so no filter request runs: the pools need no lock here.
    release_slots(&Tervane_flt.rx_filters_in_use, &Tervane_flt.rx_filters_free, &Tervane_flt.rx_filters_in_use_cnt,
                  &Tervane_flt.rx_filters_free_cnt, true);
    // Both transmit lists return their slots to one free list and share one pair of counts. With 3
    // high and 2 low queue filters in use, the count goes from 5 to 2 here and reaches 0 after the
    // next call.
    release_slots(&Tervane_flt.tx_highq_filters_in_use, &Tervane_flt.tx_filters_free,
                  &Tervane_flt.tx_filters_in_use_cnt, &Tervane_flt.tx_filters_free_cnt, false);
    release_slots(&Tervane_flt.tx_lowq_filters_in_use, &Tervane_flt.tx_filters_free,
                  &Tervane_flt.tx_filters_in_use_cnt, &Tervane_flt.tx_filters_free_cnt, false);

    // A load that stopped early leaves some of these ids at zero, and those are passed over.
    delete_filter_if_added(Tervane_flt.rx_gate_filter_idv4);
    delete_filter_if_added(Tervane_flt.rx_gate_filter_idv6);
    delete_filter_if_added(Tervane_flt.estab_filter_idv4);
    delete_filter_if_added(Tervane_flt.estab_filter_idv6);
    delete_filter_if_added(Tervane_flt.accept_filter_idv4);
    delete_filter_if_added(Tervane_flt.accept_filter_idv6);
    delete_filter_if_added(Tervane_flt.connect_filter_idv4);
    delete_filter_if_added(Tervane_flt.connect_filter_idv6);

    statis_del_all();

    // The deletions above go through this handle, so it closes last. The null value then turns a
    // repeated call into a no-op.
    FwpmEngineClose0(Tervane_flt.engine_handle);
    Tervane_flt.engine_handle = nullptr;
}

// Runs after the filters are gone, so no filter of this driver still directs traffic to a callout
// being unregistered. Ids that are still zero after an incomplete load are skipped.
void unregister_all_callouts(void) {
    unregister_callout(&Tervane_flt.tx_lowq_callout_idv4);
    unregister_callout(&Tervane_flt.tx_lowq_callout_idv6);
    unregister_callout(&Tervane_flt.tx_prio2_callout_idv4);
    unregister_callout(&Tervane_flt.tx_prio2_callout_idv6);
    unregister_callout(&Tervane_flt.tx_prio4_callout_idv4);
    unregister_callout(&Tervane_flt.tx_prio4_callout_idv6);
    unregister_callout(&Tervane_flt.tx_prio6_callout_idv4);
    unregister_callout(&Tervane_flt.tx_prio6_callout_idv6);
    unregister_callout(&Tervane_flt.rx_gate_callout_idv6);
    unregister_callout(&Tervane_flt.rx_gate_callout_idv4);
    unregister_callout(&Tervane_flt.rx_highq_callout_idv6);
    unregister_callout(&Tervane_flt.rx_highq_callout_idv4);
    unregister_statis_callouts();
    unregister_ale_reauth_callouts();
    unregister_flow_estab_callouts();
}

void driver_teardown(void) {
    // The flag set next makes the teardown run once, whichever path asks for it first.
    if (driver_is_unloading()) return;
    // The flag is set before the event, so that a worker woken by the event finds it set. Release
    // order makes the writes before it visible to a thread that reads it with acquire order.
    __atomic_store_n(&Tervane_flt.driver_unloading, 1, __ATOMIC_RELEASE);

    if (Tervane_flt.worker_thread != nullptr || worker_unreferenced) {
        // A queue that is not empty has the event set already.
        KLOCK_QUEUE_HANDLE lock;
        // The queue is shared with the worker, so its state is read under its lock. The event is
        // set after the lock is released.
        KeAcquireInStackQueuedSpinLock(&Tervane_flt.lowq_lock, &lock);
        bool empty = d2list_empty(&Tervane_flt.lowq_queue);
        KeReleaseInStackQueuedSpinLock(&lock);
        if (empty) KeSetEvent(&Tervane_flt.lowq_event, IO_NO_INCREMENT, FALSE);
    }

    remove_all_filters();
    // Before the callouts go: the contexts are associated under them.
    free_all_flow_contexts();
    unregister_all_callouts();
}

// Reached from a normal unload and from a failed DriverEntry. In the second case later stages
// never ran, so each release below depends on a test of its own pointer or flag, or on a function
// that makes such a test.
void driver_unload(PDRIVER_OBJECT driver_object) {
    UNREFERENCED_PARAMETER(driver_object);
    if (!driver_is_unloading()) driver_teardown();
    // The pools are freed after the teardown, which first moves the used slots back to the free
    // lists and deletes their filters.
    statis_entries_release();
    free_filter_pool();

    if (Tervane_flt.worker_thread != nullptr) {
        // The worker injects with the injection handle: it must be gone before the handle is.
        KeWaitForSingleObject(Tervane_flt.worker_thread, Executive, KernelMode, FALSE, nullptr);
        // The reference taken in start_worker_thread is given back after the wait, since the wait
        // itself needs the thread object.
        ObfDereferenceObject(Tervane_flt.worker_thread);
        Tervane_flt.worker_thread = nullptr;
    }
    if (Tervane_flt.injection_handle != nullptr) {
        FwpsInjectionHandleDestroy0(Tervane_flt.injection_handle);
        Tervane_flt.injection_handle = nullptr;
    }
    if (link_created) {
        IoDeleteSymbolicLink(&link_name);
        link_created = false;
    }
    // The device goes last: the callouts were registered against it, and the symbolic link leads
    // to it.
    if (control_device != nullptr) {
        IoDeleteDevice(control_device);
        control_device = nullptr;
    }
    drv_msg("inspect unloaded");
}
