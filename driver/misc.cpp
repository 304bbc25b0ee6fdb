#include "driver/misc.h"

#include <cstddef>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// Layer lookups
// ---------------------------------------------------------------------------------------------

typedef struct _LAYER_TUPLE_FIELDS {
    UINT16 layer_id;
    UINT16 address_family;
    // This and the next four members are positions in the incomingValue array, not addresses,
    // ports or protocol numbers themselves.
    UINT32 local_addr;
    UINT32 remote_addr;
    UINT32 local_port;
    UINT32 remote_port;
    UINT32 protocol;
} LAYER_TUPLE_FIELDS;

#define TRANSPORT_FIELDS(L, FAMILY)                                                                       \
    {                                                                                                     \
        FWPS_LAYER_##L, FAMILY, FWPS_FIELD_##L##_IP_LOCAL_ADDRESS, FWPS_FIELD_##L##_IP_REMOTE_ADDRESS,    \
            FWPS_FIELD_##L##_IP_LOCAL_PORT, FWPS_FIELD_##L##_IP_REMOTE_PORT, FWPS_FIELD_##L##_IP_PROTOCOL \
    }

static const LAYER_TUPLE_FIELDS layer_fields[] = {
    TRANSPORT_FIELDS(INBOUND_TRANSPORT_V4, AF_INET),    TRANSPORT_FIELDS(INBOUND_TRANSPORT_V6, AF_INET6),
    TRANSPORT_FIELDS(OUTBOUND_TRANSPORT_V4, AF_INET),   TRANSPORT_FIELDS(OUTBOUND_TRANSPORT_V6, AF_INET6),
    TRANSPORT_FIELDS(ALE_AUTH_RECV_ACCEPT_V4, AF_INET), TRANSPORT_FIELDS(ALE_AUTH_RECV_ACCEPT_V6, AF_INET6),
    TRANSPORT_FIELDS(ALE_AUTH_CONNECT_V4, AF_INET),     TRANSPORT_FIELDS(ALE_AUTH_CONNECT_V6, AF_INET6),
    TRANSPORT_FIELDS(ALE_FLOW_ESTABLISHED_V4, AF_INET), TRANSPORT_FIELDS(ALE_FLOW_ESTABLISHED_V6, AF_INET6),
};

#undef TRANSPORT_FIELDS

static const LAYER_TUPLE_FIELDS* find_layer_fields(UINT16 layer_id) {
    for (const LAYER_TUPLE_FIELDS& f : layer_fields)
        if (f.layer_id == layer_id) return &f;
    return nullptr;
}

UINT16 layer_address_family(UINT16 layer_id) {
    const LAYER_TUPLE_FIELDS* f = find_layer_fields(layer_id);
    if (f == nullptr) {
        ASSERT(0);
        return AF_UNSPEC;
    }
    return f->address_family;
}

void layer_tuple_field_indexes(UINT16 layer_id, UINT32* local_addr_index, UINT32* remote_addr_index,
                               UINT32* local_port_index, UINT32* remote_port_index, UINT32* protocol_index) {
    const LAYER_TUPLE_FIELDS* f = find_layer_fields(layer_id);
    // All five outputs are set even on failure, because fill_packet_tuple uses them unchecked;
    // incoming_value then turns each into null.
    if (f == nullptr) {
        *local_addr_index = *remote_addr_index = *local_port_index = *remote_port_index = *protocol_index =
            LAYER_FIELD_NONE;
        ASSERT(0);
        return;
    }
    *local_addr_index = f->local_addr;
    *remote_addr_index = f->remote_addr;
    *local_port_index = f->local_port;
    *remote_port_index = f->remote_port;
    *protocol_index = f->protocol;
}

// ---------------------------------------------------------------------------------------------
// Pended packets
// ---------------------------------------------------------------------------------------------

