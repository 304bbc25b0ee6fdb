// Inbound high-queue filters, the inbound gate and its frame meter.
#pragma once

#include "driver/records.h"

#define RX_CALLOUT_KIND_GATE 0u
#define RX_CALLOUT_KIND_HIGHQ 1u

// An rx slot's rx_filter_id while its engine filter is being added: no delete matches it.
#define RX_FILTER_ID_ADDING 0ull
// A slot's rx_filter_id once its filter is gone.
#define RX_FILTER_ID_NONE 0xFFFFFFFFFFFFFFFFull

// 802.1Q user priority that marks a high-queue packet.
#define RX_HIGHQ_USER_PRIORITY 7u

extern const UINT64 rx_gate_filter_weight;
extern const UINT64 rx_highq_filter_weight;

// Registration at load: kind RX_CALLOUT_KIND_GATE or RX_CALLOUT_KIND_HIGHQ.
NTSTATUS register_rx_callout(const GUID* layer, const GUID* callout_key, ULONG kind, PDEVICE_OBJECT device,
                             UINT32* callout_id);
// One condition-less gate filter of the given layer.
NTSTATUS add_rx_gate_filter(UINT64 raw_context, const GUID* layer, const GUID* callout_key, UINT64* filter_id);
// Both gate filters, IPv4 then IPv6.
NTSTATUS add_rx_gate_filters(void);

// An inbound filter from a rule: always a protocol condition, then remote address, remote port,
// local address, local port as the rule's flags ask. Returns the status of the engine add.
NTSTATUS add_inbound_filter(UINT64 raw_context, const GUID* layer, const GUID* callout_key, const TRAFFIC_RULE* rule,
                            FWP_ACTION_TYPE action_type, UINT64 weight, UINT64* filter_id);

// The controller's rx filters. The id goes to *filter_id only on success.
NTSTATUS rx_filter_add(const TRAFFIC_RULE* rule, UINT64* filter_id);
NTSTATUS rx_filter_del(UINT64 filter_id);
void rx_filters_del_all(void);
// One RX_FILTER_RECORD per rx filter into the caller's buffer; *count is the number of rx filters
// the length was checked against, whatever the result.
NTSTATUS rx_filters_list(PVOID out, ULONG out_len, KPROCESSOR_MODE mode, INT32* count);

// Classify functions of the high-queue and the gate callouts.
void rx_highq_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                       const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                       const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out);
void rx_gate_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                      const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                      const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out);

// With meter_lock held.
void frame_meter_add(ULONG length, bool highq);
// The counters as GEN_FRAME_STATISTICS returns them, without meter_lock: each read whole, the four
// not necessarily of one instant.
void frame_statistics_snapshot(FRAME_STATISTICS* out);
