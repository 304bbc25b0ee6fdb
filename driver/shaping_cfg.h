// Shaping configuration records: defaults at load, decoding of the rx record, throttle settings.
#pragma once

#include "driver/records.h"

ULONG slot_code_to_ms(ULONG code);
ULONG mask_code_to_mask(ULONG code);
ULONG slot_part(ULONG slot, ULONG code);

void rx_cfg_init_defaults(void);
void rx_cfg_decode(SHAPING_STATE* shaping, const RX_SHAPING_CFG* cfg);
void shaping_state_init(void);
void throttle_init_defaults(void);

// Whether the throttle controller can run on a record: it divides by step and step - 1, needs
// a window of at least one time unit, and the worker divides by the interval.
bool throttle_cfg_valid(const TX_THROTTLE_CFG* cfg);
// Takes meter_lock; the caller has checked the record with throttle_cfg_valid.
void throttle_cfg_apply(const TX_THROTTLE_CFG* cfg);
