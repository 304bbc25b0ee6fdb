// The stand-in filtering engine: management objects (sessions, transactions, sublayers, callouts,
// filters), the callout side (classify, notify, flow-delete), flow contexts and packet injection.
//
// Layers a packet meets on this host, in order:
//
//   connect/accept:  ALE_AUTH_CONNECT (out) | ALE_AUTH_RECV_ACCEPT (in)  ->  ALE_FLOW_ESTABLISHED
//   data:            OUTBOUND_TRANSPORT (send, and injected clones)  ->  wire
//                    wire  ->  INBOUND_TRANSPORT (recv)
//
// Each has a V4 and a V6 variant; the transport layers have discard twins that nothing classifies.
#pragma once

#include "platform/ndis.h"
#include "platform/ntdef.h"

// Gives a driver and the filtering engine the constants, structures and functions they exchange.
// Under an engine handle, a driver adds sublayers, callouts and filters, while
// FwpsCalloutRegister0 supplies the functions behind a callout, joined to the added one by its
// calloutKey. When a layer is classified, the callout gets a value array indexed by that layer's
// field enum, metadata with validity bits and the matching filter, and it answers through
// FWPS_CLASSIFY_OUT0. A context tied to a flow comes back in later classifies and in the
// flow-delete function. A packet can also be cloned and injected, and the clone is freed once its
// completion hands it back.
typedef PVOID PSECURITY_DESCRIPTOR;
typedef USHORT ADDRESS_FAMILY;
typedef UINT32 COMPARTMENT_ID;
typedef int BOOL;

#if defined(AF_INET6) && AF_INET6 != 23
#error "fwp.h uses the platform's address family values; do not mix it with the host's socket headers"
#endif
#ifndef AF_UNSPEC
#define AF_UNSPEC 0
#endif
#ifndef AF_INET
#define AF_INET 2
#endif
#ifndef AF_INET6
// The check above runs before this definition, so it catches a host socket header that came first,
// such as Linux's, where AF_INET6 is 10.
#define AF_INET6 23
#endif

#define UNSPECIFIED_COMPARTMENT_ID 0
#define DEFAULT_COMPARTMENT_ID 1

#define RPC_C_AUTHN_NONE 0
#define RPC_C_AUTHN_WINNT 10
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFu

// Statuses of the engine's own failures.
#define STATUS_FWP_CALLOUT_NOT_FOUND ((NTSTATUS)0xC0220001L)
// The cast makes the failure negative, as it does for its neighbours: 0xC0220002 becomes
// -1071513598, so a success test of status >= 0 rejects it.
#define STATUS_FWP_CONDITION_NOT_FOUND ((NTSTATUS)0xC0220002L)
#define STATUS_FWP_FILTER_NOT_FOUND ((NTSTATUS)0xC0220003L)
#define STATUS_FWP_LAYER_NOT_FOUND ((NTSTATUS)0xC0220004L)
#define STATUS_FWP_SUBLAYER_NOT_FOUND ((NTSTATUS)0xC0220007L)
#define STATUS_FWP_ALREADY_EXISTS ((NTSTATUS)0xC0220009L)
#define STATUS_FWP_IN_USE ((NTSTATUS)0xC022000AL)
#define STATUS_FWP_NO_TXN_IN_PROGRESS ((NTSTATUS)0xC022000DL)
#define STATUS_FWP_TXN_IN_PROGRESS ((NTSTATUS)0xC022000EL)
#define STATUS_FWP_INCOMPATIBLE_LAYER ((NTSTATUS)0xC0220014L)
#define STATUS_FWP_TYPE_MISMATCH ((NTSTATUS)0xC0220019L)
#define STATUS_FWP_NULL_POINTER ((NTSTATUS)0xC022001CL)
#define STATUS_FWP_INVALID_WEIGHT ((NTSTATUS)0xC0220025L)
#define STATUS_FWP_MATCH_TYPE_MISMATCH ((NTSTATUS)0xC0220026L)
#define STATUS_FWP_INVALID_ACTION_TYPE ((NTSTATUS)0xC0220024L)
#define STATUS_FWP_INVALID_PARAMETER ((NTSTATUS)0xC0220035L)

// ---------------------------------------------------------------------------------------------
// Values and conditions

typedef enum FWP_DATA_TYPE_ {
    // Zero on purpose of use: a zero-initialized value is a valid "no value", and a zeroed
    // FWPM_FILTER0 therefore leaves its weight to the engine.
    FWP_EMPTY = 0,
    FWP_UINT8,
    FWP_UINT16,
    FWP_UINT32,
    FWP_UINT64,
    FWP_BYTE_ARRAY16_TYPE,
    FWP_BYTE_BLOB_TYPE,
    FWP_DATA_TYPE_MAX
} FWP_DATA_TYPE;

typedef struct FWP_BYTE_ARRAY16_ {
    UINT8 byteArray16[16];
} FWP_BYTE_ARRAY16;

typedef struct FWP_BYTE_BLOB_ {
    // Bytes at data. Nothing terminates the bytes, so readers must go by this count.
    UINT32 size;
    UINT8* data;
} FWP_BYTE_BLOB;

