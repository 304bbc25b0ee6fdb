#include "driver/tx_lowq_filter.h"

#include "driver/misc.h"
#include "driver/state.h"

void throttle_check_window(UINT64 now) {
    SHAPING_STATE* s = &Tervane_flt.shaping;
    // Until the first throttle configuration there is no window length and no step: the
    // interval stays where it is and the window runs on, to be judged pro rata once configured.
    if (s->step < 2 || s->threshold_sample == 0) return;

    // A packet that read the clock before the one that closed the window but got the lock after it
    // (or a clock set back) opens the window at its own time instead of closing it with a
    // wrapped-around length.
    if (now < s->window_start) {
        s->window_start = now;
        return;
    }
    UINT64 elapsed = now - s->window_start;
    if (elapsed < s->threshold_sample) return;
    s->window_start = now;

    // Compare rates, not sums: a window that ran long is allowed a budget pro rata.
    s->throttle_direction = (s->lowq_curr + s->highq_curr) * s->threshold_sample > s->threshold_max * elapsed ? -1 : 1;

    // The filter counts belong to other locks; the debug line reads them unlocked, each whole.
    INT32 rx_cnt = rx_filter_count();
    INT32 tx_cnt = __atomic_load_n(&Tervane_flt.tx_filters_in_use_cnt, __ATOMIC_RELAXED);
    UINT32 statis_cnt = __atomic_load_n(&Tervane_flt.statis_entries_in_use_cnt, __ATOMIC_RELAXED);
    DbgPrint("lowq_curr %I64d, highq_curr %I64d, max %I64d, toff %dms,%d hq flts %d lq flts %d statis flts\n",
             s->lowq_curr, s->highq_curr, s->threshold_max, (ULONG)(elapsed / 10000u), rx_cnt, tx_cnt - rx_cnt,
             statis_cnt);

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
    // The worker reads it without a lock.
    __atomic_store_n(&s->lowq_tx_interval, interval, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------------------------
// Low-priority send queue
// ---------------------------------------------------------------------------------------------

static void permit(FWPS_CLASSIFY_OUT0* classify_out) { classify_out->actionType = FWP_ACTION_PERMIT; }

static bool shaping_on(void) { return rx_filter_count() != 0; }

void tx_lowq_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                      const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                      const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out) {
    UNREFERENCED_PARAMETER(filter);
    UNREFERENCED_PARAMETER(flow_context);
    if ((classify_out->rights & FWPS_RIGHT_ACTION_WRITE) == 0) return;
    if (!shaping_on()) return permit(classify_out);
    if (!ASSERT(NULL != layer_data)) return permit(classify_out);

    NET_BUFFER_LIST* nbl = (NET_BUFFER_LIST*)layer_data;
    // Our own re-sent clones pass; packets injected by others are held like any other.
    if (injected_by_self(nbl)) return permit(classify_out);

    UINT16 family = layer_address_family(in_fixed_values->layerId);
    PENDED_PACKET* packet = alloc_and_init_pended_packet(in_fixed_values, in_meta_values, family, nbl,
                                                         PENDED_PACKET_TYPE_HELD, FWP_DIRECTION_OUTBOUND);
    if (packet == nullptr) {
        classify_out->actionType = FWP_ACTION_BLOCK;
        classify_out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
        drv_msg("Warning: fail to alloc_and_init_pended_packet");
        return;
    }

    bool queued = false;
    bool was_empty = false;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Tervane_flt.lowq_lock, &lock);
    if (driver_is_unloading()) {
        // The worker may have flushed already: nothing would ever send or release the record.
        permit(classify_out);
    } else {
        was_empty = d2list_empty(&Tervane_flt.lowq_queue);
        d2list_append(&Tervane_flt.lowq_queue, &packet->link);
        classify_out->actionType = FWP_ACTION_BLOCK;
        classify_out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
        queued = true;
    }
    KeReleaseInStackQueuedSpinLock(&lock);

    if (was_empty) KeSetEvent(&Tervane_flt.lowq_event, IO_NO_INCREMENT, FALSE);
    if (!queued) free_pended_packet(packet);
}

INT64 lowq_pacing_interval(void) {
    INT64 interval = __atomic_load_n(&Tervane_flt.shaping.lowq_tx_interval, __ATOMIC_RELAXED);
    return interval > 0 ? interval : LOWQ_TX_INTERVAL_MIN;
}

INT64 lowq_cycle_quota(INT64 elapsed, INT64 interval) {
    // The full 64-bit quotient is capped, so an idle spell of any length gives the cap.
    INT64 quota = elapsed / interval;
    return quota > LOWQ_MAX_PER_CYCLE ? LOWQ_MAX_PER_CYCLE : quota;
}

// Takes this cycle's packets off the queue: the quota while shaping is on, otherwise everything.
static void lowq_take_batch(d2list* batch, INT64 quota) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Tervane_flt.lowq_lock, &lock);
    if (shaping_on()) {
        for (; quota >= 1 && !d2list_empty(&Tervane_flt.lowq_queue); --quota) {
            d2list_entry* e = d2list_first(&Tervane_flt.lowq_queue);
            d2list_remove_head(&Tervane_flt.lowq_queue);
            d2list_append(batch, e);
        }
    } else {
        d2list_move_all(batch, &Tervane_flt.lowq_queue);
        d2list_init(&Tervane_flt.lowq_queue);
    }
    // Cleared only here, under the lock and with the queue empty, so no classify's wake-up is lost.
    if (d2list_empty(&Tervane_flt.lowq_queue) && !driver_is_unloading()) KeClearEvent(&Tervane_flt.lowq_event);
    KeReleaseInStackQueuedSpinLock(&lock);
}

static void lowq_send_batch(d2list* batch) {
    while (!d2list_empty(batch)) {
        PENDED_PACKET* packet = D2LIST_RECORD(d2list_first(batch), PENDED_PACKET, link);
        d2list_remove_head(batch);
        // A packet that cannot be sent is lost, not put back.
        if (!NT_SUCCESS(inject_pended_packet(packet))) free_pended_packet(packet);
    }
}

void lowq_worker(PVOID context) {
    UNREFERENCED_PARAMETER(context);
    UINT64 last_cycle = driver_system_time();
    for (;;) {
        KeWaitForSingleObject(&Tervane_flt.lowq_event, Executive, KernelMode, FALSE, nullptr);
        if (driver_is_unloading()) break;

        LARGE_INTEGER delay;
        delay.QuadPart = -lowq_pacing_interval();
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        // A teardown during the sleep leaves the queued packets to the flush, unsent.
        if (driver_is_unloading()) break;
        UINT64 now = driver_system_time();
        // Read again: the throttle may have moved the interval during the sleep, and the elapsed
        // time counts in whole intervals of the pace now in force.
        INT64 quota = lowq_cycle_quota((INT64)(now - last_cycle), lowq_pacing_interval());
        last_cycle = now;

        d2list batch;
        d2list_init(&batch);
        lowq_take_batch(&batch, quota);
        lowq_send_batch(&batch);
    }
    ASSERT(Tervane_flt.driver_unloading);
    lowq_flush();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void lowq_flush(void) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Tervane_flt.lowq_lock, &lock);
    while (!d2list_empty(&Tervane_flt.lowq_queue)) {
        PENDED_PACKET* packet = D2LIST_RECORD(d2list_first(&Tervane_flt.lowq_queue), PENDED_PACKET, link);
        d2list_remove_head(&Tervane_flt.lowq_queue);
        free_pended_packet(packet);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}
