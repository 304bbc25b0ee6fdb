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

// Both lengths count bytes, not characters. The first leaves out the terminating null, the second
// includes it.
static UNICODE_STRING device_name = {sizeof(MIRLTS_DEVICE_NAME) - sizeof(WCHAR), sizeof(MIRLTS_DEVICE_NAME),
                                     (WCHAR*)MIRLTS_DEVICE_NAME};
static UNICODE_STRING link_name = {sizeof(MIRLTS_LINK_NAME) - sizeof(WCHAR), sizeof(MIRLTS_LINK_NAME),
                                   (WCHAR*)MIRLTS_LINK_NAME};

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

// Here rather than beside the pool's setup: the assertions name this file in the debugger log.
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

static NTSTATUS add_sublayer(void) {
    FWPM_SUBLAYER0 sublayer = {};
    sublayer.subLayerKey = MIRLTS_SUBLAYER_KEY;
    sublayer.displayData.name = u"Transport Inspect Sub-Layer";
    sublayer.displayData.description = u"Sub-Layer for use by Transport Inspect callouts";
    sublayer.flags = 0;
    sublayer.weight = 0;
    NTSTATUS status = FwpmSubLayerAdd0(Tervane_flt.engine_handle, &sublayer, nullptr);
    if (!NT_SUCCESS(status)) drv_msg("Fail to add sublayer [0x%08x].", status);
    return status;
}

static NTSTATUS register_rx_callouts(PDEVICE_OBJECT device) {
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
    for (const auto& c : rx_callouts) {
        NTSTATUS status = register_rx_callout(c.layer, c.key, c.kind, device, c.id);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

static NTSTATUS register_tx_callouts(PDEVICE_OBJECT device) {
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
        NTSTATUS status = register_tx_callout(c.layer, c.key, c.priority, device, c.id);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS init_wfp(PDEVICE_OBJECT device) {
    UNREFERENCED_PARAMETER(device);  // the callouts register against it
    bool opened = false;
    bool in_transaction = false;

    FWPM_SESSION0 session = {};
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    NTSTATUS status = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &Tervane_flt.engine_handle);
    if (!NT_SUCCESS(status)) {
        drv_msg("Fail to open engine [0x%08x].", status);
        goto done;
    }
    opened = true;

    status = FwpmTransactionBegin0(Tervane_flt.engine_handle, 0);
    if (!NT_SUCCESS(status)) {
        drv_msg("Fail to begin transaction [0x%08x].", status);
        goto done;
    }
    in_transaction = true;

    status = add_sublayer();
    if (!NT_SUCCESS(status)) goto done;

    status = register_rx_callouts(device);
    if (!NT_SUCCESS(status)) goto done;
    status = register_tx_callouts(device);
    if (!NT_SUCCESS(status)) goto done;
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
    in_transaction = false;

done:
    if (!NT_SUCCESS(status)) {
        if (in_transaction) FwpmTransactionAbort0(Tervane_flt.engine_handle);
        if (opened) FwpmEngineClose0(Tervane_flt.engine_handle);
        // Callouts registered before the failure stay registered; the teardown unregisters them.
        Tervane_flt.engine_handle = nullptr;
    }
    return status;
}

// A link that this load did not create may be another's: the unload leaves it alone.
static bool link_created;

NTSTATUS start_worker_thread(void) {
    HANDLE thread = nullptr;
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, lowq_worker, nullptr);
    if (!NT_SUCCESS(status)) {
        drv_msg("Fail to create system thread [0x%08x]", status);
        return status;
    }
    status = ObReferenceObjectByHandle(thread, 0, nullptr, KernelMode, (PVOID*)&Tervane_flt.worker_thread, nullptr);
    ZwClose(thread);
    if (!NT_SUCCESS(status)) {
        // Without the reference the unload could not wait for the worker: fail the load, and let
        // the teardown still wake the worker so that it ends.
        drv_msg("Fail to reference system thread [0x%08x]", status);
        Tervane_flt.worker_thread = nullptr;
        Tervane_flt.worker_unreferenced = 1;
        return status;
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
    UNREFERENCED_PARAMETER(registry_path);
    // A failure before the state record is built must find it empty, not as an earlier load left it.
    memset(&Tervane_flt, 0, sizeof(Tervane_flt));
    control_device = nullptr;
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
    control_device->Flags |= DO_BUFFERED_IO;

    status = IoCreateSymbolicLink(&link_name, &device_name);
    if (!NT_SUCCESS(status)) {
        drv_msg("DriverEntry: IoCreateSymbolicLink: 0x%08x!.", status);
        goto done;
    }
    link_created = true;

    status = driver_state_init();
    if (!NT_SUCCESS(status)) {
        drv_msg("Fail to allocate filters.");
        goto done;
    }

    status = init_wfp(control_device);
    if (!NT_SUCCESS(status)) {
        drv_msg("Fail to init all filters, status %x", status);
        goto done;
    }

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

    status = FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_TRANSPORT, &Tervane_flt.injection_handle);
    if (!NT_SUCCESS(status)) {
        drv_msg("Fail to FwpsInjectionHandleCreate0[0x%08x].", status);
        Tervane_flt.injection_handle = nullptr;
        goto done;
    }

    status = start_worker_thread();

done:
    if (!NT_SUCCESS(status)) driver_unload(driver_object);
    drv_msg("Load inspect, status[0x%08x].", status);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Unload
// ---------------------------------------------------------------------------------------------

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
