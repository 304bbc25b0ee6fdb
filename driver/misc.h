// Held outbound packets and their re-injection, a packet chain's length, and the lookups from a
// layer id to its address family and to where the tuple values sit among a classify's incoming
// values. Below the modules: every one that holds or measures a packet uses it.
#pragma once

#include "driver/records.h"

#define PENDED_PACKET_TYPE_HELD 1u

// Index value of a field that a layer does not have; never used to index incoming values.
#define LAYER_FIELD_NONE 0xFFFFFFFFu

// One held outbound packet. Everything a later send needs and that is valid only during the
// classify is copied here; the packet itself is kept by one platform reference.
typedef struct _PENDED_PACKET {
    UINT16 address_family;  // AF_INET or AF_INET6
    UINT32 type;
    UINT32 direction;  // FWP_DIRECTION_OUTBOUND for every packet the driver holds
    UINT8 protocol;
    NET_BUFFER_LIST* net_buffer_list;  // one reference held from allocation to release
    UINT32 compartment_id;
    UINT8 local_addr[16];  // network order; IPv4 in the first four bytes, the rest zero
    UINT16 local_port;     // network order
    UINT16 remote_port;    // network order
    UINT64 endpoint_handle;
    UINT8 remote_addr[16];
    SCOPE_ID remote_scope_id;
    WSACMSGHDR* control_data;  // owned copy, tag "Ddcd"; null when none
    UINT32 control_data_length;
    d2list_entry link;  // low queue or the worker's batch
} PENDED_PACKET;

// AF_INET, AF_INET6, or 0 (with a debug assertion) for a layer outside the driver's table.
UINT16 layer_address_family(UINT16 layer_id);

// Positions of the tuple values among the layer's incoming values; LAYER_FIELD_NONE for all five
// (with a debug assertion) for a layer outside the driver's table.
void layer_tuple_field_indexes(UINT16 layer_id, UINT32* local_addr_index, UINT32* remote_addr_index,
                               UINT32* local_port_index, UINT32* remote_port_index, UINT32* protocol_index);

void fill_packet_tuple(const FWPS_INCOMING_VALUES0* in_fixed_values, UINT16 address_family, PENDED_PACKET* packet);

// Null when the record or its control-data copy cannot be allocated.
PENDED_PACKET* alloc_and_init_pended_packet(const FWPS_INCOMING_VALUES0* in_fixed_values,
                                            const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, UINT16 address_family,
                                            NET_BUFFER_LIST* net_buffer_list, UINT32 type, UINT32 direction);

void free_pended_packet(PENDED_PACKET* packet);

// Summed data length of every buffer of the chain; 0 for none.
inline ULONG packet_length(const NET_BUFFER_LIST* chain) {
    ULONG length = 0;
    for (const NET_BUFFER_LIST* nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
        for (const NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb))
            length += NET_BUFFER_DATA_LENGTH(nb);
    return length;
}

// On success the record belongs to the send until inject_send_complete; on failure it stays with
// the caller.
NTSTATUS inject_pended_packet(PENDED_PACKET* packet);

void inject_send_complete(void* context, NET_BUFFER_LIST* net_buffer_list, BOOLEAN dispatch_level);

// True for a packet that this driver injected, now or before (a clone the low queue sent again).
bool injected_by_self(const NET_BUFFER_LIST* nbl);