// Null for an index the values do not have, so the all-ones index is never used.
static const FWP_VALUE0* incoming_value(const FWPS_INCOMING_VALUES0* values, UINT32 index) {
    if (index == LAYER_FIELD_NONE || index >= values->valueCount) return nullptr;
    return &values->incomingValue[index].value;
}

// Writes nothing for a null value and only four bytes for IPv4, so dst must be zeroed beforehand.
// Taking the array by reference keeps sizeof(dst) at 16 rather than the size of a pointer.
static void store_addr(UINT8 (&dst)[16], const FWP_VALUE0* v, UINT16 address_family) {
    if (v == nullptr) return;
    if (address_family == AF_INET) {
        UINT32 be = __builtin_bswap32(v->uint32);
        memcpy(dst, &be, sizeof(be));
    } else if (v->type == FWP_BYTE_ARRAY16_TYPE && v->byteArray16 != nullptr) {
        // The value holds only a pointer to the IPv6 bytes, so the bytes themselves are copied for
        // use after the classify.
        memcpy(dst, v->byteArray16->byteArray16, sizeof(dst));
    }
}

// Port 443 is 0x01BB and becomes 0xBB01, which lies in memory as 01 BB. A missing value gives port
// 0.
static UINT16 port_network_order(const FWP_VALUE0* v) { return v == nullptr ? 0 : __builtin_bswap16(v->uint16); }

// Expects a zeroed record, since missing values are left untouched. address_family must agree with
// the layer: for AF_INET the value is read as a 32-bit number without a type check, so an IPv6
// value would yield part of a pointer.
void fill_packet_tuple(const FWPS_INCOMING_VALUES0* in_fixed_values, UINT16 address_family, PENDED_PACKET* packet) {
    UINT32 local_addr, remote_addr, local_port, remote_port, protocol;
    layer_tuple_field_indexes(in_fixed_values->layerId, &local_addr, &remote_addr, &local_port, &remote_port,
                              &protocol);

    store_addr(packet->local_addr, incoming_value(in_fixed_values, local_addr), address_family);
    store_addr(packet->remote_addr, incoming_value(in_fixed_values, remote_addr), address_family);
    packet->local_port = port_network_order(incoming_value(in_fixed_values, local_port));
    packet->remote_port = port_network_order(incoming_value(in_fixed_values, remote_port));
    const FWP_VALUE0* proto = incoming_value(in_fixed_values, protocol);
    if (proto != nullptr) packet->protocol = proto->uint8;
}

PENDED_PACKET* alloc_and_init_pended_packet(const FWPS_INCOMING_VALUES0* in_fixed_values,
                                            const FWPS_INCOMING_METADATA_VALUES0* in_meta_values, UINT16 address_family,
                                            NET_BUFFER_LIST* net_buffer_list, UINT32 type, UINT32 direction) {
    PENDED_PACKET* packet = (PENDED_PACKET*)ExAllocatePoolWithTag(NonPagedPool, sizeof(PENDED_PACKET), DRIVER_POOL_TAG);
    if (packet == nullptr) return nullptr;
    memset(packet, 0, sizeof(*packet));
    packet->type = type;
    packet->direction = direction;
    packet->address_family = address_family;

    fill_packet_tuple(in_fixed_values, address_family, packet);

    if (net_buffer_list != nullptr) {
        packet->net_buffer_list = net_buffer_list;
        FwpsReferenceNetBufferList0(net_buffer_list, TRUE);
    }

    ASSERT(FWPS_IS_METADATA_FIELD_PRESENT(in_meta_values, FWPS_METADATA_FIELD_COMPARTMENT_ID));
    packet->compartment_id = in_meta_values->compartmentId;

    if (direction != FWP_DIRECTION_OUTBOUND || net_buffer_list == nullptr) return packet;

    // The assertion's text, with its space, is what the debugger log shows: keep it as written.
    // clang-format off
    ASSERT(FWPS_IS_METADATA_FIELD_PRESENT( in_meta_values, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE));
    // clang-format on
    packet->endpoint_handle = in_meta_values->transportEndpointHandle;
    packet->remote_scope_id = in_meta_values->remoteScopeId;

    if ((in_meta_values->currentMetadataValues & FWPS_METADATA_FIELD_TRANSPORT_CONTROL_DATA) == 0) return packet;

    ASSERT(in_meta_values->controlDataLength > 0);
    // Marked present but empty: there is nothing to carry, and the packet itself is still good.
    if (in_meta_values->controlDataLength == 0 || in_meta_values->controlData == nullptr) return packet;

    packet->control_data =
        (WSACMSGHDR*)ExAllocatePoolWithTag(NonPagedPool, in_meta_values->controlDataLength, DRIVER_CTRL_DATA_TAG);
    if (packet->control_data == nullptr) {
        free_pended_packet(packet);
        return nullptr;
    }
    memcpy(packet->control_data, in_meta_values->controlData, in_meta_values->controlDataLength);
    packet->control_data_length = in_meta_values->controlDataLength;
    return packet;
}

