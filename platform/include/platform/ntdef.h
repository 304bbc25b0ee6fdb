// Basic types, status codes and counted strings of the stand-in platform.
#pragma once

#include <cstddef>
#include <cstdint>

// Fixes the width and sign of the platform's scalar types, so structures and status tests behave
// the same whatever size the compiler gives int, long or wchar_t. ULONG and LONG stay 32 bits even
// where the compiler's own long has 64, while ULONG_PTR and SIZE_T follow the pointer size.
// Functions report their outcome as a signed NTSTATUS, which NT_SUCCESS reads by its sign. The
// assertions at the end stop the build if a size that other code counts on changes.
typedef int32_t NTSTATUS;
typedef uint8_t UCHAR, BOOLEAN, UINT8, BYTE;
typedef int8_t CHAR, INT8;
typedef uint16_t USHORT, UINT16, WORD;
typedef int16_t SHORT, INT16;
typedef uint32_t ULONG, UINT32, DWORD;
typedef int32_t LONG, INT32;
typedef uint64_t ULONG64, ULONGLONG, UINT64;
typedef int64_t LONG64, LONGLONG, INT64;
typedef uintptr_t ULONG_PTR, SIZE_T;
typedef intptr_t LONG_PTR;
typedef char16_t WCHAR;
typedef void VOID;
typedef void* PVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef UCHAR KPROCESSOR_MODE;
typedef char* PCHAR;
typedef const char* PCSTR;
typedef UCHAR* PUCHAR;
typedef ULONG* PULONG;
typedef USHORT* PUSHORT;
typedef const WCHAR* PCWSTR;
typedef WCHAR* PWSTR;
typedef int16_t CSHORT;
typedef CHAR CCHAR;
typedef const void* PCVOID;
typedef LONG KPRIORITY;
typedef ULONG DEVICE_TYPE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// The top bit of a status makes it negative as a 32-bit signed value, so the sign alone decides.
// STATUS_PENDING (0x103) and STATUS_TIMEOUT (0x102) therefore count as success, while the warning
// STATUS_BUFFER_OVERFLOW (0x80000005) does not. The inner cast keeps this true for a status held
// in a ULONG.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

// Status values as the platform defines them.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
// Same value as STATUS_SUCCESS, so one switch cannot have a case for both.
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_OBJECT_NAME_EXISTS ((NTSTATUS)0x40000000L)
#define STATUS_DATATYPE_MISALIGNMENT ((NTSTATUS)0x80000002L)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004L)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#define STATUS_USER_APC ((NTSTATUS)0x000000C0L)
#define STATUS_ALERTED ((NTSTATUS)0x00000101L)
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_SHARING_VIOLATION ((NTSTATUS)0xC0000043L)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#define STATUS_INTERNAL_ERROR ((NTSTATUS)0xC00000E5L)
#define STATUS_POSSIBLE_DEADLOCK ((NTSTATUS)0xC0000194L)

// Processor modes of a request's originator.
typedef enum _MODE { KernelMode = 0, UserMode = 1, MaximumMode } MODE;

// Lengths are in bytes, two per WCHAR: u"abc" has Length 6. Divide by sizeof(WCHAR) before
// indexing Buffer, and do not count on a terminator after the text.
typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    WCHAR* Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// Both views share the same eight bytes, low half first as on a little-endian machine: QuadPart -1
// reads as LowPart 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Steps back from a member to its enclosing structure: with the field at offset 16, address 0x1010
// gives 0x1000. Nothing checks that the address really is that field of that type.
#define CONTAINING_RECORD(address, type, field) ((type*)((char*)(address)-offsetof(type, field)))

#define UNREFERENCED_PARAMETER(P) ((void)(P))

typedef const GUID* LPCGUID;

// Pool tags are written as the platform's multi-character constants are: the tag "mirl" is the ULONG
// whose bytes in memory read 'm','i','r','l' (the constant 'lrim'). g++ rejects multi-character
// constants under -Werror, so spell tags with this helper: POOL_TAG("mirl").
constexpr ULONG PoolTagFromString(const char (&s)[5]) {
    // Going through UCHAR first keeps a negative char from sign-extending over the higher bytes.
    // "mirl" gives 0x6C72696D. The parameter type admits only arrays of five chars, so a literal
    // of another length does not compile.
    return (ULONG)(UCHAR)s[0] | ((ULONG)(UCHAR)s[1] << 8) | ((ULONG)(UCHAR)s[2] << 16) | ((ULONG)(UCHAR)s[3] << 24);
}
#define POOL_TAG(s) PoolTagFromString(s)

static_assert(sizeof(WCHAR) == 2, "WCHAR is UTF-16");
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
