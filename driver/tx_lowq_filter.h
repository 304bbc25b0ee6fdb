// Low-priority send queue and the throttle controller that paces it.
#pragma once

#include "driver/records.h"

// Interval bounds the controller keeps after every adaptation: 2 us to 1 s.
#define LOWQ_TX_INTERVAL_MIN 20
#define LOWQ_TX_INTERVAL_MAX 10000000

// With meter_lock held, after the packet's bytes were added to the window.
void throttle_check_window(UINT64 now);
void throttle_adjust_interval(void);

// Start routine of the driver's worker thread.
void lowq_worker(PVOID context);
