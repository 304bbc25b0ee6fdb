// Per-process statistics: filter pairs that count a process's inbound and outbound bytes, and the
// adapter-wide inbound total.
#pragma once

#include "driver/records.h"

// Entries waiting on the free list from load on.
#define STATIS_PREALLOC_ENTRIES 5000u
// An entry's filter id while it has no filter.
#define STATIS_NO_FILTER_ID 0xFFFFFFFFFFFFFFFFull

#define STATIS_CALLOUT_KIND_TX 0u
#define STATIS_CALLOUT_KIND_RX 1u

extern const UINT64 statis_filter_weight;

typedef struct _PID_ENTRY PID_ENTRY;

// One statistics filter pair. Entries are never freed before unload, so a classify that still runs
// for a pair being deleted finds a null owner rather than freed memory.
typedef struct _STATIS_ENTRY {
    TRAFFIC_RULE rule;
    UINT64 rx_filter_id;  // STATIS_NO_FILTER_ID when there is none
    UINT64 tx_filter_id;
    UINT64 statis_entry_id;  // the controller's handle on the pair; 0 while free
    PID_ENTRY* owner;        // statis_lock; null while free
    d2list_entry link;       // on the owner's entries while in use, on statis_entries_free while free
} STATIS_ENTRY;

// The counters of one process; exists exactly while at least one pair names the process.
struct _PID_ENTRY {
    UINT64 pid;  // as the rules carry it, not masked
    UINT64 rx_bytes;
    UINT64 tx_bytes;
    d2list_entry link;  // on statis_pid_list
    d2list entries;     // its STATIS_ENTRYs
};

NTSTATUS register_statis_callout(const GUID* layer, const GUID* callout_key, ULONG kind, PDEVICE_OBJECT device,
                                 UINT32* callout_id);
// Inbound V4, inbound V6, outbound V4, outbound V6; stops at the first failure.
NTSTATUS register_statis_callouts(PDEVICE_OBJECT device);
void unregister_statis_callouts(void);

NTSTATUS statis_entries_init(void);
void statis_entries_release(void);

// The id goes to *statis_id as soon as an entry is taken, so it is there also when the add fails.
NTSTATUS statis_filter_add(const TRAFFIC_RULE* rule, UINT64* statis_id);
NTSTATUS statis_filter_del(UINT64 statis_id);
// The process's counters into the caller's STATIS_PID_COUNTERS.
NTSTATUS statis_query_pid(UINT64 pid, PVOID out, KPROCESSOR_MODE mode);
// Every pair goes and the adapter total restarts at 0. Returns the status of the last engine delete.
NTSTATUS statis_del_all(void);

void statis_rx_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                        const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                        const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out);
void statis_tx_classify(const FWPS_INCOMING_VALUES0* in_fixed_values,
                        const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, void* layer_data,
                        const FWPS_FILTER0* filter, UINT64 flow_context, FWPS_CLASSIFY_OUT0* classify_out);

// The adapter total, read without statis_lock as one aligned 64-bit value.
inline UINT64 statis_nic_total(void) { return __atomic_load_n(&Tervane_flt.statis_nic_bytes, __ATOMIC_RELAXED); }
