// Low-priority send queue and the throttle controller that paces it.
#pragma once

#include "driver/records.h"

// Interval bounds the controller keeps after every adaptation: 2 us to 1 s.
#define LOWQ_TX_INTERVAL_MIN 20
#define LOWQ_TX_INTERVAL_MAX 10000000

// With meter_lock held, after the packet's bytes were added to the window.
void throttle_check_window(UINT64 now);
void throttle_adjust_interval(void);

// Most packets one worker cycle sends, however long the queue waited.
#define LOWQ_MAX_PER_CYCLE 20

// Classify of the two low-queue callouts: holds the packet while inbound high-queue filters exist.
void tx_lowq_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                      const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                      const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out);

// The interval the worker sleeps and divides by. The throttle configuration refuses a non-positive
// one; should one get in all the same, the worker paces at the shortest interval instead.
INT64 lowq_pacing_interval(void);
// How many packets a cycle may send after `elapsed` (100 ns): whole intervals, at most
// LOWQ_MAX_PER_CYCLE; interval > 0.
INT64 lowq_cycle_quota(INT64 elapsed, INT64 interval);

// Start routine of the driver's worker thread.
void lowq_worker(PVOID context);
// Releases every record still queued, unsent; the worker's last act.
void lowq_flush(void);