// 64-bit and 16-byte values are held by pointer, as the platform does.
typedef struct FWP_VALUE0_ {
    FWP_DATA_TYPE type;
    union {
        UINT8 uint8;
        UINT16 uint16;
        UINT32 uint32;
        // Copying the structure copies only this pointer. The copy still refers to the same
        // number, whose storage must outlive both.
        UINT64* uint64;
        FWP_BYTE_ARRAY16* byteArray16;
        FWP_BYTE_BLOB* byteBlob;
    };
} FWP_VALUE0;

typedef struct FWP_CONDITION_VALUE0_ {
    // Same layout as FWP_VALUE0 but a separate type, so one cannot be assigned to the other
    // directly; copy the type and the matching member.
    FWP_DATA_TYPE type;
    union {
        UINT8 uint8;
        UINT16 uint16;
        UINT32 uint32;
        UINT64* uint64;
        FWP_BYTE_ARRAY16* byteArray16;
        FWP_BYTE_BLOB* byteBlob;
    };
} FWP_CONDITION_VALUE0;

typedef enum FWP_MATCH_TYPE_ {
    FWP_MATCH_EQUAL = 0,
    FWP_MATCH_GREATER,
    FWP_MATCH_LESS,
    FWP_MATCH_GREATER_OR_EQUAL,
    FWP_MATCH_LESS_OR_EQUAL,
    FWP_MATCH_RANGE,
    // The three flag matches treat the condition's value as a mask. With flags 0x5 (loopback and
    // reauthorize) and mask 0x3, all-set fails because 0x5 & 0x3 is 0x1, any-set holds and
    // none-set fails.
    FWP_MATCH_FLAGS_ALL_SET,
    FWP_MATCH_FLAGS_ANY_SET,
    FWP_MATCH_FLAGS_NONE_SET,
    FWP_MATCH_EQUAL_CASE_INSENSITIVE,
    FWP_MATCH_NOT_EQUAL,
    FWP_MATCH_TYPE_MAX
} FWP_MATCH_TYPE;

typedef struct FWPM_FILTER_CONDITION0_ {
    // One of the FWPM_CONDITION_* keys. It names the field independently of the layer, unlike the
    // FWPS_FIELD_* indexes, which differ from layer to layer.
    GUID fieldKey;
    FWP_MATCH_TYPE matchType;
    FWP_CONDITION_VALUE0 conditionValue;
} FWPM_FILTER_CONDITION0;

typedef struct FWPM_DISPLAY_DATA0_ {
    const WCHAR* name;
    const WCHAR* description;
} FWPM_DISPLAY_DATA0;

// ---------------------------------------------------------------------------------------------
// Actions, rights and flags

#define FWP_ACTION_FLAG_TERMINATING 0x00001000u
#define FWP_ACTION_FLAG_NON_TERMINATING 0x00002000u
#define FWP_ACTION_FLAG_CALLOUT 0x00004000u

typedef UINT32 FWP_ACTION_TYPE;
// An action is a small number combined with property bits: block is 0x1001 and permit 0x1002.
// Compare the whole value to recognize an action, and mask with FWP_ACTION_FLAG_* to ask about its
// kind.
#define FWP_ACTION_BLOCK (0x1u | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_PERMIT (0x2u | FWP_ACTION_FLAG_TERMINATING)
// Works out to 0x5003. The callout bit is what says that FWPM_ACTION0 names a callout in
// calloutKey.
#define FWP_ACTION_CALLOUT_TERMINATING (0x3u | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_TERMINATING)
#define FWP_ACTION_CALLOUT_INSPECTION (0x4u | FWP_ACTION_FLAG_CALLOUT | FWP_ACTION_FLAG_NON_TERMINATING)
// Carries neither the terminating nor the non-terminating bit (0x4005), because whether the
// callout decides is not known beforehand.
#define FWP_ACTION_CALLOUT_UNKNOWN (0x5u | FWP_ACTION_FLAG_CALLOUT)
#define FWP_ACTION_CONTINUE (0x6u | FWP_ACTION_FLAG_NON_TERMINATING)
#define FWP_ACTION_NONE 0x7u
#define FWP_ACTION_NONE_NO_MATCH 0x8u

// Bit of FWPS_CLASSIFY_OUT0.rights. A callout checks it before changing actionType, and clears it
// after a block to keep filters of lower weight from overriding that decision.
#define FWPS_RIGHT_ACTION_WRITE 0x00000001u
// Bit of FWPS_CLASSIFY_OUT0.flags, used together with a block: the packet is consumed silently
// instead of being reported as dropped. A callout that sends a clone in place of the original
// needs this.
#define FWPS_CLASSIFY_OUT_FLAG_ABSORB 0x00000001u

// Bits of the FLAGS condition.
#define FWP_CONDITION_FLAG_IS_LOOPBACK 0x00000001u
#define FWP_CONDITION_FLAG_IS_IPSEC_SECURED 0x00000002u
// Set when an existing connection is authorized again, for example after a filter is added at an
// ALE connect or receive-accept layer. A callout that counts or creates state per connection must
// not take such a classify for a new one.
#define FWP_CONDITION_FLAG_IS_REAUTHORIZE 0x00000004u
#define FWP_CONDITION_FLAG_IS_WILDCARD_BIND 0x00000008u
#define FWP_CONDITION_FLAG_IS_RAW_ENDPOINT 0x00000010u

// Bits of the REAUTHORIZE_REASON condition.
#define FWP_CONDITION_REAUTHORIZE_REASON_POLICY_CHANGE 0x00000001u
#define FWP_CONDITION_REAUTHORIZE_REASON_NEW_ARRIVAL_INTERFACE 0x00000002u
#define FWP_CONDITION_REAUTHORIZE_REASON_NEW_NEXTHOP_INTERFACE 0x00000004u

