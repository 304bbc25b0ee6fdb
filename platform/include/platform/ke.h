// Kernel services of the stand-in platform: IRQL, spin locks, events and waits, system threads,
// system time, non-paged pool, processes, debugger output, assertions and caller-buffer probing.
//
// Everything here is checked like a driver verifier would: a broken rule is recorded as a violation
// (see testing.h) and printed to stderr, and execution goes on.
#pragma once

#include <exception>

#include "platform/ntdef.h"

// ---------------------------------------------------------------------------------------------------
// IRQL. Kept per thread; spin locks raise to DISPATCH_LEVEL and restore.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

KIRQL KeGetCurrentIrql();
// Raising to a lower level, or lowering to a higher one, is a violation.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---------------------------------------------------------------------------------------------------
// Spin locks. A KSPIN_LOCK is one machine word, zero when free (so a zeroed record holds free locks).
// The verifier reports a recursive acquire, a release by a thread that does not own the lock, and a
// thread taking a second spin lock while it holds one.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

typedef struct _KSPIN_LOCK_QUEUE {
    struct _KSPIN_LOCK_QUEUE* Next;
    PKSPIN_LOCK Lock;
} KSPIN_LOCK_QUEUE, *PKSPIN_LOCK_QUEUE;

typedef struct _KLOCK_QUEUE_HANDLE {
    KSPIN_LOCK_QUEUE LockQueue;
    KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);

// ---------------------------------------------------------------------------------------------------
// Dispatcher objects: events and thread objects. A zero-filled KEVENT is a non-signalled
// notification event; KeInitializeEvent sets its kind and state.
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;  // DISPATCHER_TYPE_*
    UCHAR Reserved[3];
    LONG SignalState;
} DISPATCHER_HEADER;

#define DISPATCHER_TYPE_NOTIFICATION_EVENT 0
#define DISPATCHER_TYPE_SYNCHRONIZATION_EVENT 1
#define DISPATCHER_TYPE_THREAD 6

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state. Wait is accepted and ignored (no wait follows immediately here).
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
VOID KeClearEvent(PRKEVENT Event);
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1

typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 13 } KWAIT_REASON;

// Waits on an event or a thread object (PKTHREAD/PETHREAD). Timeout: null waits forever, negative is
// relative (100-ns units), positive is an absolute system time, zero polls. Returns STATUS_SUCCESS
// (STATUS_WAIT_0) or STATUS_TIMEOUT. A wait with a non-zero timeout requires IRQL <= APC_LEVEL.
//
// Under the virtual clock a thread that is not a platform thread (a test, the host, a user-mode
// caller) lets the clock jump to the next timer whenever every platform thread is blocked, so it
// cannot hang; if nothing can ever signal the object, a violation is recorded and STATUS_TIMEOUT
// is returned.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);
// Interval: negative relative, positive absolute (100-ns units). Requires IRQL <= APC_LEVEL.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// ---------------------------------------------------------------------------------------------------
// System time: 100-ns units since 1601-01-01 (UTC), from the real or the virtual clock (testing.h).
//
// The driver reads it as it would from the platform's shared user data:
//     LARGE_INTEGER now; KeQuerySystemTime(&now);
// or  SharedUserData->SystemTime (a KSYSTEM_TIME; read High1Time, LowPart, High2Time and retry while
//     High1Time != High2Time, or use KeQuerySystemTime, which does that).
// SharedUserData yields the calling thread's view of the shared page, refreshed from the clock at each
// use, so reads never race with the clock.
typedef struct _KSYSTEM_TIME {
    ULONG LowPart;
    LONG High1Time;
    LONG High2Time;
} KSYSTEM_TIME, *PKSYSTEM_TIME;

typedef struct _KUSER_SHARED_DATA {
    ULONG TickCountLowDeprecated;
    ULONG TickCountMultiplier;
    KSYSTEM_TIME InterruptTime;
    KSYSTEM_TIME SystemTime;
    KSYSTEM_TIME TimeZoneBias;
} KUSER_SHARED_DATA, *PKUSER_SHARED_DATA;

const KUSER_SHARED_DATA* KiSharedUserData();
#define SharedUserData (KiSharedUserData())

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Time since an arbitrary start, in 100-ns units; moves with the selected clock.
ULONGLONG KeQueryInterruptTime();

// ---------------------------------------------------------------------------------------------------
// Pool. Blocks are accounted per tag (testing.h); a free with another tag, a double free or a pointer
// the pool never handed out is a violation. New blocks are filled with 0xA5, not zeroed.
// Fault name: "ExAllocatePoolWithTag", or "ExAllocatePoolWithTag:<tag>" for one tag only.
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 } POOL_TYPE;

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
VOID ExFreePool(PVOID P);

// ---------------------------------------------------------------------------------------------------
// Objects, handles, system threads and processes.
typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PETHREAD;
typedef struct _EPROCESS* PEPROCESS;
typedef struct _EPROCESS* PKPROCESS;
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef struct _OBJECT_ATTRIBUTES* POBJECT_ATTRIBUTES;
typedef struct _OBJECT_HANDLE_INFORMATION* POBJECT_HANDLE_INFORMATION;

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

