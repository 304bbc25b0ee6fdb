#include "driver/ale_reauthorize.h"

#include "driver/ale_established.h"
#include "driver/callouts.h"
#include "driver/misc.h"

namespace {

// The four callouts and filters, in the order they are registered and added.
struct REAUTH_ROW {
    const GUID* layer;
    const GUID* callout_key;
    UINT32* callout_id;
    UINT64* filter_id;
    const char* add_failed_msg;
};

// The rows hold pointers into Tervane_flt, so the table stays constant while the ids behind it are
// written at run time.
const REAUTH_ROW reauth_rows[4] = {
    {&FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, &MIRLTS_CALLOUT_REAUTH_ACCEPT_V4, &Tervane_flt.ale_reauth_accept_idv4,
     &Tervane_flt.accept_filter_idv4, "Error: ale reauth_accept_v4 add filter fail[%08x]"},
    {&FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, &MIRLTS_CALLOUT_REAUTH_ACCEPT_V6, &Tervane_flt.ale_reauth_accept_idv6,
     &Tervane_flt.accept_filter_idv6, "Error: ale reauth_accept_v6 add filter fail[%08x]"},
    {&FWPM_LAYER_ALE_AUTH_CONNECT_V4, &MIRLTS_CALLOUT_REAUTH_CONNECT_V4, &Tervane_flt.ale_reauth_connect_idv4,
     &Tervane_flt.connect_filter_idv4, "Error: ale reauth_connect_v4 add filter fail[%08x]"},
    {&FWPM_LAYER_ALE_AUTH_CONNECT_V6, &MIRLTS_CALLOUT_REAUTH_CONNECT_V6, &Tervane_flt.ale_reauth_connect_idv6,
     &Tervane_flt.connect_filter_idv6, "Error: ale reauth_connect_v6 add filter fail[%08x]"},
};

}  // namespace

NTSTATUS register_ale_reauth_callout(const GUID* layer_key, const GUID* callout_key, PDEVICE_OBJECT device,
                                     UINT32* callout_id) {
    // No flow-delete function: every context is associated under a flow-established callout.
    CALLOUT_REGISTRATION reg = {layer_key,
                                callout_key,
                                ale_reauth_classify,
                                nullptr,
                                u"Ale reauthorize callout",
                                u"Ale reauthorize callout of previous flow info",
                                "Error: fail to register ale reauthorize callouts [0x%08x].",
                                "Error: fail to add ale reauthorize callouts [0x%08x]."};
    return register_callout(device, &reg, callout_id);
}