// Outbound is zero, so a zeroed packetDirection reads as outbound. Check
// FWPS_METADATA_FIELD_PACKET_DIRECTION before relying on it.
typedef enum FWP_DIRECTION_ { FWP_DIRECTION_OUTBOUND = 0, FWP_DIRECTION_INBOUND = 1, FWP_DIRECTION_MAX } FWP_DIRECTION;

typedef enum _NL_ADDRESS_TYPE {
    NlatUnspecified = 0,
    NlatUnicast,
    NlatAnycast,
    NlatMulticast,
    NlatBroadcast,
    NlatInvalid
} NL_ADDRESS_TYPE;

// ---------------------------------------------------------------------------------------------
// Layer keys (management side) and run-time layer ids (callout side)

inline constexpr GUID FWPM_LAYER_INBOUND_TRANSPORT_V4 = {
    0x4d1e000c, 0x3b6a, 0x4f10, {0x9a, 0x51, 0x6e, 0x0c, 0x11, 0x2d, 0x70, 0x0c}};
inline constexpr GUID FWPM_LAYER_INBOUND_TRANSPORT_V4_DISCARD = {
    0x4d1e000d, 0x3b6a, 0x4f10, {0x9a, 0x51, 0x6e, 0x0c, 0x11, 0x2d, 0x70, 0x0d}};
inline constexpr GUID FWPM_LAYER_INBOUND_TRANSPORT_V6 = {
    0x4d1e000e, 0x3b6a, 0x4f10, {0x9a, 0x51, 0x6e, 0x0c, 0x11, 0x2d, 0x70, 0x0e}};
inline constexpr GUID FWPM_LAYER_INBOUND_TRANSPORT_V6_DISCARD = {
    0x4d1e000f, 0x3b6a, 0x4f10, {0x9a, 0x51, 0x6e, 0x0c, 0x11, 0x2d, 0x70, 0x0f}};
inline constexpr GUID FWPM_LAYER_OUTBOUND_TRANSPORT_V4 = {
    0x4d1e0010, 0x3b6a, 0x4f10, {0x9a, 0x51, 0x6e, 0x0c, 0x11, 0x2d, 0x70, 0x10}};
inline constexpr GUID FWPM_LAYER_OUTBOUND_TRANSPORT_V4_DISCARD = {
    0x4d1e0011, 0x3b6a, 0x4f10, {0x9a, 0x51, 0x6e, 0x0c, 0x11, 0x2d, 0x70, 0x11}};
inline constexpr GUID FWPM_LAYER_OUTBOUND_TRANSPORT_V6 = {
    0x4d1e0012, 0x3b6a, 0x4f10, {0x9a, 0x51, 0x6e, 0x0c, 0x11, 0x2d, 0x70, 0x12}};
