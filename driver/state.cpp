#include "driver/state.h"

#include <cstring>

TERVANE_FLT Tervane_flt;
PDEVICE_OBJECT control_device;

UINT64 driver_system_time(void) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (UINT64)now.QuadPart;
}

NTSTATUS init_state_objects(void) {
    KeInitializeEvent(&Tervane_flt.lowq_event, NotificationEvent, FALSE);

    KeInitializeSpinLock(&Tervane_flt.meter_lock);
    KeInitializeSpinLock(&Tervane_flt.rx_filters_lock);
    KeInitializeSpinLock(&Tervane_flt.tx_filters_lock);
    KeInitializeSpinLock(&Tervane_flt.statis_lock);
    KeInitializeSpinLock(&Tervane_flt.lowq_lock);
    KeInitializeSpinLock(&Tervane_flt.flow_lock);
    KeInitializeSpinLock(&Tervane_flt.flow_assoc_lock);
    KeInitializeSpinLock(&Tervane_flt.pend_read_lock);

    d2list_init(&Tervane_flt.rx_filters_free);
    d2list_init(&Tervane_flt.rx_filters_in_use);
    d2list_init(&Tervane_flt.tx_filters_free);
    d2list_init(&Tervane_flt.tx_highq_filters_in_use);
    d2list_init(&Tervane_flt.statis_pid_list);
    d2list_init(&Tervane_flt.statis_entries_free);
    d2list_init(&Tervane_flt.lowq_queue);
    d2list_init(&Tervane_flt.flow_unnotify);
    d2list_init(&Tervane_flt.flow_wait_del);

    Tervane_flt.filter_pool = (FILTER_SLOT*)ExAllocatePoolWithTag(NonPagedPool, FILTER_POOL_SIZE, DRIVER_POOL_TAG);
    if (Tervane_flt.filter_pool == nullptr) return STATUS_UNSUCCESSFUL;

    FILTER_SLOT* slot = Tervane_flt.filter_pool;
    for (int i = 0; i < MAX_SW_RX_FILTERS_COUNT; ++i, ++slot) d2list_append(&Tervane_flt.rx_filters_free, &slot->link);
    Tervane_flt.rx_filters_free_cnt = MAX_SW_RX_FILTERS_COUNT;
    for (int i = 0; i < MAX_SW_TX_FILTERS_COUNT; ++i, ++slot) d2list_append(&Tervane_flt.tx_filters_free, &slot->link);
    Tervane_flt.tx_filters_free_cnt = MAX_SW_TX_FILTERS_COUNT;
    return id_index_init(&Tervane_flt.rx_filter_index, MAX_SW_RX_FILTERS_COUNT);
}
