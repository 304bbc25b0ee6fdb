// The stand-in's controls that only tests use (and the host's protocol, which offers them to outside
// suites): fault injection, the verifier's expectations, interleaving points, pool quarantine and
// inspection of devices, IRPs and threads. It brings the two faces a test needs too: loader.h (load,
// unload, clocks, the driver's log) and host.h (what a host runs on). Never included by the driver.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/io.h"
#include "platform/loader.h"

namespace platform::testing {

// ---------------------------------------------------------------------------------------------------
// Fault injection by platform function name ("ExAllocatePoolWithTag", "ExAllocatePoolWithTag:mirl",
// "IoCreateDevice", "PsCreateSystemThread", "FwpmFilterAdd0", ...). After `after` more successful
// calls, the next `count` calls fail (count < 0: every call from then on) with `status`; allocations
// return null instead. Only calls made through the public API count; the stand-in's own work never does.
// A fault fails, or gives an outcome the call defines for that status: any other status that
// NT_SUCCESS accepts (STATUS_PENDING too) is refused, nothing is armed and the result is false.
bool ArmFault(const std::string& name, int after, int count, NTSTATUS status = STATUS_UNSUCCESSFUL);
// Whether a fault of `name` may return `status`: every failure, and the non-failure statuses the
// call defines an outcome for (FwpsFlowAssociateContext0: STATUS_OBJECT_NAME_EXISTS, the flow holds
// a context for that layer and callout already, and none is associated).
bool FaultStatusAllowed(const std::string& name, NTSTATUS status);
void ClearFaults();
// How many calls of `name` the armed faults have failed so far (kept until ClearFaults or Reset).
size_t FaultHits(const std::string& name);
// Whether some call of the stand-in checks a fault of that name ("ExAllocatePoolWithTag:<tag>" too);
// a fault armed on any other name never fires.
bool IsFaultPoint(const std::string& name);

// ---------------------------------------------------------------------------------------------------
// Controls of what the driver's load leaves to read.
// Tests: a smaller ring (at least 1 line), until Reset.
void SetDebugLogCapacity(size_t lines);
// Forgets the log, the partial line and the assertion records (a long fuzzing run between inputs).
void ClearDebugLog();
// Declares that the assertion on `expr` (as written) may fail in this test. UnexpectedAssertions lists
// the failed assertions that were not declared; a fixture's teardown expects it empty (a test that
// needs an assertion to fail checks Assertions itself). Reset forgets the declarations.
void ExpectAssertion(const std::string& expr);
std::vector<std::string> UnexpectedAssertions();
// How many freed blocks, and bytes, the pool keeps poisoned before their memory goes back (16,384
// blocks and 16 MiB unless set; Reset restores that). Zero gives memory back at once, after the
// poison check: for a run under AddressSanitizer, whose own quarantine then stands in.
void SetPoolQuarantine(size_t blocks, size_t bytes);
// References the driver took with PsLookupProcessByProcessId and has not dropped.
size_t ProcessReferences();
// Forgets the current violations; ViolationRecords keeps counting, so an index stays valid.
void ClearViolations();

// ---------------------------------------------------------------------------------------------------
// Interleaving points: named places in the stand-in where a test runs code of its own, synchronously on
// the thread that reaches them, to put another thread's work into a race window deterministically.
// `object` is what the point is about (the lock, the IRP). Points:
//   "spin_lock.acquire"    before a spin lock is taken, at the caller's IRQL
//   "spin_lock.contended"  the lock was found held by another thread, before waiting for it
//   "spin_lock.acquired"   right after the lock was taken (at DISPATCH_LEVEL, holding it)
//   "spin_lock.released"   right after the lock was released and the IRQL restored
//   "irp.pending"          IoMarkIrpPending, before the IRP is marked (object: the IRP)
// A hook stays set until cleared (it may clear itself); hooks do not fire inside a hook.
using PointHook = std::function<void(const void* object)>;
void SetPointHook(const std::string& point, PointHook hook);
void ClearPointHook(const std::string& point);
void ClearPointHooks();

// Devices and links that exist (for inspection).
std::vector<std::u16string> DeviceNames();
std::vector<std::u16string> SymbolicLinks();
// IRPs sent and not yet completed.
size_t PendingIrps();
// Platform threads that have not ended.
size_t LivePlatformThreads();

}  // namespace platform::testing
