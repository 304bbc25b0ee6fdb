#include "driver/teardown.h"

#include "driver/ale_established.h"
#include "driver/ale_reauthorize.h"
#include "driver/callouts.h"
#include "driver/statistics.h"

// ---------------------------------------------------------------------------------------------
// Teardown
// ---------------------------------------------------------------------------------------------

// Slots go back with their counts, so the counts keep describing the lists after the teardown.
static void release_slots(d2list* in_use, d2list* free_list, INT32* in_use_cnt, INT32* free_cnt, bool rx) {
    while (!d2list_empty(in_use)) {
        FILTER_SLOT* slot = D2LIST_RECORD(d2list_first(in_use), FILTER_SLOT, link);
        d2list_remove_head(in_use);
        FwpmFilterDeleteById0(Tervane_flt.engine_handle, rx ? slot->rx_filter_id : slot->tx_filter_id);
        d2list_append(free_list, &slot->link);
        --*in_use_cnt;
        ++*free_cnt;
    }
}

void remove_all_filters(void) {
    if (Tervane_flt.engine_handle == nullptr) return;
    // The controller's handle is closing, so no filter request runs: the pools need no lock here.
    release_slots(&Tervane_flt.rx_filters_in_use, &Tervane_flt.rx_filters_free, &Tervane_flt.rx_filters_in_use_cnt,
                  &Tervane_flt.rx_filters_free_cnt, true);
    release_slots(&Tervane_flt.tx_highq_filters_in_use, &Tervane_flt.tx_filters_free,
                  &Tervane_flt.tx_filters_in_use_cnt, &Tervane_flt.tx_filters_free_cnt, false);
    release_slots(&Tervane_flt.tx_lowq_filters_in_use, &Tervane_flt.tx_filters_free, &Tervane_flt.tx_filters_in_use_cnt,
                  &Tervane_flt.tx_filters_free_cnt, false);

    delete_filter_if_added(Tervane_flt.rx_gate_filter_idv4);
    delete_filter_if_added(Tervane_flt.rx_gate_filter_idv6);
    delete_filter_if_added(Tervane_flt.estab_filter_idv4);
    delete_filter_if_added(Tervane_flt.estab_filter_idv6);
    delete_filter_if_added(Tervane_flt.accept_filter_idv4);
    delete_filter_if_added(Tervane_flt.accept_filter_idv6);
    delete_filter_if_added(Tervane_flt.connect_filter_idv4);
    delete_filter_if_added(Tervane_flt.connect_filter_idv6);

    statis_del_all();

    FwpmEngineClose0(Tervane_flt.engine_handle);
    Tervane_flt.engine_handle = nullptr;
}

void unregister_all_callouts(void) {
    unregister_callout(&Tervane_flt.tx_lowq_callout_idv4);
    unregister_callout(&Tervane_flt.tx_lowq_callout_idv6);
    unregister_callout(&Tervane_flt.tx_prio2_callout_idv4);
    unregister_callout(&Tervane_flt.tx_prio2_callout_idv6);
    unregister_callout(&Tervane_flt.tx_prio4_callout_idv4);
    unregister_callout(&Tervane_flt.tx_prio4_callout_idv6);
    unregister_callout(&Tervane_flt.tx_prio6_callout_idv4);
    unregister_callout(&Tervane_flt.tx_prio6_callout_idv6);
    unregister_callout(&Tervane_flt.rx_gate_callout_idv6);
    unregister_callout(&Tervane_flt.rx_gate_callout_idv4);
    unregister_callout(&Tervane_flt.rx_highq_callout_idv6);
    unregister_callout(&Tervane_flt.rx_highq_callout_idv4);
    unregister_statis_callouts();
    unregister_ale_reauth_callouts();
    unregister_flow_estab_callouts();
}

void driver_teardown(void) {
    if (driver_is_unloading()) return;
    __atomic_store_n(&Tervane_flt.driver_unloading, 1, __ATOMIC_RELEASE);

    if (Tervane_flt.worker_thread != nullptr || Tervane_flt.worker_unreferenced) {
        // A queue that is not empty has the event set already.
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&Tervane_flt.lowq_lock, &lock);
        bool empty = d2list_empty(&Tervane_flt.lowq_queue);
        KeReleaseInStackQueuedSpinLock(&lock);
        if (empty) KeSetEvent(&Tervane_flt.lowq_event, IO_NO_INCREMENT, FALSE);
    }

    remove_all_filters();
    // Before the callouts go: the contexts are associated under them.
    free_all_flow_contexts();
    unregister_all_callouts();
}
