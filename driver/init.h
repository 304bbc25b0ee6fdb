// The loader: load and unload, on top of the modules. Its header also brings the layers below that
// a harness loading the driver reaches for (keys, callout registration, state, teardown).
#pragma once

#include "driver/callouts.h"
#include "driver/records.h"
#include "driver/state.h"
#include "driver/teardown.h"

// ---------------------------------------------------------------------------------------------
// State record
// ---------------------------------------------------------------------------------------------

// The whole record for a load: cleared, the modules' defaults, objects and pools.
NTSTATUS driver_state_init(void);
void free_filter_pool(void);

// ---------------------------------------------------------------------------------------------
// Load and unload
// ---------------------------------------------------------------------------------------------

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);
NTSTATUS init_wfp(PDEVICE_OBJECT device);
NTSTATUS start_worker_thread(void);
void driver_unload(PDRIVER_OBJECT driver_object);
