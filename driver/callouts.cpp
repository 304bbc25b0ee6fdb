#include "driver/callouts.h"

// ---------------------------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------------------------

#define MIRLTS_KEY(n)                                                                        \
    {                                                                                        \
        0x3e9c5a10u + (n), 0x4b27, 0x4d6e, { 0xa1, 0x5f, 0x2c, 0x90, 0x7d, 0x11, 0x3b, (n) } \
    }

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

const GUID* const MIRLTS_ALL_KEYS[23] = {
    &MIRLTS_SUBLAYER_KEY,
    &MIRLTS_CALLOUT_RX_GATE_V4,
    &MIRLTS_CALLOUT_RX_GATE_V6,
    &MIRLTS_CALLOUT_RX_HIGHQ_V4,
    &MIRLTS_CALLOUT_RX_HIGHQ_V6,
    &MIRLTS_CALLOUT_TX_PRIO2_V4,
    &MIRLTS_CALLOUT_TX_PRIO4_V4,
    &MIRLTS_CALLOUT_TX_PRIO6_V4,
    &MIRLTS_CALLOUT_TX_PRIO2_V6,
    &MIRLTS_CALLOUT_TX_PRIO4_V6,
    &MIRLTS_CALLOUT_TX_PRIO6_V6,
    &MIRLTS_CALLOUT_TX_LOWQ_V4,
    &MIRLTS_CALLOUT_TX_LOWQ_V6,
    &MIRLTS_CALLOUT_STATIS_RX_V4,
    &MIRLTS_CALLOUT_STATIS_RX_V6,
    &MIRLTS_CALLOUT_STATIS_TX_V4,
    &MIRLTS_CALLOUT_STATIS_TX_V6,
    &MIRLTS_CALLOUT_FLOW_ESTAB_V4,
    &MIRLTS_CALLOUT_FLOW_ESTAB_V6,
    &MIRLTS_CALLOUT_REAUTH_ACCEPT_V4,
    &MIRLTS_CALLOUT_REAUTH_ACCEPT_V6,
    &MIRLTS_CALLOUT_REAUTH_CONNECT_V4,
    &MIRLTS_CALLOUT_REAUTH_CONNECT_V6,
};

// ---------------------------------------------------------------------------------------------
// Filtering platform conventions
// ---------------------------------------------------------------------------------------------

NTSTATUS callout_notify(FWPS_CALLOUT_NOTIFY_TYPE notify_type, const GUID* filter_key, const FWPS_FILTER0* filter) {
    UNREFERENCED_PARAMETER(notify_type);
    UNREFERENCED_PARAMETER(filter_key);
    UNREFERENCED_PARAMETER(filter);
    return STATUS_SUCCESS;
}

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
    status = FwpmCalloutAdd0(Tervane_flt.engine_handle, &mcallout, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        drv_msg(reg->add_failed_msg, status);
        FwpsCalloutUnregisterById0(*id);
        *id = 0;
    }
    return status;
}

void unregister_callout(UINT32* id) {
    if (*id == 0) return;
    FwpsCalloutUnregisterById0(*id);
    *id = 0;
}

void delete_filter_if_added(UINT64 id) {
    if (id != 0) FwpmFilterDeleteById0(Tervane_flt.engine_handle, id);
}
