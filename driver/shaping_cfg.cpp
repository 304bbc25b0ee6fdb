#include "driver/shaping_cfg.h"

#include <cstring>

#include "driver/state.h"

// Powers of two from 4 ms (code 0) to 512 ms (code 7); the default code 5 gives 128 ms.
ULONG slot_code_to_ms(ULONG code) { return 4u << (code & 7u); }

// Each step drops the top bit: code 0 gives 0x3FFF, code 1 gives 0x1FFF, code 3 gives 0x7FF.
ULONG mask_code_to_mask(ULONG code) { return 0x3FFFu >> (code & 3u); }

// Code 0 takes a sixteenth of the slot and code 3 half of it. With code 1 a slot of 1280000 units
// (128 ms) gives 160000 (16 ms).
ULONG slot_part(ULONG slot, ULONG code) { return slot >> (4u - (code & 3u)); }

void rx_cfg_init_defaults(void) {
    RX_SHAPING_CFG* cfg = &Tervane_flt.rx_cfg;
    memset(cfg, 0, sizeof(*cfg));
    cfg->base_rate = 1000000;
    cfg->low_rate = 10;

    ULONG w0 = 0;
    w0 = rx_cfg_set(w0, RX_CFG_SLOT_CODE, 5);
    w0 = rx_cfg_set(w0, RX_CFG_MASK_CODE, 1);
    w0 = rx_cfg_set(w0, RX_CFG_PART_CODE, 1);
    w0 = rx_cfg_set(w0, RX_CFG_OPTION_BITS, 0xB);  // bits 7, 8 and 10; bit 9 clear
    w0 = rx_cfg_set(w0, RX_CFG_RATE_SELECT, 0);
    ULONG w1 = rx_cfg_set(0, RX_CFG_SLOT_COUNT, 15);
    cfg->span_units = 16;

    cfg->high_rate = cfg->base_rate > 10000 ? cfg->base_rate / 6400 : cfg->base_rate / 64;

    ULONG slot_ms = slot_code_to_ms(rx_cfg_get(w0, RX_CFG_SLOT_CODE));
    ULONG slots = rx_cfg_get(w1, RX_CFG_SLOT_COUNT);
    // Unsigned 32-bit, multiplications before the division; the field width masks the result.
    w0 = rx_cfg_set(w0, RX_CFG_HIGH_VOLUME, cfg->high_rate * slot_ms * slots / 1000u);
    w1 = rx_cfg_set(w1, RX_CFG_LOW_VOLUME, cfg->low_rate * slot_ms * slots / 1000u);
    cfg->word0 = w0;
    cfg->word1 = w1;

    rx_cfg_decode(&Tervane_flt.shaping, cfg);
}

void rx_cfg_decode(SHAPING_STATE* shaping, const RX_SHAPING_CFG* cfg) {
    ULONG w0 = cfg->word0;
    ULONG w1 = cfg->word1;
    shaping->sample_slot_100ns = slot_code_to_ms(rx_cfg_get(w0, RX_CFG_SLOT_CODE)) * 10000u;
    shaping->slot_count = rx_cfg_get(w1, RX_CFG_SLOT_COUNT);
    // Widened before the multiplication so that long windows do not wrap; the defaults give
    // 1280000 * 15 = 19200000, or 1.92 s.
    shaping->window_100ns = (UINT64)shaping->sample_slot_100ns * shaping->slot_count;
    shaping->slot_part_100ns = slot_part(shaping->sample_slot_100ns, rx_cfg_get(w0, RX_CFG_PART_CODE));
    shaping->slot_mask = mask_code_to_mask(rx_cfg_get(w0, RX_CFG_MASK_CODE));
    shaping->option_flags = rx_cfg_get(w0, RX_CFG_OPTION_BITS);
    // throttle_init_defaults and throttle_cfg_apply write their own values over this one and
    // base_value.
    shaping->select_value = rx_cfg_get(w0, RX_CFG_RATE_SELECT) ? 6250u : 3125u;
    shaping->base_value = 100000;
    // Volumes are stored in units of 125 bytes, that is 1000 bits, so a field of 299 becomes 37375
    // bytes.
    shaping->high_volume_bytes = (UINT64)rx_cfg_get(w0, RX_CFG_HIGH_VOLUME) * 125u;
    shaping->low_volume_bytes = (UINT64)rx_cfg_get(w1, RX_CFG_LOW_VOLUME) * 125u;
    shaping->span_100ns = (ULONG)cfg->span_units * 20000u;
    shaping->pass_thru_off_100ns = shaping->sample_slot_100ns;
}

void shaping_state_init(void) {
    SHAPING_STATE* s = &Tervane_flt.shaping;
    s->throttle_direction = 1;
    s->window_start = driver_system_time();
    s->pass_thru_off_100ns = s->sample_slot_100ns;
    DbgPrint("pass_thru_off_100ns %d, sample_slot_100ns %d\n", s->pass_thru_off_100ns, s->sample_slot_100ns);
    s->highq_curr = 0;
    s->lowq_curr = 0;
    throttle_init_defaults();
}

void throttle_init_defaults(void) {
    SHAPING_STATE* s = &Tervane_flt.shaping;
    s->select_value = 1;
    s->base_value = 5;
    s->lowq_tx_interval = 640000;  // 64 ms
    s->aux_interval = 20000;       // 2 ms
    s->sample = 30000000;          // 3 s
    s->max = s->sample * 174000u / 10000000u;
    s->min = s->sample * 50000u / 10000000u;
    // threshold_sample, threshold_max and step stay 0: the controller idles until configured.
}

bool throttle_cfg_valid(const TX_THROTTLE_CFG* cfg) {
    // The load defaults, with step and threshold_sample at 0, do not pass this test. A sample of 0
    // is accepted, since throttle_cfg_apply replaces it.
    return cfg->step >= 2 && cfg->threshold_sample >= 1 && cfg->lowq_tx_interval > 0;
}

void throttle_cfg_apply(const TX_THROTTLE_CFG* cfg) {
    SHAPING_STATE* s = &Tervane_flt.shaping;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Tervane_flt.meter_lock, &lock);
    s->select_value = 1;
    s->base_value = 5;
    __atomic_store_n(&s->lowq_tx_interval, cfg->lowq_tx_interval, __ATOMIC_RELAXED);  // the worker reads it unlocked
    s->aux_interval = cfg->aux_interval;
    s->sample = cfg->sample != 0 ? cfg->sample : 30000000u;
    s->max = cfg->max;
    s->min = cfg->min;
    s->threshold_sample = cfg->threshold_sample;
    s->step = cfg->step;
    s->threshold_max = cfg->threshold_max;
    UINT64 min = s->min;
    UINT64 max = s->max;
    KeReleaseInStackQueuedSpinLock(&lock);

    DbgPrint("Set min %I64d, max %I64d, sample %I64dms\n", min, max, cfg->sample / 10000u);
    DbgPrint("Threshold shaping set sample %I64dms, step %d, max %I64d\n", cfg->threshold_sample / 10000u, cfg->step,
             cfg->threshold_max);
}
