// Record types shared by the driver's modules, the one driver-global state record and the
// names, limits and message helpers that every module uses.
#pragma once

#include <platform/fwp.h>
#include <platform/io.h>
#include <platform/ke.h>

#include "abi/control.h"
#include "driver/d2list.h"
#include "driver/id_index.h"

// ---------------------------------------------------------------------------------------------
// Names and limits
// ---------------------------------------------------------------------------------------------

#define DRIVER_VERSION_TEXT "MirlTS6_drv.sys ver1.0.0.19"
#define DRIVER_POOL_TAG POOL_TAG("mirl")
#define DRIVER_CTRL_DATA_TAG POOL_TAG("Ddcd")  // copies of transport control data
#define DRIVER_INDEX_TAG POOL_TAG("Midx")      // the id indices beside the filter and statistics lists
#define DRIVER_MSG_PREFIX "MirlTS6_drv: "

#define MAX_SW_RX_FILTERS_COUNT 10240
#define MAX_SW_TX_FILTERS_COUNT 10240

// A driver message is three debugger prints: the prefix, the text, the line end.
#define drv_msg(...)                 \
    do {                             \
        DbgPrint(DRIVER_MSG_PREFIX); \
        DbgPrint(__VA_ARGS__);       \
        DbgPrint("\n");              \
    } while (0)

// ---------------------------------------------------------------------------------------------
// FILTER_SLOT: backs one rx or one tx filter; 10240 of each kind live in one block
// ---------------------------------------------------------------------------------------------

#define SLOT_INSTALLED_RX 0x2u
#define SLOT_INSTALLED_TX 0x4u

typedef struct _FILTER_SLOT {
    TRAFFIC_RULE rule;  // the controller's rule as sent; tx and statistics classifies read it
    ULONG installed;    // SLOT_INSTALLED_* bits, never cleared
    ULONG reserved0;
    UINT64 rx_filter_id;
    UINT64 tx_filter_id;
    UINT64 reserved1;
    d2list_entry link;
} FILTER_SLOT;

static_assert(sizeof(FILTER_SLOT) == 104, "the rx listing exports slots in this layout");
static_assert(offsetof(FILTER_SLOT, installed) == offsetof(RX_FILTER_RECORD, installed));
static_assert(offsetof(FILTER_SLOT, rx_filter_id) == offsetof(RX_FILTER_RECORD, rx_filter_id));
static_assert(offsetof(FILTER_SLOT, link) == 88);

#define FILTER_POOL_SIZE ((SIZE_T)(MAX_SW_RX_FILTERS_COUNT + MAX_SW_TX_FILTERS_COUNT) * sizeof(FILTER_SLOT))
static_assert(FILTER_POOL_SIZE == 0x208000, "2,129,920 bytes");

// ---------------------------------------------------------------------------------------------
// SHAPING_STATE: decoded rx parameters, throttle settings and throttle state
// ---------------------------------------------------------------------------------------------

typedef struct _SHAPING_STATE {
    UINT64 window_100ns;
    ULONG sample_slot_100ns;
    ULONG slot_count;
    ULONG slot_part_100ns;
    ULONG slot_mask;
    ULONG option_flags;
    ULONG select_value;
    ULONG base_value;
    UINT64 high_volume_bytes;
    UINT64 low_volume_bytes;
    ULONG span_100ns;
    INT32 throttle_direction;  // 1 or -1
    UINT64 window_start;       // system time
    ULONG pass_thru_off_100ns;
    UINT64 highq_curr;  // bytes of the current metering window
    UINT64 lowq_curr;
    UINT64 max;
    UINT64 min;
    INT64 lowq_tx_interval;  // 100 ns; the worker reads it without a lock
    UINT64 aux_interval;
    UINT64 sample;
    UINT64 threshold_sample;  // 100 ns; 0 until the first throttle configuration
    UINT64 threshold_max;
    ULONG step;  // 0 until the first throttle configuration
} SHAPING_STATE;

static_assert(offsetof(SHAPING_STATE, lowq_tx_interval) % 8 == 0, "read whole without a lock");

// ---------------------------------------------------------------------------------------------
// Tervane_flt: the one driver-global state record. Each group is guarded by the lock named
// beside it; no routine holds two of these locks at once.
// ---------------------------------------------------------------------------------------------

