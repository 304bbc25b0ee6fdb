// The driver's fixed keys and the registration every callout goes through: below the modules, which
// each register their own callouts with it.
#pragma once

#include "driver/records.h"

// ---------------------------------------------------------------------------------------------
// Fixed keys of the driver's own: the sublayer and the 22 callouts
// ---------------------------------------------------------------------------------------------

extern const GUID MIRLTS_SUBLAYER_KEY;

extern const GUID MIRLTS_CALLOUT_RX_GATE_V4;
extern const GUID MIRLTS_CALLOUT_RX_GATE_V6;
extern const GUID MIRLTS_CALLOUT_RX_HIGHQ_V4;
extern const GUID MIRLTS_CALLOUT_RX_HIGHQ_V6;
extern const GUID MIRLTS_CALLOUT_TX_PRIO2_V4;
extern const GUID MIRLTS_CALLOUT_TX_PRIO4_V4;
extern const GUID MIRLTS_CALLOUT_TX_PRIO6_V4;
extern const GUID MIRLTS_CALLOUT_TX_PRIO2_V6;
extern const GUID MIRLTS_CALLOUT_TX_PRIO4_V6;
extern const GUID MIRLTS_CALLOUT_TX_PRIO6_V6;
extern const GUID MIRLTS_CALLOUT_TX_LOWQ_V4;
extern const GUID MIRLTS_CALLOUT_TX_LOWQ_V6;
extern const GUID MIRLTS_CALLOUT_STATIS_RX_V4;
extern const GUID MIRLTS_CALLOUT_STATIS_RX_V6;
extern const GUID MIRLTS_CALLOUT_STATIS_TX_V4;
extern const GUID MIRLTS_CALLOUT_STATIS_TX_V6;
extern const GUID MIRLTS_CALLOUT_FLOW_ESTAB_V4;
extern const GUID MIRLTS_CALLOUT_FLOW_ESTAB_V6;
extern const GUID MIRLTS_CALLOUT_REAUTH_ACCEPT_V4;
extern const GUID MIRLTS_CALLOUT_REAUTH_ACCEPT_V6;
extern const GUID MIRLTS_CALLOUT_REAUTH_CONNECT_V4;
extern const GUID MIRLTS_CALLOUT_REAUTH_CONNECT_V6;

// Every key above, sublayer first, for checks that they are distinct.
extern const GUID* const MIRLTS_ALL_KEYS[23];

// ---------------------------------------------------------------------------------------------
// Filtering platform conventions
// ---------------------------------------------------------------------------------------------

// Shared by every callout: accepts every notification.
NTSTATUS callout_notify(FWPS_CALLOUT_NOTIFY_TYPE notify_type, const GUID* filter_key, const FWPS_FILTER0* filter);

// What one callout registration needs; the two messages are the registering module's own and take
// the status as their one argument.
typedef struct _CALLOUT_REGISTRATION {
    const GUID* layer;
    const GUID* key;
    FWPS_CALLOUT_CLASSIFY_FN0 classify;
    FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flow_delete;  // null except for the flow-established callouts
    const WCHAR* display_name;
    const WCHAR* description;
    const char* register_failed_msg;
    const char* add_failed_msg;
} CALLOUT_REGISTRATION;

// Register then add. When the add fails the callout is unregistered again and *id is 0.
NTSTATUS register_callout(PDEVICE_OBJECT device, const CALLOUT_REGISTRATION* reg, UINT32* id);

// Unregisters a callout whose id is not 0 and clears the id; the result is ignored.
void unregister_callout(UINT32* id);

// Deletes a filter whose id is not 0; the result is ignored.
void delete_filter_if_added(UINT64 id);

// The platform's system time in 100-ns units.
UINT64 driver_system_time(void);
