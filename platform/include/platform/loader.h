// What loads and drives the driver: the whole stand-in's reset, loading and unloading with the
// unload's checks, the clocks, and what a driver leaves to read (debugger log, assertions, pool use,
// the verifier's findings). Never included by the driver; test controls are in testing.h.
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
    size_t pending_irps = 0;                                // IRPs the driver never completed
    std::map<std::string, std::pair<size_t, size_t>> pool;  // tag -> (blocks, bytes) still outstanding
    std::vector<std::string> problems;                      // every finding as text (also recorded as violations)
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
// Debugger log: complete lines without their "\n"; the partial last line stays out until its "\n".
// A ring of the newest kDebugLogLines lines; indices count every line ever written (until Reset).
inline constexpr size_t kDebugLogLines = 65536;
struct DebugSlice {
    std::vector<std::string> lines;
    uint64_t next = 0;     // the index after the last line returned (the end when none is)
    uint64_t dropped = 0;  // lines from `since` on that the ring no longer holds
};
// At most `limit` lines from index `since` on, or from the oldest kept line when `since` is older.
DebugSlice DebugLinesFrom(uint64_t since, size_t limit = kDebugLogLines);
std::vector<std::string> DebugLines(size_t since = 0);
// The index after the newest line.
size_t DebugLineCount();
std::string DebugPartialLine();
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

// ---------------------------------------------------------------------------------------------------
// Pool accounting: outstanding blocks and bytes per tag ("mirl").
struct PoolUsage {
    size_t count = 0;
    size_t bytes = 0;
};
std::map<std::string, PoolUsage> PoolByTag();
PoolUsage PoolOutstanding(const std::string& tag);
std::string TagName(ULONG tag);

// ---------------------------------------------------------------------------------------------------
// Verifier. Every breach is recorded with a readable text and printed to stderr as it happens.
// A fixture's teardown checks: EXPECT_THAT(platform::testing::Violations(), ::testing::IsEmpty());
// Violations holds the breaches of the platform's rules; a failed assertion is not among them (see
// UnexpectedAssertions) but is in ViolationRecords.
std::vector<std::string> Violations();

// Every violation since Reset, failed assertions included, with its kind: "irql", "spin_lock", "pool",
// "irp", "object", "wait", "thread", "packet", "engine", "user", "unload" or "assertion". `since` is an
// index into that sequence; *next (when given) receives the index to ask from next time. Records
// dropped by ClearViolations are not returned again.
struct ViolationRecord {
    std::string kind;
    std::string text;
};
std::vector<ViolationRecord> ViolationRecords(size_t since = 0, size_t* next = nullptr);

}  // namespace platform::testing