NTSTATUS init_ale_reauthorize_callouts(PDEVICE_OBJECT device) {
    drv_msg("init_ale_reauthorize_callouts()");
    for (const REAUTH_ROW& row : reauth_rows) {
        // The first failure ends the loop without a rollback: if the third row fails, the first
        // two stay registered, and taking them back is left to unregister_ale_reauth_callouts.
        NTSTATUS status = register_ale_reauth_callout(row.layer, row.callout_key, device, row.callout_id);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

void unregister_ale_reauth_callouts(void) {
    // Visits all four rows however far registration got, so unregister_callout can also be handed
    // a slot that was never filled.
    for (const REAUTH_ROW& row : reauth_rows) unregister_callout(row.callout_id);
}

NTSTATUS add_ale_reauth_filter(UINT64 raw_context, const GUID* layer_key, const GUID* callout_key, UINT64* filter_id) {
    // Re-authorizations only: a new connection never matches.
    FWPM_FILTER_CONDITION0 reauth_only[2] = {};
    reauth_only[0].fieldKey = FWPM_CONDITION_FLAGS;
    reauth_only[0].matchType = FWP_MATCH_FLAGS_ALL_SET;
    reauth_only[0].conditionValue.type = FWP_UINT32;
    reauth_only[0].conditionValue.uint32 = FWP_CONDITION_FLAG_IS_REAUTHORIZE;
    reauth_only[1].fieldKey = FWPM_CONDITION_REAUTHORIZE_REASON;
    reauth_only[1].matchType = FWP_MATCH_FLAGS_ALL_SET;
    reauth_only[1].conditionValue.type = FWP_UINT32;
    reauth_only[1].conditionValue.uint32 = FWP_CONDITION_REAUTHORIZE_REASON_POLICY_CHANGE;
    return add_flow_report_filter(u"Ale reauthorize filter", u"Ale reauthorize filter of previous flow info",
                                  reauth_only, 2, raw_context, layer_key, callout_key, filter_id);
}

NTSTATUS add_ale_reauth_filters(void) {
    ASSERT(Tervane_flt.connect_filter_idv4 == 0 && Tervane_flt.connect_filter_idv6 == 0 &&
           Tervane_flt.accept_filter_idv4 == 0 && Tervane_flt.accept_filter_idv6 == 0);
    // A second open adds a second set; the ids then name the newest, and the engine's session
    // close at shutdown removes the older ones. Fresh ids keep a failed add from deleting them.
    for (const REAUTH_ROW& row : reauth_rows) *row.filter_id = 0;

    NTSTATUS status = STATUS_SUCCESS;
    for (const REAUTH_ROW& row : reauth_rows) {
        status = add_ale_reauth_filter(0, row.layer, row.callout_key, row.filter_id);
        if (status != STATUS_SUCCESS) {
            drv_msg(row.add_failed_msg, status);
            *row.filter_id = 0;
            // The rows after the failed one still hold the 0 written above, which is how the
            // rollback tells which filters exist.
            break;
        }
    }
    if (status == STATUS_SUCCESS) return STATUS_SUCCESS;

    // No filter of the set outlives a failed open.
    for (const REAUTH_ROW& row : reauth_rows) {
        // If the third add failed, rows 0 and 1 hold ids and are deleted, while rows 2 and 3 hold
        // 0 and are skipped.
        if (*row.filter_id == 0) continue;
        // The result is not looked at: the caller needs the status of the add that failed, not
        // that of the cleanup.
        FwpmFilterDeleteById0(Tervane_flt.engine_handle, *row.filter_id);
        *row.filter_id = 0;
    }
    return status;
}

void ale_reauth_classify(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0* inMetaValues,
                         void* layerData, const FWPS_FILTER0* filter, UINT64 flowContext,
                         FWPS_CLASSIFY_OUT0* classifyOut) {
    UNREFERENCED_PARAMETER(filter);
    UNREFERENCED_PARAMETER(classifyOut);  // observes only: the verdict is never touched
    if (driver_is_unloading()) return;

    if (layerData != nullptr && injected_by_self((const NET_BUFFER_LIST*)layerData)) drv_msg("Injection reauth.");
    UINT16 layer_id = inFixedValues->layerId;
    UINT16 family = layer_address_family(layer_id);
    ASSERT(family == AF_INET || family == AF_INET6);
    // These callouts never hold a context of their own; one handed in does not stop the report.
    ASSERT(0 == flowContext);
    ASSERT(FWPS_IS_METADATA_FIELD_PRESENT(inMetaValues, FWPS_METADATA_FIELD_FLOW_HANDLE));
    ASSERT(FWPS_IS_METADATA_FIELD_PRESENT(inMetaValues, FWPS_METADATA_FIELD_PROCESS_ID));

    UINT32 callout_id;
    if (family == AF_INET)
        callout_id = layer_id == FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4 ? Tervane_flt.ale_reauth_accept_idv4
                                                                    : Tervane_flt.ale_reauth_connect_idv4;
    else
        callout_id = layer_id == FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6 ? Tervane_flt.ale_reauth_accept_idv6
                                                                    : Tervane_flt.ale_reauth_connect_idv6;
    report_new_flow(inFixedValues, inMetaValues, family, callout_id,
                    "Flow associate at re-auth layId[%d] calloutId[%d]");
}
