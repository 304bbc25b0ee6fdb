// Services the parts of the stand-in share among themselves (kernel, I/O manager, engine, packets).
// Not for the driver, and not part of the public headers.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/ke.h"

namespace platform {

// Fault injection check, made at the start of every public function that can fail. True when an
// armed fault fails this call; then *status holds the status to return (allocations return null).
bool fault_hit(const char* name, NTSTATUS* status);

// What a verifier violation is about; its name is what testing::ViolationRecords reports.
enum class Breach { Irql, SpinLock, Pool, Irp, Object, Wait, Thread, Packet, Engine, User, Unload, Assertion };
const char* breach_name(Breach kind);

// Records a verifier violation (and prints it to stderr).
void violation(Breach kind, const std::string& text);
// The same, for the engine's own findings.
inline void violation(const std::string& text) { violation(Breach::Engine, text); }

// Runs the test's hook of an interleaving point, if one is set (cheap when none is).
// The check that none is set is inline: points sit on every spin lock operation of the packet path.
extern std::atomic<bool> g_interleaving_points_set;
void run_interleaving_point(const char* point, const void* object);
inline void interleaving_point(const char* point, const void* object) {
    if (g_interleaving_points_set.load(std::memory_order_acquire)) run_interleaving_point(point, object);
}

// Records a violation when the caller's IRQL is above `level`, naming the function.
// Returns false in that case (the call then proceeds anyway, as the platform would until it crashes).
bool require_irql_at_most(KIRQL level, const char* function);

// Work "for later" (re-authorization classifies, injection send completions). Under the virtual clock
// it runs during the next testing::Advance / WaitIdle, or when a non-platform waiter drives the clock,
// on that thread; under the real clock on a platform system worker thread soon after. It runs at
// DISPATCH_LEVEL, one item at a time, in the order queued.
void defer(std::function<void()> work);

// The same, run at PASSIVE_LEVEL (the I/O manager's deferred close).
void defer_passive(std::function<void()> work);

// Spin locks the calling thread holds right now.
int spin_locks_held();

// Whether the calling thread is a platform thread (PsCreateSystemThread or the system worker).
bool is_platform_thread();

// Current system time (100-ns units since 1601), from the selected clock.
LONGLONG system_time();

// Checks around a call into driver code (classify, flow-delete, notify, completion): the callee must
// return at the IRQL it was called at and holding no spin lock it did not hold before.
class DriverCallScope {
public:
    explicit DriverCallScope(const char* what);
    ~DriverCallScope();
    DriverCallScope(const DriverCallScope&) = delete;
    DriverCallScope& operator=(const DriverCallScope&) = delete;

private:
    const char* what_;
    KIRQL irql_;
    int locks_;
};

// Raises to DISPATCH_LEVEL for its lifetime when the caller is below it: flow-delete functions run
// there, the highest level the platform may call them at.
class DispatchLevelScope {
public:
    DispatchLevelScope();
    ~DispatchLevelScope();
    DispatchLevelScope(const DispatchLevelScope&) = delete;
    DispatchLevelScope& operator=(const DispatchLevelScope&) = delete;

private:
    KIRQL old_;
};

// Runs a reset of another part of the stand-in during testing::Reset (registration order).
void on_reset(std::function<void()> reset);

// What an unload check found left over. removed_by names the platform call whose success would have
// removed it: when an armed fault refused that call during the unload, the leftover is the fault's
// doing, not the driver's (count: how many such objects the text covers).
struct Leftover {
    std::string text;
    const char* removed_by = nullptr;
    size_t count = 1;
};

// A check run by testing::UnloadDriver after the unload routine; returns one entry per problem
// (live clones, references not dropped, ...), which become violations and report problems unless
// a refused call explains them.
void on_unload_check(std::function<std::vector<Leftover>()> check);

// UTF-16 to UTF-8 (surrogate pairs joined), for names and messages.
std::string narrow(const std::u16string& s);

// Writes raw text to the debugger log (as DbgPrint would, without formatting).
void debug_write(const std::string& text);

}  // namespace platform
