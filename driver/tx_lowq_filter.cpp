#include "driver/tx_lowq_filter.h"

#include "driver/init.h"

void throttle_check_window(UINT64 now) {
    SHAPING_STATE* s = &Tervane_flt.shaping;
    // Until the first throttle configuration there is no window length and no step: the
    // interval stays where it is and the window runs on, to be judged pro rata once configured.
    if (s->step < 2 || s->threshold_sample == 0) return;

    UINT64 elapsed = now - s->window_start;
    if (elapsed < s->threshold_sample) return;
    s->window_start = now;

    // Compare rates, not sums: a window that ran long is allowed a budget pro rata.
    s->throttle_direction =
        (s->lowq_curr + s->highq_curr) * s->threshold_sample > s->threshold_max * elapsed ? -1 : 1;

    DbgPrint("lowq_curr %I64d, highq_curr %I64d, max %I64d, toff %dms,%d hq flts %d lq flts %d statis flts\n",
             s->lowq_curr, s->highq_curr, s->threshold_max, (ULONG)(elapsed / 10000u),
             Tervane_flt.rx_filters_in_use_cnt, Tervane_flt.tx_filters_in_use_cnt - Tervane_flt.rx_filters_in_use_cnt,
             Tervane_flt.statis_entries_in_use_cnt);

    throttle_adjust_interval();

    DbgPrint("%s lowq tx interval to %I64dus\n", s->throttle_direction == 1 ? "Increase" : "Decrease",
             s->lowq_tx_interval / 10);

    s->highq_curr = 0;
    s->lowq_curr = 0;
}

void throttle_adjust_interval(void) {
    SHAPING_STATE* s = &Tervane_flt.shaping;
    INT64 interval = s->lowq_tx_interval;
    // The divisors are unsigned 32-bit values widened, so the division is a signed one by a
    // non-negative number; throttle_check_window guarantees step >= 2.
    if (s->throttle_direction == 1)
        interval -= interval / (INT64)(UINT64)s->step;
    else
        interval += interval / (INT64)(UINT64)(ULONG)(s->step - 1u);

    if (interval < LOWQ_TX_INTERVAL_MIN)
        interval = LOWQ_TX_INTERVAL_MIN;
    else if (interval > LOWQ_TX_INTERVAL_MAX)
        interval = LOWQ_TX_INTERVAL_MAX;
    s->lowq_tx_interval = interval;
}

void lowq_worker(PVOID context) {
    UNREFERENCED_PARAMETER(context);
    for (;;) {
        KeWaitForSingleObject(&Tervane_flt.lowq_event, Executive, KernelMode, FALSE, nullptr);
        if (driver_is_unloading()) break;
        // The paced send cycle over lowq_queue runs here once the low queue is part of the
        // driver. Until then only the teardown sets the event; clearing it under the lock, and
        // only while the queue is empty, keeps a stray wake-up from spinning.
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&Tervane_flt.lowq_lock, &lock);
        if (d2list_empty(&Tervane_flt.lowq_queue) && !driver_is_unloading()) KeClearEvent(&Tervane_flt.lowq_event);
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}
