// What both the unload and the controller's last cleanup take down: filters, flow contexts,
// callouts. Above the modules, below the device and the loader that call it.
#pragma once

#include "driver/records.h"

// At most once per load; safe from any state of the load.
void driver_teardown(void);
void remove_all_filters(void);
void unregister_all_callouts(void);
