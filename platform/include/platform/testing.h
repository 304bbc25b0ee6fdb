// Control and inspection of the stand-in platform for tests, the host and scenarios: driver loading,
// clocks, fault injection, debugger log, assertions, pool accounting, processes and the verifier's
// violation list. Never included by the driver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/io.h"

namespace platform::testing {

// ---------------------------------------------------------------------------------------------------
// Whole stand-in. Reset frees everything the platform holds (pool, devices, links, handles, user
// memory, processes, faults, logs, violations, deferred work) and selects the virtual clock at
// kVirtualClockStart. Platform threads still alive cannot be stopped and are reported as a violation.
// Other parts of the stand-in (the engine) register their own reset with platform::on_reset.
void Reset();

// ---------------------------------------------------------------------------------------------------
// Drivers (one at a time).
//
// LoadDriver calls the entry routine at PASSIVE_LEVEL with a fresh driver object and returns its
// status. When the entry fails, the driver is considered gone (the entry routine cleans up after
// itself): the checks of UnloadDriver run without calling an unload routine.
NTSTATUS LoadDriver(DRIVER_INITIALIZE* entry, const std::u16string& registry_path = u"");
PDRIVER_OBJECT LoadedDriver();

struct UnloadReport {
    size_t pending_irps = 0;            // IRPs the driver never completed
    std::map<std::string, std::pair<size_t, size_t>> pool;  // tag -> (blocks, bytes) still outstanding
    std::vector<std::string> problems;  // every finding as text (also recorded as violations)
    // Leftovers that a platform call refused by an armed fault during the unload explains (a callout
    // whose unregister failed, an engine session whose close failed, ...): not the driver's doing, so
    // neither problems nor violations.
    std::vector<std::string> refused;
    bool clean() const { return problems.empty(); }
};
// Lets deferred work and platform threads settle, calls the unload routine, settles again, then
// checks that no IRP is pending, no pool block, device, link, handle or object reference of the
// driver is left, and no platform thread is alive.
UnloadReport UnloadDriver();

// ---------------------------------------------------------------------------------------------------
// Clocks. System time is in 100-ns units since 1601-01-01 UTC.
//
// Virtual clock: time moves only through Advance (or a non-platform waiter, see KeWaitForSingleObject).
// A system thread started on it runs on whichever thread settles the platform (Advance, WaitIdle, a
// non-platform waiter), until it blocks; one woken from outside the platform runs at the next settle,
// before the clock moves. Choose the real clock only while no such thread is alive.
// Real clock: wall time; sleeps and timed waits take real time, and system threads are OS threads.
constexpr LONGLONG kVirtualClockStart = 132223104000000000LL;  // 2020-01-01 00:00:00 UTC
constexpr LONGLONG kTicksPerMicrosecond = 10;
constexpr LONGLONG kTicksPerMillisecond = 10000;
constexpr LONGLONG kTicksPerSecond = 10000000;

void UseVirtualClock(LONGLONG start = kVirtualClockStart);
void UseRealClock();
bool IsVirtualClock();
LONGLONG Now();

// Virtual clock only: runs deferred work, then repeatedly lets every timer whose deadline is within
// the duration fire in deadline order (moving the clock to each deadline), each time waiting until
// every platform thread is blocked and no deferred work is left; finally sets the clock to now +
// duration. Returns once every platform thread is blocked again.
void Advance(LONGLONG duration100ns);
template <class Rep, class Period>
void Advance(std::chrono::duration<Rep, Period> d) {
    Advance((LONGLONG)(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100));
}
// Runs deferred work and waits until every platform thread is blocked, without moving the clock.
void WaitIdle();
// The earliest deadline among blocked sleepers and timed waits, if any.
std::optional<LONGLONG> NextTimer();
// How long a non-platform waiter under the virtual clock waits in real time, with every platform
// thread blocked and no timer left, before it declares that nothing can wake it (default 1 s).
void SetStallGrace(std::chrono::milliseconds grace);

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
// Debugger log: complete lines without their "\n"; the partial last line stays out until its "\n".
// A ring of the newest kDebugLogLines lines; indices count every line ever written (until Reset).
inline constexpr size_t kDebugLogLines = 65536;
struct DebugSlice {
    std::vector<std::string> lines;
    uint64_t next = 0;  // the index after the last line returned (the end when none is)
    uint64_t dropped = 0;  // lines from `since` on that the ring no longer holds
};
// At most `limit` lines from index `since` on, or from the oldest kept line when `since` is older.
DebugSlice DebugLinesFrom(uint64_t since, size_t limit = kDebugLogLines);
std::vector<std::string> DebugLines(size_t since = 0);
// The index after the newest line.
size_t DebugLineCount();
// Tests: a smaller ring (at least 1 line), until Reset.
void SetDebugLogCapacity(size_t lines);
std::string DebugPartialLine();
// Forgets the log, the partial line and the assertion records (a long fuzzing run between inputs).
void ClearDebugLog();
// Called with each complete line as it is written (any thread; keep it short). Null removes it.
void SetDebugSink(std::function<void(const std::string&)> sink);
// Also echo every debugger line to stderr (default off; the MIRLTS_DEBUG_ECHO environment variable
// turns it on as well).
void SetDebugEcho(bool on);

struct AssertionRecord {
    std::string expr;  // the expression (or message) as written
    std::string file;  // source file without its directories
    unsigned line = 0;
};
std::vector<AssertionRecord> Assertions(size_t since = 0);
// Declares that the assertion on `expr` (as written) may fail in this test. UnexpectedAssertions lists
// the failed assertions that were not declared; a fixture's teardown expects it empty (a test that
// needs an assertion to fail checks Assertions itself). Reset forgets the declarations.
void ExpectAssertion(const std::string& expr);
std::vector<std::string> UnexpectedAssertions();

// ---------------------------------------------------------------------------------------------------
// Pool accounting: outstanding blocks and bytes per tag ("mirl").
struct PoolUsage {
    size_t count = 0;
    size_t bytes = 0;
};
std::map<std::string, PoolUsage> PoolByTag();
PoolUsage PoolOutstanding(const std::string& tag);
// How many freed blocks, and bytes, the pool keeps poisoned before their memory goes back (16,384
// blocks and 16 MiB unless set; Reset restores that). Zero gives memory back at once, after the
// poison check: for a run under AddressSanitizer, whose own quarantine then stands in.
void SetPoolQuarantine(size_t blocks, size_t bytes);
std::string TagName(ULONG tag);

// ---------------------------------------------------------------------------------------------------
// Processes. full_image_name empty (nullopt): the process object's name pointers are null. The short
// name is cut to 15 bytes. Adding an existing id replaces that process.
void AddProcess(ULONG_PTR pid, std::optional<std::u16string> full_image_name, const std::string& short_name);
void RemoveProcess(ULONG_PTR pid);
// References the driver took with PsLookupProcessByProcessId and has not dropped.
size_t ProcessReferences();

// A source of processes beside the added ones: a lookup of an id that was not added asks it, every
// time, so a process that has gone since is not found. It is called outside the stand-in's locks on
// the looking-up thread; the object it gave last is reused while the answer stays the same. Null
// removes the source and the objects it gave (those the driver still holds live on until dropped).
struct ProcessRecord {
    std::optional<std::u16string> full_image_name;  // empty: the name pointers are null
    std::string short_name;  // cut to 15 bytes
    bool operator==(const ProcessRecord&) const = default;
};
using ProcessSource = std::function<std::optional<ProcessRecord>(ULONG_PTR pid)>;
void SetProcessSource(ProcessSource source);

// ---------------------------------------------------------------------------------------------------
// Verifier. Every breach is recorded with a readable text and printed to stderr as it happens.
// A fixture's teardown checks: EXPECT_THAT(platform::testing::Violations(), ::testing::IsEmpty());
// Violations holds the breaches of the platform's rules; a failed assertion is not among them (see
// UnexpectedAssertions) but is in ViolationRecords.
std::vector<std::string> Violations();
// Forgets the current violations; ViolationRecords keeps counting, so an index stays valid.
void ClearViolations();

// Every violation since Reset, failed assertions included, with its kind: "irql", "spin_lock", "pool",
// "irp", "object", "wait", "thread", "packet", "engine", "user", "unload" or "assertion". `since` is an
// index into that sequence; *next (when given) receives the index to ask from next time. Records
// dropped by ClearViolations are not returned again.
struct ViolationRecord {
    std::string kind;
    std::string text;
};
std::vector<ViolationRecord> ViolationRecords(size_t since = 0, size_t* next = nullptr);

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