inline constexpr GUID FWPM_LAYER_OUTBOUND_TRANSPORT_V6_DISCARD = {
    0x4d1e0013, 0x3b6a, 0x4f10, {0x9a, 0x51, 0x6e, 0x0c, 0x11, 0x2d, 0x70, 0x13}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 = {
    0x4d1e002c, 0x3b6a, 0x4f10, {0x9a, 0x51, 0x6e, 0x0c, 0x11, 0x2d, 0x70, 0x2c}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 = {
    0x4d1e002e, 0x3b6a, 0x4f10, {0x9a, 0x51, 0x6e, 0x0c, 0x11, 0x2d, 0x70, 0x2e}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V4 = {
    0x4d1e0030, 0x3b6a, 0x4f10, {0x9a, 0x51, 0x6e, 0x0c, 0x11, 0x2d, 0x70, 0x30}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V6 = {
    0x4d1e0032, 0x3b6a, 0x4f10, {0x9a, 0x51, 0x6e, 0x0c, 0x11, 0x2d, 0x70, 0x32}};
inline constexpr GUID FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4 = {
    0x4d1e0034, 0x3b6a, 0x4f10, {0x9a, 0x51, 0x6e, 0x0c, 0x11, 0x2d, 0x70, 0x34}};
inline constexpr GUID FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6 = {
    0x4d1e0036, 0x3b6a, 0x4f10, {0x9a, 0x51, 0x6e, 0x0c, 0x11, 0x2d, 0x70, 0x36}};

// These ids are repeated in the layer keys above, in the low half of the first word and in the
// last byte: 44 is 0x2c in the V4 receive-accept key. A V6 id is its V4 id plus 2. Keep both lists
// in step when adding a layer.
typedef enum FWPS_BUILTIN_LAYERS_ {
    FWPS_LAYER_INBOUND_TRANSPORT_V4 = 12,
    FWPS_LAYER_INBOUND_TRANSPORT_V4_DISCARD = 13,
    FWPS_LAYER_INBOUND_TRANSPORT_V6 = 14,
    FWPS_LAYER_INBOUND_TRANSPORT_V6_DISCARD = 15,
    FWPS_LAYER_OUTBOUND_TRANSPORT_V4 = 16,
    FWPS_LAYER_OUTBOUND_TRANSPORT_V4_DISCARD = 17,
    FWPS_LAYER_OUTBOUND_TRANSPORT_V6 = 18,
    FWPS_LAYER_OUTBOUND_TRANSPORT_V6_DISCARD = 19,
    FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4 = 44,
    FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6 = 46,
    FWPS_LAYER_ALE_AUTH_CONNECT_V4 = 48,
    FWPS_LAYER_ALE_AUTH_CONNECT_V6 = 50,
    FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4 = 52,
    FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6 = 54,
    // An upper bound, not a count: the ids have gaps, such as 20 to 43. A table indexed by layer
    // id needs 56 slots and must cope with empty ones.
    FWPS_BUILTIN_LAYER_MAX = 56
} FWPS_BUILTIN_LAYERS;

// Condition keys. All but REAUTHORIZE_REASON are this platform's own values.
inline constexpr GUID FWPM_CONDITION_IP_PROTOCOL = {
    0x5c0d0001, 0x77e2, 0x4a8b, {0x8c, 0x31, 0x20, 0x5f, 0x6a, 0x44, 0x01, 0x01}};
// Serves both address families, but the value's type follows the layer: a host-order UINT32 at V4
// layers, 16 bytes at V6 layers. A filter for both families needs two different conditions.
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_ADDRESS = {
    0x5c0d0002, 0x77e2, 0x4a8b, {0x8c, 0x31, 0x20, 0x5f, 0x6a, 0x44, 0x01, 0x02}};
inline constexpr GUID FWPM_CONDITION_IP_REMOTE_ADDRESS = {
    0x5c0d0003, 0x77e2, 0x4a8b, {0x8c, 0x31, 0x20, 0x5f, 0x6a, 0x44, 0x01, 0x03}};
// Ports are compared in host order, so port 443 is 0x01BB. A port taken straight from a packet
// header has to be swapped first.
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_PORT = {
    0x5c0d0004, 0x77e2, 0x4a8b, {0x8c, 0x31, 0x20, 0x5f, 0x6a, 0x44, 0x01, 0x04}};
inline constexpr GUID FWPM_CONDITION_IP_REMOTE_PORT = {
    0x5c0d0005, 0x77e2, 0x4a8b, {0x8c, 0x31, 0x20, 0x5f, 0x6a, 0x44, 0x01, 0x05}};
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_ADDRESS_TYPE = {
    0x5c0d0006, 0x77e2, 0x4a8b, {0x8c, 0x31, 0x20, 0x5f, 0x6a, 0x44, 0x01, 0x06}};
inline constexpr GUID FWPM_CONDITION_FLAGS = {
    0x5c0d0007, 0x77e2, 0x4a8b, {0x8c, 0x31, 0x20, 0x5f, 0x6a, 0x44, 0x01, 0x07}};
// Of the layers whose fields are listed below, only the flow-established ones carry a direction;
// elsewhere the layer itself implies it.
inline constexpr GUID FWPM_CONDITION_DIRECTION = {
    0x5c0d0008, 0x77e2, 0x4a8b, {0x8c, 0x31, 0x20, 0x5f, 0x6a, 0x44, 0x01, 0x08}};
// Carried only by the ALE connect and receive-accept layers among the field lists below.
inline constexpr GUID FWPM_CONDITION_REAUTHORIZE_REASON = {
    0x11205e8c, 0x11ae, 0x457a, {0x8a, 0x44, 0x47, 0x70, 0x26, 0xdd, 0x76, 0x4a}};

// Incoming-value indexes per layer.
typedef enum FWPS_FIELDS_INBOUND_TRANSPORT_V4_ {
    FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_PROTOCOL = 0,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_ADDRESS,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_REMOTE_ADDRESS,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_ADDRESS_TYPE,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_LOCAL_PORT,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_REMOTE_PORT,
    FWPS_FIELD_INBOUND_TRANSPORT_V4_FLAGS,
    // One past the last index, hence also the number of values: 7 fields at indexes 0 to 6.
    FWPS_FIELD_INBOUND_TRANSPORT_V4_MAX
} FWPS_FIELDS_INBOUND_TRANSPORT_V4;

typedef enum FWPS_FIELDS_INBOUND_TRANSPORT_V6_ {
    FWPS_FIELD_INBOUND_TRANSPORT_V6_IP_PROTOCOL = 0,
    FWPS_FIELD_INBOUND_TRANSPORT_V6_IP_LOCAL_ADDRESS,
    FWPS_FIELD_INBOUND_TRANSPORT_V6_IP_REMOTE_ADDRESS,
    FWPS_FIELD_INBOUND_TRANSPORT_V6_IP_LOCAL_ADDRESS_TYPE,
    FWPS_FIELD_INBOUND_TRANSPORT_V6_IP_LOCAL_PORT,
    FWPS_FIELD_INBOUND_TRANSPORT_V6_IP_REMOTE_PORT,
    FWPS_FIELD_INBOUND_TRANSPORT_V6_FLAGS,
    FWPS_FIELD_INBOUND_TRANSPORT_V6_MAX
} FWPS_FIELDS_INBOUND_TRANSPORT_V6;

typedef enum FWPS_FIELDS_OUTBOUND_TRANSPORT_V4_ {
    FWPS_FIELD_OUTBOUND_TRANSPORT_V4_IP_PROTOCOL = 0,
    FWPS_FIELD_OUTBOUND_TRANSPORT_V4_IP_LOCAL_ADDRESS,
    // Outbound has the address type before the remote address, the reverse of inbound. Index 2 is
    // the type here but the remote address in the inbound enums, so an index from one direction
    // reads the wrong field in the other.
    FWPS_FIELD_OUTBOUND_TRANSPORT_V4_IP_LOCAL_ADDRESS_TYPE,
    FWPS_FIELD_OUTBOUND_TRANSPORT_V4_IP_REMOTE_ADDRESS,
    FWPS_FIELD_OUTBOUND_TRANSPORT_V4_IP_LOCAL_PORT,
    FWPS_FIELD_OUTBOUND_TRANSPORT_V4_IP_REMOTE_PORT,
    FWPS_FIELD_OUTBOUND_TRANSPORT_V4_FLAGS,
    FWPS_FIELD_OUTBOUND_TRANSPORT_V4_MAX
} FWPS_FIELDS_OUTBOUND_TRANSPORT_V4;

typedef enum FWPS_FIELDS_OUTBOUND_TRANSPORT_V6_ {
    FWPS_FIELD_OUTBOUND_TRANSPORT_V6_IP_PROTOCOL = 0,
    FWPS_FIELD_OUTBOUND_TRANSPORT_V6_IP_LOCAL_ADDRESS,
    FWPS_FIELD_OUTBOUND_TRANSPORT_V6_IP_LOCAL_ADDRESS_TYPE,
    FWPS_FIELD_OUTBOUND_TRANSPORT_V6_IP_REMOTE_ADDRESS,
    FWPS_FIELD_OUTBOUND_TRANSPORT_V6_IP_LOCAL_PORT,
    FWPS_FIELD_OUTBOUND_TRANSPORT_V6_IP_REMOTE_PORT,
    FWPS_FIELD_OUTBOUND_TRANSPORT_V6_FLAGS,
    FWPS_FIELD_OUTBOUND_TRANSPORT_V6_MAX
} FWPS_FIELDS_OUTBOUND_TRANSPORT_V6;

// Pastes the layer's name into every enumerator, so the V4 and V6 enums built from it share one
// order and cannot drift apart. FLAGS is index 8, REAUTHORIZE_REASON 9 and the maximum 10. A field
// inserted in the middle shifts all later ones in the four enums.
#define MIRLTS_ALE_AUTH_FIELDS(L)                                                                         \
    FWPS_FIELD_##L##_ALE_APP_ID = 0, FWPS_FIELD_##L##_ALE_USER_ID, FWPS_FIELD_##L##_IP_LOCAL_ADDRESS,     \
    FWPS_FIELD_##L##_IP_LOCAL_ADDRESS_TYPE, FWPS_FIELD_##L##_IP_LOCAL_PORT, FWPS_FIELD_##L##_IP_PROTOCOL, \
    FWPS_FIELD_##L##_IP_REMOTE_ADDRESS, FWPS_FIELD_##L##_IP_REMOTE_PORT, FWPS_FIELD_##L##_FLAGS,          \
    FWPS_FIELD_##L##_REAUTHORIZE_REASON, FWPS_FIELD_##L##_MAX

typedef enum FWPS_FIELDS_ALE_AUTH_RECV_ACCEPT_V4_ {
    MIRLTS_ALE_AUTH_FIELDS(ALE_AUTH_RECV_ACCEPT_V4)
} FWPS_FIELDS_ALE_AUTH_RECV_ACCEPT_V4;
typedef enum FWPS_FIELDS_ALE_AUTH_RECV_ACCEPT_V6_ {
    MIRLTS_ALE_AUTH_FIELDS(ALE_AUTH_RECV_ACCEPT_V6)
} FWPS_FIELDS_ALE_AUTH_RECV_ACCEPT_V6;
typedef enum FWPS_FIELDS_ALE_AUTH_CONNECT_V4_ {
    MIRLTS_ALE_AUTH_FIELDS(ALE_AUTH_CONNECT_V4)
} FWPS_FIELDS_ALE_AUTH_CONNECT_V4;
typedef enum FWPS_FIELDS_ALE_AUTH_CONNECT_V6_ {
    MIRLTS_ALE_AUTH_FIELDS(ALE_AUTH_CONNECT_V6)
} FWPS_FIELDS_ALE_AUTH_CONNECT_V6;
#undef MIRLTS_ALE_AUTH_FIELDS

// Matches the authorization list up to the remote port at index 7, then differs: DIRECTION is 8
// and FLAGS 9. Code shared between the two kinds of layer must not reuse the FLAGS index.
#define MIRLTS_ALE_FLOW_FIELDS(L)                                                                         \
    FWPS_FIELD_##L##_ALE_APP_ID = 0, FWPS_FIELD_##L##_ALE_USER_ID, FWPS_FIELD_##L##_IP_LOCAL_ADDRESS,     \
    FWPS_FIELD_##L##_IP_LOCAL_ADDRESS_TYPE, FWPS_FIELD_##L##_IP_LOCAL_PORT, FWPS_FIELD_##L##_IP_PROTOCOL, \
    FWPS_FIELD_##L##_IP_REMOTE_ADDRESS, FWPS_FIELD_##L##_IP_REMOTE_PORT, FWPS_FIELD_##L##_DIRECTION,      \
    FWPS_FIELD_##L##_FLAGS, FWPS_FIELD_##L##_MAX

typedef enum FWPS_FIELDS_ALE_FLOW_ESTABLISHED_V4_ {
    MIRLTS_ALE_FLOW_FIELDS(ALE_FLOW_ESTABLISHED_V4)
} FWPS_FIELDS_ALE_FLOW_ESTABLISHED_V4;
typedef enum FWPS_FIELDS_ALE_FLOW_ESTABLISHED_V6_ {
    MIRLTS_ALE_FLOW_FIELDS(ALE_FLOW_ESTABLISHED_V6)
} FWPS_FIELDS_ALE_FLOW_ESTABLISHED_V6;
#undef MIRLTS_ALE_FLOW_FIELDS

// ---------------------------------------------------------------------------------------------
// Sessions, transactions, sublayers

#define FWPM_SESSION_FLAG_DYNAMIC 0x00000001u

typedef struct FWPM_SESSION0_ {
    GUID sessionKey;
    FWPM_DISPLAY_DATA0 displayData;
    // FWPM_SESSION_FLAG_DYNAMIC ties the objects added through the session to its life: they go
    // when it ends, even if the driver deletes none of them.
    UINT32 flags;
    UINT32 txnWaitTimeoutInMSec;
    DWORD processId;
    BOOL kernelMode;
} FWPM_SESSION0;

// Only declared, so callers can pass a pointer, typically null, to FwpmEngineOpen0 but cannot
// create one from this header.
typedef struct _SEC_WINNT_AUTH_IDENTITY_W SEC_WINNT_AUTH_IDENTITY_W;

typedef struct FWPM_SUBLAYER0_ {
    // Filters join the sublayer by repeating this GUID in their own subLayerKey, so the sublayer
    // has to be added before them and deleted after them.
    GUID subLayerKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    GUID* providerKey;
    FWP_BYTE_BLOB providerData;
    UINT16 weight;
} FWPM_SUBLAYER0;

// ---------------------------------------------------------------------------------------------
// Callout side

// Bits of currentMetadataValues.
#define FWPS_METADATA_FIELD_DISCARD_REASON 0x00000001u
#define FWPS_METADATA_FIELD_FLOW_HANDLE 0x00000002u
#define FWPS_METADATA_FIELD_IP_HEADER_SIZE 0x00000004u
#define FWPS_METADATA_FIELD_PROCESS_PATH 0x00000008u
#define FWPS_METADATA_FIELD_TOKEN 0x00000010u
#define FWPS_METADATA_FIELD_PROCESS_ID 0x00000020u
#define FWPS_METADATA_FIELD_SYSTEM_FLAGS 0x00000040u
#define FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE 0x00000400u
#define FWPS_METADATA_FIELD_COMPARTMENT_ID 0x00000800u
#define FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE 0x00008000u
#define FWPS_METADATA_FIELD_TRANSPORT_CONTROL_DATA 0x00010000u
#define FWPS_METADATA_FIELD_REMOTE_SCOPE_ID 0x00020000u
#define FWPS_METADATA_FIELD_PACKET_DIRECTION 0x00040000u

// Compares with the full mask, so several bits combined must all be present: asking for 0x6 when
// only 0x2 is set gives false. The field argument is evaluated twice and should have no side
// effects.
#define FWPS_IS_METADATA_FIELD_PRESENT(metadataValues, metadataField) \
    (((metadataValues)->currentMetadataValues & (metadataField)) == (metadataField))

typedef struct _SCOPE_ID {
    union {
        struct {
            // Zone and Level share storage with Value. With bit-fields filled from the low end,
            // Zone 5 and Level 2 read as 0x20000005.
            ULONG Zone : 28;
            ULONG Level : 4;
        };
        ULONG Value;
    };
} SCOPE_ID;

// One socket control message; controlData points at a chain of them.
typedef struct _WSACMSGHDR {
    // Counts this header as well as the data after it: with a 16-byte header, 4 bytes of data give
    // 20.
    SIZE_T cmsg_len;
    INT32 cmsg_level;
    INT32 cmsg_type;
} WSACMSGHDR;

typedef struct FWPS_INCOMING_VALUE0_ {
    FWP_VALUE0 value;
} FWPS_INCOMING_VALUE0;

typedef struct FWPS_INCOMING_VALUES0_ {
    UINT16 layerId;
    UINT32 valueCount;
    // An array of valueCount entries. Look at layerId first, then index with the FWPS_FIELD_* enum
    // of that very layer.
    FWPS_INCOMING_VALUE0* incomingValue;
} FWPS_INCOMING_VALUES0;

typedef struct FWPS_INCOMING_METADATA_VALUES0_ {
    UINT32 currentMetadataValues;  // FWPS_METADATA_FIELD_* bits of the fields below that are valid
    UINT32 flags;
    // The id to give FwpsFlowAssociateContext0 and FwpsFlowRemoveContext0, meaningful only when
    // its metadata bit is set.
    UINT64 flowHandle;
    UINT32 ipHeaderSize;
    UINT32 transportHeaderSize;
    FWP_BYTE_BLOB* processPath;
    UINT64 token;
    UINT64 processId;
    COMPARTMENT_ID compartmentId;
    // Together with the compartment, remote scope and control data, this is what
    // FwpsInjectTransportSendAsync0 needs to send a clone later. A callout that queues packets
    // must save these, copying the bytes behind controlData rather than the pointer.
    UINT64 transportEndpointHandle;
    SCOPE_ID remoteScopeId;
    WSACMSGHDR* controlData;
    ULONG controlDataLength;
    FWP_DIRECTION packetDirection;
} FWPS_INCOMING_METADATA_VALUES0;

typedef struct FWPS_ACTION0_ {
    FWP_ACTION_TYPE type;
    UINT32 calloutId;
} FWPS_ACTION0;

typedef struct FWPS_FILTER0_ {
    UINT64 filterId;
    FWP_VALUE0 weight;  // FWP_UINT64, the effective weight
    UINT16 subLayerWeight;
    UINT16 flags;
    UINT32 numFilterConditions;
    FWPS_ACTION0 action;
    UINT64 context;  // the raw context of the filter's add
} FWPS_FILTER0;

typedef struct FWPS_CLASSIFY_OUT0_ {
    FWP_ACTION_TYPE actionType;
    UINT64 outContext;
    UINT64 filterId;
    UINT32 rights;
    UINT32 flags;
    UINT32 reserved;
} FWPS_CLASSIFY_OUT0;

typedef enum FWPS_CALLOUT_NOTIFY_TYPE_ {
    FWPS_CALLOUT_NOTIFY_ADD_FILTER = 0,
    FWPS_CALLOUT_NOTIFY_DELETE_FILTER,
    FWPS_CALLOUT_NOTIFY_TYPE_MAX
} FWPS_CALLOUT_NOTIFY_TYPE;

// The verdict goes out through classifyOut, as nothing is returned. Transport layers call it at
// DISPATCH_LEVEL, where it must not wait or touch pageable memory, and ALE layers at
// PASSIVE_LEVEL. layerData is a NET_BUFFER_LIST chain or null, so test it before use.
typedef void (*FWPS_CALLOUT_CLASSIFY_FN0)(const FWPS_INCOMING_VALUES0* inFixedValues,
                                          const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                          const FWPS_FILTER0* filter, UINT64 flowContext,
                                          FWPS_CLASSIFY_OUT0* classifyOut);
// The key comes as its own argument because FWPS_FILTER0 holds only the numeric filterId.
typedef NTSTATUS (*FWPS_CALLOUT_NOTIFY_FN0)(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey,
                                            const FWPS_FILTER0* filter);
// Called as a flow ends, outside the engine's locks, for each context the flow still holds. This
// is where the owner releases whatever flowContext stands for.
typedef void (*FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0)(UINT16 layerId, UINT32 calloutId, UINT64 flowContext);

// Restricts classifies to flows that have a context associated for this callout, so traffic of
// other flows passes it by.
#define FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW 0x00000001u

typedef struct FWPS_CALLOUT0_ {
    GUID calloutKey;
    UINT32 flags;
    FWPS_CALLOUT_CLASSIFY_FN0 classifyFn;
    FWPS_CALLOUT_NOTIFY_FN0 notifyFn;
    FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flowDeleteFn;
} FWPS_CALLOUT0;

typedef struct FWPM_CALLOUT0_ {
    GUID calloutKey;
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    GUID* providerKey;
    FWP_BYTE_BLOB providerData;
    // A single layer, so a driver covering V4 and V6 in both directions adds one callout for each,
    // with a key of its own.
    GUID applicableLayer;
    UINT32 calloutId;  // out: the run-time id, when the callout is registered
} FWPM_CALLOUT0;

// ---------------------------------------------------------------------------------------------
// Filters

#define FWPM_FILTER_FLAG_NONE 0x00000000u

typedef struct FWPM_ACTION0_ {
    FWP_ACTION_TYPE type;
    // Both members share storage. calloutKey is the one to fill when type has
    // FWP_ACTION_FLAG_CALLOUT.
    union {
        GUID filterType;
        GUID calloutKey;
    };
} FWPM_ACTION0;

typedef struct FWPM_FILTER0_ {
    GUID filterKey;  // all zero: the engine makes one
    FWPM_DISPLAY_DATA0 displayData;
    UINT32 flags;
    GUID* providerKey;
    FWP_BYTE_BLOB providerData;
    GUID layerKey;
    GUID subLayerKey;   // all zero: the engine's default sublayer
    FWP_VALUE0 weight;  // FWP_EMPTY (engine assigns), FWP_UINT8 (0..15) or FWP_UINT64
    UINT32 numFilterConditions;
    // Points at numFilterConditions entries. With a count of zero the filter matches everything
    // that reaches its layer.
    FWPM_FILTER_CONDITION0* filterCondition;
    FWPM_ACTION0 action;
    union {
        // Comes back to the callout as FWPS_FILTER0.context. It overlaps the first 8 bytes of
        // providerContextKey, so only one of the two can be used.
        UINT64 rawContext;
        GUID providerContextKey;
    };
    GUID* reserved;
    // FwpmFilterAdd0 takes the filter as const and hands the id back through its own id argument.
    // Keep it, as FwpmFilterDeleteById0 asks for it.
    UINT64 filterId;             // out
    FWP_VALUE0 effectiveWeight;  // out
} FWPM_FILTER0;

// ---------------------------------------------------------------------------------------------
// Injection

#define FWPS_INJECTION_TYPE_STREAM 0x00000001u
#define FWPS_INJECTION_TYPE_TRANSPORT 0x00000002u
#define FWPS_INJECTION_TYPE_NETWORK 0x00000004u
#define FWPS_INJECTION_TYPE_FORWARD 0x00000008u
#define FWPS_INJECTION_TYPE_L2 0x00000010u

typedef enum FWPS_PACKET_INJECTION_STATE_ {
    FWPS_PACKET_NOT_INJECTED = 0,
    // "Self" is the handle given to the query. An injected clone meets the outbound transport
    // layer again, so a callout has to let packets in this state through or it would capture and
    // inject them endlessly.
    FWPS_PACKET_INJECTED_BY_SELF = 1,
    FWPS_PACKET_INJECTED_BY_OTHER = 2,
    FWPS_PACKET_PREVIOUSLY_INJECTED_BY_SELF = 3,
    FWPS_PACKET_INJECTION_STATE_MAX
} FWPS_PACKET_INJECTION_STATE;

typedef struct FWPS_TRANSPORT_SEND_PARAMS0_ {
    UCHAR* remoteAddress;  // 4 or 16 bytes, network order; null: the endpoint's own
    SCOPE_ID remoteScopeId;
    WSACMSGHDR* controlData;
    ULONG controlDataLength;
} FWPS_TRANSPORT_SEND_PARAMS0;

// Hands the clone in netBufferList back to its owner, who frees it here along with whatever
// context holds.
typedef void (*FWPS_INJECT_COMPLETE0)(void* context, NET_BUFFER_LIST* netBufferList, BOOLEAN dispatchLevel);

// ---------------------------------------------------------------------------------------------
// Functions. Management calls and injection-handle creation require PASSIVE_LEVEL; the others may
// run at up to DISPATCH_LEVEL.

NTSTATUS FwpmEngineOpen0(const WCHAR* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                         const FWPM_SESSION0* session, HANDLE* engineHandle);
NTSTATUS FwpmEngineClose0(HANDLE engineHandle);

// Opens a group of changes that ends in one commit or abort on the same handle. Every error path
// after a successful begin has to reach the abort.
NTSTATUS FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags);
NTSTATUS FwpmTransactionCommit0(HANDLE engineHandle);
NTSTATUS FwpmTransactionAbort0(HANDLE engineHandle);

NTSTATUS FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, PSECURITY_DESCRIPTOR sd);
NTSTATUS FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key);

// Supplies the code, whereas FwpmCalloutAdd0 makes the callout known to filters. Both use the same
// calloutKey, and this call yields the run-time id used for flow contexts and unregistering.
NTSTATUS FwpsCalloutRegister0(void* deviceObject, const FWPS_CALLOUT0* callout, UINT32* calloutId);
NTSTATUS FwpsCalloutUnregisterById0(const UINT32 calloutId);
NTSTATUS FwpmCalloutAdd0(HANDLE engineHandle, const FWPM_CALLOUT0* callout, PSECURITY_DESCRIPTOR sd, UINT32* id);
NTSTATUS FwpmCalloutDeleteByKey0(HANDLE engineHandle, const GUID* key);

// Adding at an ALE connect or receive-accept layer also queues re-authorization of existing
// connections. That runs later as deferred work, not inside this call.
NTSTATUS FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd, UINT64* id);
NTSTATUS FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id);