// Does not unlink the record, so it must be off any list first. Each tag has to match the one used
// at allocation.
void free_pended_packet(PENDED_PACKET* packet) {
    if (packet->net_buffer_list != nullptr) FwpsDereferenceNetBufferList0(packet->net_buffer_list, FALSE);
    if (packet->control_data != nullptr) ExFreePoolWithTag(packet->control_data, DRIVER_CTRL_DATA_TAG);
    ExFreePoolWithTag(packet, DRIVER_POOL_TAG);
}

// ---------------------------------------------------------------------------------------------
// Injection
// ---------------------------------------------------------------------------------------------

NTSTATUS inject_pended_packet(PENDED_PACKET* packet) {
    NET_BUFFER_LIST* clone = nullptr;
    // The clone describes the same data as the original list, so the record's reference must
    // outlast the clone.
    NTSTATUS status = FwpsAllocateCloneNetBufferList0(packet->net_buffer_list, nullptr, nullptr, 0, &clone);
    if (!NT_SUCCESS(status)) return status;

    // The parameters point into the record, which lives until the completion.
    FWPS_TRANSPORT_SEND_PARAMS0 send_params;
    memset(&send_params, 0, sizeof(send_params));
    send_params.remoteAddress = packet->remote_addr;
    send_params.remoteScopeId = packet->remote_scope_id;
    send_params.controlData = packet->control_data;
    send_params.controlDataLength = packet->control_data_length;

    // After a successful return the record must not be touched: the completion may already have
    // run and freed it.
    status = FwpsInjectTransportSendAsync0(Tervane_flt.injection_handle, nullptr, packet->endpoint_handle, 0,
                                           &send_params, packet->address_family, packet->compartment_id, clone,
                                           inject_send_complete, packet);
    if (NT_SUCCESS(status)) return status;

    // No completion follows a failed call, so the clone is released here.
    FwpsFreeCloneNetBufferList0(clone, 0);
    return status;
}

// Works only with the handle that inject_pended_packet sends with. The second state covers a clone
// that was injected again by someone else afterwards.
bool injected_by_self(const NET_BUFFER_LIST* nbl) {
    FWPS_PACKET_INJECTION_STATE state = FwpsQueryPacketInjectionState0(Tervane_flt.injection_handle, nbl, nullptr);
    return state == FWPS_PACKET_INJECTED_BY_SELF || state == FWPS_PACKET_PREVIOUSLY_INJECTED_BY_SELF;
}

// Here net_buffer_list is the clone and context is the record. The clone goes first, because
// freeing the record drops the reference that keeps the shared data alive.
void inject_send_complete(void* context, NET_BUFFER_LIST* net_buffer_list, BOOLEAN dispatch_level) {
    UNREFERENCED_PARAMETER(dispatch_level);
    // A send that failed in the stack is not retried: the completion status is not looked at.
    FwpsFreeCloneNetBufferList0(net_buffer_list, 0);
    free_pended_packet((PENDED_PACKET*)context);
}
