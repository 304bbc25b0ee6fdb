// Flow reporting: flow contexts, the flow-established callouts and filters, the flow record, the
// flow event queue and the controller's pended read.
#pragma once

#include "driver/records.h"

// Where a context stands, under flow_lock once it was associated.
#define FLOW_CTX_UNQUEUED 0u  // not yet queued (or taken off for good)
#define FLOW_CTX_UNNOTIFY 1u  // on flow_unnotify
#define FLOW_CTX_WAIT_DEL 2u  // on flow_wait_del
#define FLOW_CTX_ENDED 3u     // the flow ended before its add record was queued

// One per reported flow. The record comes first: a read copies the context's first 64 bytes.
// On flow_unnotify or flow_wait_del (never both); flow_lock guards link, item.add_or_del and
// list_state while the context is visible to flow_delete.
typedef struct _FLOW_CONTEXT {
    FLOW_RECORD item;
    UINT64 flowId;     // the platform's flow handle: association and removal
    UINT16 layerId;    // layer of the classify that created the context
    UINT32 calloutId;  // callout of that classify
    d2list_entry link;
    // FLOW_CTX_*: lets a flow end find its context without walking the lists, and tells the
    // association that the flow ended before its add record was queued.
    UINT8 list_state;
} FLOW_CONTEXT;

static_assert(offsetof(FLOW_CONTEXT, item) == 0, "a read copies the record from the context's start");

// ---------------------------------------------------------------------------------------------
// Callouts and filters
// ---------------------------------------------------------------------------------------------

NTSTATUS init_flow_estab_callouts(PDEVICE_OBJECT device);
NTSTATUS register_flow_estab_callout(const GUID* layer_key, const GUID* callout_key, PDEVICE_OBJECT device,
                                     UINT32* callout_id);
void unregister_flow_estab_callouts(void);
NTSTATUS add_flow_estab_filters(void);
NTSTATUS add_flow_estab_filter(UINT64 raw_context, const GUID* layer_key, const GUID* callout_key, UINT64* filter_id);

// The filter through which a flow-reporting callout sees a flow, inspecting only: not loopback, then
// the caller's `extra` conditions (at most FLOW_REPORT_MAX_EXTRA), then a unicast local address.
#define FLOW_REPORT_MAX_EXTRA 2
NTSTATUS add_flow_report_filter(const WCHAR* name, const WCHAR* description, const FWPM_FILTER_CONDITION0* extra,
                                UINT32 extra_count, UINT64 raw_context, const GUID* layer_key, const GUID* callout_key,
                                UINT64* filter_id);

void flow_estab_classify(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0* inMetaValues,
                         void* layerData, const FWPS_FILTER0* filter, UINT64 flowContext,
                         FWPS_CLASSIFY_OUT0* classifyOut);

// ---------------------------------------------------------------------------------------------
// Flow contexts
// ---------------------------------------------------------------------------------------------

void init_flow_context(FLOW_CONTEXT* context);
// Every context is associated at the flow-established layer of its family, under that layer's
// callout, whichever classify created it. On failure the caller frees the context;
// STATUS_OBJECT_NAME_EXISTS means the flow was reported already.
NTSTATUS associate_flow_context(FLOW_CONTEXT* context, UINT16 family);
NTSTATUS remove_flow_context(FLOW_CONTEXT* context);
void check_flow_context(const FLOW_CONTEXT* context, UINT16 family);

// Fills a zeroed context from an ALE classify's values. STATUS_NOT_SUPPORTED for a flow that is not
// reported (loopback local address, neither TCP nor UDP).
NTSTATUS fill_flow_record(const FWPS_INCOMING_VALUES0* inFixedValues,
                          const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, UINT16 family, UINT32 callout_id,
                          FLOW_CONTEXT* context);

// The common body of the classifies that create contexts: allocate, fill, associate and queue.
// False when the flow is not reported by this classify (the context is freed then).
// `associated_msg` takes the layer id and the callout id.
bool report_new_flow(const FWPS_INCOMING_VALUES0* inFixedValues, const FWPS_INCOMING_METADATA_VALUES0* inMetaValues,
                     UINT16 family, UINT32 callout_id, const char* associated_msg);

// Allocates a context from the pool; null (with the driver's message) when the pool is exhausted.
FLOW_CONTEXT* alloc_flow_context(void);
void free_flow_context(FLOW_CONTEXT* context);

// ---------------------------------------------------------------------------------------------
// Flow event queue and pended read
// ---------------------------------------------------------------------------------------------

// The read handler: records at once, or the request parked (STATUS_PENDING) until the next event.
// Sets the request's transfer length itself.
NTSTATUS flow_read(PIRP irp);
void complete_pend_read(void);
void flow_delete(UINT16 layerId, UINT32 calloutId, UINT64 flowContext);
void free_all_flow_contexts(void);
