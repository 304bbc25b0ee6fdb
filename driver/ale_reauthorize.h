// Re-authorization callouts: the flows that existed before the controller connected are reported
// when the platform re-authorizes them after the open adds this module's filters.
#pragma once

#include "driver/records.h"

NTSTATUS init_ale_reauthorize_callouts(PDEVICE_OBJECT device);
NTSTATUS register_ale_reauth_callout(const GUID* layer_key, const GUID* callout_key, PDEVICE_OBJECT device,
                                     UINT32* callout_id);
void unregister_ale_reauth_callouts(void);

// All four filters or none: a failure deletes those already added and returns its status.
NTSTATUS add_ale_reauth_filters(void);
NTSTATUS add_ale_reauth_filter(UINT64 raw_context, const GUID* layer_key, const GUID* callout_key, UINT64* filter_id);

void ale_reauth_classify(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0* inMetaValues,
                         void* layerData, const FWPS_FILTER0* filter, UINT64 flowContext,
                         FWPS_CLASSIFY_OUT0* classifyOut);
