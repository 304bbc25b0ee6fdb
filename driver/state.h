// The state record's objects and pools, and the clock: below the modules, which all keep their
// state in the one record.
#pragma once

#include "driver/records.h"

// The platform's system time in 100-ns units.
UINT64 driver_system_time(void);

// The record's events, locks, lists and filter pool, on a record cleared to zeros.
NTSTATUS init_state_objects(void);

// The number of rx filters, read without the lock: the switch that turns shaping on.
inline INT32 rx_filter_count(void) { return __atomic_load_n(&Tervane_flt.rx_filters_in_use_cnt, __ATOMIC_RELAXED); }