// Flow, layer and callout together identify the context, so a callout following a flow in both
// directions associates once per layer, and its flow-delete function runs once for each.
NTSTATUS FwpsFlowAssociateContext0(UINT64 flowId, UINT16 layerId, UINT32 calloutId, UINT64 flowContext);
NTSTATUS FwpsFlowRemoveContext0(UINT64 flowId, UINT16 layerId, UINT32 calloutId);

NTSTATUS FwpsInjectionHandleCreate0(ADDRESS_FAMILY addressFamily, UINT32 flags, HANDLE* injectionHandle);
// Wait until the completions of all sends made with the handle have run before destroying it.
NTSTATUS FwpsInjectionHandleDestroy0(HANDLE injectionHandle);
FWPS_PACKET_INJECTION_STATE FwpsQueryPacketInjectionState0(HANDLE injectionHandle, const NET_BUFFER_LIST* netBufferList,
                                                           HANDLE* injectionContext);

// Keeps a packet alive after classify returns. Each reference needs one dereference, or the packet
// does not complete and is reported as a leftover when the driver unloads.
void FwpsReferenceNetBufferList0(NET_BUFFER_LIST* netBufferList, BOOLEAN intendToModify);
void FwpsDereferenceNetBufferList0(NET_BUFFER_LIST* netBufferList, BOOLEAN dispatchLevel);
// On success the caller owns the clone until it is freed or successfully injected.
NTSTATUS FwpsAllocateCloneNetBufferList0(NET_BUFFER_LIST* originalNetBufferList, NDIS_HANDLE netBufferListPoolHandle,
                                         NDIS_HANDLE netBufferPoolHandle, ULONG allocateCloneFlags,
                                         NET_BUFFER_LIST** netBufferList);
// Due exactly once per clone: from the completion function after a successful inject, or directly
// when the inject call fails, since no completion follows then.
void FwpsFreeCloneNetBufferList0(NET_BUFFER_LIST* netBufferList, ULONG freeCloneFlags);

// The send completes later (completionFn runs from deferred work, never inside this call). On success
// the clone belongs to the platform until completionFn hands it back.
NTSTATUS FwpsInjectTransportSendAsync0(HANDLE injectionHandle, HANDLE injectionContext, UINT64 endpointHandle,
                                       UINT32 flags, FWPS_TRANSPORT_SEND_PARAMS0* sendArgs,
                                       ADDRESS_FAMILY addressFamily, COMPARTMENT_ID compartmentId,
                                       NET_BUFFER_LIST* netBufferList, FWPS_INJECT_COMPLETE0 completionFn,
                                       HANDLE completionContext);
