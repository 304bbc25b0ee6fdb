// Packet structures of the stand-in platform: NET_BUFFER_LIST chains of NET_BUFFERs and the per-list
// out-of-band information, of which the 802.1Q tag is the one this platform carries.
#pragma once

#include "platform/ntdef.h"

typedef PVOID NDIS_HANDLE;
typedef NTSTATUS NDIS_STATUS;

// Slots of NET_BUFFER_LIST::NetBufferListInfo.
typedef enum _NDIS_NET_BUFFER_LIST_INFO {
    TcpIpChecksumNetBufferListInfo,
    Ieee8021QNetBufferListInfo,
    NetBufferListHashValue,
    MaxNetBufferListInfo
} NDIS_NET_BUFFER_LIST_INFO;

// The value kept at Ieee8021QNetBufferListInfo. UserPriority is the low three bits of Value.
typedef struct _NDIS_NET_BUFFER_LIST_8021Q_INFO {
    union {
        struct {
            UINT32 UserPriority : 3;
            UINT32 CanonicalFormatId : 1;
            UINT32 VlanId : 12;
            UINT32 Reserved : 16;
        } TagHeader;
        PVOID Value;
    };
} NDIS_NET_BUFFER_LIST_8021Q_INFO;

static_assert(sizeof(NDIS_NET_BUFFER_LIST_8021Q_INFO) == sizeof(PVOID), "8021Q info fits one info slot");

typedef struct _NET_BUFFER {
    struct _NET_BUFFER* Next;
    ULONG DataLength;
    UCHAR* Data;  // DataLength bytes; shared between a packet and its clones
} NET_BUFFER, *PNET_BUFFER;

struct NblPlatformState;  // the stand-in's bookkeeping (references, clones, injection)

typedef struct _NET_BUFFER_LIST {
    struct _NET_BUFFER_LIST* Next;
    NET_BUFFER* FirstNetBuffer;
    PVOID NetBufferListInfo[MaxNetBufferListInfo];
    NDIS_STATUS Status;  // completion status of a send
    NblPlatformState* PlatformState;
} NET_BUFFER_LIST, *PNET_BUFFER_LIST;

#define NET_BUFFER_LIST_INFO(_NBL, _Id) ((_NBL)->NetBufferListInfo[(_Id)])
#define NET_BUFFER_LIST_FIRST_NB(_NBL) ((_NBL)->FirstNetBuffer)
#define NET_BUFFER_LIST_NEXT_NBL(_NBL) ((_NBL)->Next)
#define NET_BUFFER_LIST_STATUS(_NBL) ((_NBL)->Status)
#define NET_BUFFER_NEXT_NB(_NB) ((_NB)->Next)
#define NET_BUFFER_DATA_LENGTH(_NB) ((_NB)->DataLength)
