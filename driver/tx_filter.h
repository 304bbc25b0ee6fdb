// Outbound priority filters: the eight tx callouts, their classifies and the tx filter table.
#pragma once

#include "driver/records.h"

// Weights of the tx filters by priority; the engine evaluates the highest first.
#define TX_WEIGHT_LOWQ 13
#define TX_WEIGHT_PRIO2 14
#define TX_WEIGHT_PRIO4 15
#define TX_WEIGHT_PRIO6 16

// A priority other than 0, 2, 4 or 6 registers nothing and succeeds, with a warning.
NTSTATUS register_tx_callout(const GUID* layer_key, const GUID* callout_key, UINT32 priority, PDEVICE_OBJECT device,
                             UINT32* callout_id);

void tx_prio2_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                       const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                       const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out);
void tx_prio4_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                       const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                       const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out);
void tx_prio6_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                       const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                       const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out);

// lowq_list 0: listed among the priority filters, otherwise among the low-queue filters. The
// callout follows the rule's priority alone.
NTSTATUS tx_filter_add(const TRAFFIC_RULE* rule, UINT64* filter_id, UINT32 lowq_list);
NTSTATUS tx_filter_del(UINT64 filter_id);
void tx_filters_del_all(UINT32 prio_filters, UINT32 lowq_filters);
NTSTATUS tx_filter_install(FILTER_SLOT* slot);