#define THREAD_ALL_ACCESS 0x001FFFFFUL
#define SYNCHRONIZE 0x00100000UL
#define GENERIC_ALL 0x10000000UL
#define GENERIC_READ 0x80000000UL
#define GENERIC_WRITE 0x40000000UL

typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

// Thread object type for ObReferenceObjectByHandle (null accepts any type).
extern POBJECT_TYPE* PsThreadType;

// Starts a platform thread at PASSIVE_LEVEL (requires PASSIVE_LEVEL). ProcessHandle and
// ObjectAttributes are accepted and ignored: every thread belongs to the system process.
// Fault name: "PsCreateSystemThread".
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Ends the calling platform thread (unwinds it with an internal exception: catch only NtException in
// driver code, never catch (...)). Its thread object becomes signalled.
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
PKTHREAD KeGetCurrentThread();
#define PsGetCurrentThread() KeGetCurrentThread()

// Fault name: "ObReferenceObjectByHandle".
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
// Drops a reference to a thread or process object.
LONG_PTR ObfDereferenceObject(PVOID Object);
#define ObDereferenceObject(o) ObfDereferenceObject(o)
LONG_PTR ObfReferenceObject(PVOID Object);
#define ObReferenceObject(o) ObfReferenceObject(o)
NTSTATUS ZwClose(HANDLE Handle);

// Processes come from testing.h (AddProcess). An unknown id gives STATUS_INVALID_PARAMETER.
// Fault name: "PsLookupProcessByProcessId".
//
// The process object is an opaque block of EPROCESS_OBJECT_SIZE bytes. At each of the byte offsets
// EPROCESS_IMAGE_NAME_OFFSETS it holds an (unaligned) pointer to the process's full image name as a
// UNICODE_STRING, or null when the process has none; read it with memcpy.
NTSTATUS PsLookupProcessByProcessId(HANDLE ProcessId, PEPROCESS* Process);
// The 15-byte short image name, zero padded (a 16th byte is always zero).
PUCHAR PsGetProcessImageFileName(PEPROCESS Process);
HANDLE PsGetProcessId(PEPROCESS Process);
HANDLE PsGetCurrentProcessId();
#define EPROCESS_OBJECT_SIZE 0x600
#define EPROCESS_IMAGE_NAME_OFFSETS \
    { 0x184, 0x1EC, 0x390, 0x450 }

// ---------------------------------------------------------------------------------------------------
// Debugger output and assertions. DbgPrint follows the platform's printf conventions: long is 32 bits
// (%ld %lu %lx), %I64d %I64u %I64x and %lld %llu %llx are 64 bits, %Id %Iu %Ix pointer sized, %p
// prints 16 uppercase hex digits, %ws a WCHAR string, %wZ a PUNICODE_STRING; flags - + 0 space #,
// widths and precisions (also *). Output is captured into the debugger log (testing.h).
ULONG DbgPrint(PCSTR Format, ...);
#define KdPrint(args) DbgPrint args

// Writes "Assertion failed: <expression>[ (<message>)], file <file>, line <n>" to the debugger log
// (file without its directories) and appends it to the assertion list (testing.h), then returns:
// execution continues.
VOID RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber, PCHAR MutableMessage);

// Active in every build. Evaluates to TRUE when the expression holds.
#define ASSERT(exp) ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, nullptr), FALSE) : TRUE)
#define ASSERTMSG(msg, exp) \
    ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, (PCHAR)(msg)), FALSE) : TRUE)
#define NT_ASSERT(exp) ASSERT(exp)

// ---------------------------------------------------------------------------------------------------
// Structured exception handling stand-in.
//
// The platform raises an exception when a caller buffer is bad; here it is a C++ exception carrying
// the status. Driver code protects every caller-buffer access like this:
//
//     NTSTATUS status = STATUS_SUCCESS;
//     SEH_TRY {
//         ProbeForRead(in, in_len, 1);
//         memcpy(&copy, in, sizeof(copy));
//     } SEH_EXCEPT(status);          // status = the exception's status, when one was raised
//
// or, as an expression:  status = SehGuard([&] { ProbeForWrite(out, len, 1); memcpy(out, ...); });
//
// Catch NtException only: a catch (...) would also swallow PsTerminateSystemThread's unwinding.
struct NtException {
    NTSTATUS status;
};

#define SEH_TRY try
#define SEH_EXCEPT(status_var)                    \
    catch (const ::NtException& seh_exception_) { \
        (status_var) = seh_exception_.status;     \
    }

template <class F>
NTSTATUS SehGuard(F&& body) {
    try {
        body();
    } catch (const NtException& e) {
        return e.status;
    }
    return STATUS_SUCCESS;
}

[[noreturn]] VOID ExRaiseStatus(NTSTATUS Status);

// The range must lie inside one live block of the emulated user address space (user.h) and Address
// must be a multiple of Alignment (1, 2, 4, 8 or 16). Raises STATUS_DATATYPE_MISALIGNMENT or
// STATUS_ACCESS_VIOLATION. A zero Length checks nothing. Requires PASSIVE_LEVEL.
VOID ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment);
VOID ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG Alignment);

// ---------------------------------------------------------------------------------------------------
// Counted strings.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