typedef struct _TERVANE_FLT {
    FILTER_SLOT* filter_pool;

    d2list rx_filters_free;  // rx_filters_lock
    INT32 rx_filters_free_cnt;
    d2list rx_filters_in_use;
    ID_INDEX rx_filter_index;     // in-use slots by rx_filter_id, once their add has finished
    INT32 rx_filters_in_use_cnt;  // also read without the lock: the shaping switch
    KSPIN_LOCK rx_filters_lock;
    UINT64 rx_gate_filter_idv4;
    UINT64 rx_gate_filter_idv6;
    UINT64 estab_filter_idv4;
    UINT64 estab_filter_idv6;
    UINT64 accept_filter_idv4;
    UINT64 accept_filter_idv6;
    UINT64 connect_filter_idv4;
    UINT64 connect_filter_idv6;

    TX_SHAPING_CFG tx_cfg;
    RX_SHAPING_CFG rx_cfg;
    SHAPING_STATE shaping;              // throttle members: meter_lock
    FRAME_STATISTICS frame_statistics;  // meter_lock
    KSPIN_LOCK meter_lock;              // in-stack queued

    d2list tx_filters_free;  // tx_filters_lock
    INT32 tx_filters_free_cnt;
    d2list tx_highq_filters_in_use;
    d2list tx_lowq_filters_in_use;
    INT32 tx_filters_in_use_cnt;
    KSPIN_LOCK tx_filters_lock;

    HANDLE engine_handle;

    d2list statis_pid_list;     // statis_lock
    ID_INDEX statis_pid_index;  // PID_ENTRYs by pid
    ID_INDEX statis_id_index;   // in-use STATIS_ENTRYs by statis_entry_id
    d2list statis_entries_free;
    UINT32 statis_entries_in_use_cnt;
    UINT32 statis_entries_free_cnt;
    UINT64 statis_nic_bytes;
    KSPIN_LOCK statis_lock;  // in-stack queued

    HANDLE injection_handle;

    KEVENT lowq_event;
    d2list lowq_queue;     // lowq_lock
    KSPIN_LOCK lowq_lock;  // in-stack queued

    d2list flow_unnotify;  // flow_lock
    d2list flow_wait_del;
    KSPIN_LOCK flow_lock;
    KSPIN_LOCK flow_assoc_lock;

    UINT32 tx_lowq_callout_idv4;
    UINT32 tx_lowq_callout_idv6;
    UINT32 tx_prio2_callout_idv4;
    UINT32 tx_prio2_callout_idv6;
    UINT32 tx_prio4_callout_idv4;
    UINT32 tx_prio4_callout_idv6;
    UINT32 tx_prio6_callout_idv4;
    UINT32 tx_prio6_callout_idv6;
    UINT32 rx_gate_callout_idv4;
    UINT32 rx_gate_callout_idv6;
    UINT32 rx_highq_callout_idv4;
    UINT32 rx_highq_callout_idv6;
    UINT32 statis_rx_callout_idv4;
    UINT32 statis_rx_callout_idv6;
    UINT32 statis_tx_callout_idv4;
    UINT32 statis_tx_callout_idv6;
    UINT32 flow_estab_callout_idv4;
    UINT32 flow_estab_callout_idv6;
    UINT32 ale_reauth_accept_idv4;
    UINT32 ale_reauth_accept_idv6;
    UINT32 ale_reauth_connect_idv4;
    UINT32 ale_reauth_connect_idv6;

    PIRP pend_read_irp;  // pend_read_lock
    KSPIN_LOCK pend_read_lock;

    PKTHREAD worker_thread;
    UINT8 worker_unreferenced;  // the worker runs but no reference to it could be taken
    UINT8 driver_unloading;     // 0 -> 1 once, by the teardown; read without a lock
} TERVANE_FLT;

extern TERVANE_FLT Tervane_flt;
extern PDEVICE_OBJECT control_device;

// driver_unloading is written once by the teardown and read on every path without a lock.
inline bool driver_is_unloading(void) { return __atomic_load_n(&Tervane_flt.driver_unloading, __ATOMIC_ACQUIRE) != 0; }

// The record that holds an embedded list entry.
#define D2LIST_RECORD(entry, type, field) CONTAINING_RECORD(entry, type, field)
