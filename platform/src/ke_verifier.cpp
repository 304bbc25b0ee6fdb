// The verifier's violation list, fault injection and the stand-in's reset.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "kernel_state.h"
#include "platform/testing.h"

namespace platform {
namespace {

// Lets `after` calls pass, then fails `count` of them. With after 1 and count 2, the first call
// passes, the second and third fail, and the fourth passes.
struct Fault {
    int after;
    int count;  // < 0: without end
    NTSTATUS status;
};

// Nothing called under mu may report a violation or run a supplied callback that does, since
// violation takes the same lock.
struct Verifier {
    std::mutex mu;
    std::vector<testing::ViolationRecord> records;  // violations since the last clear, assertions included
    // Gives records stable positions across clears: records[i] has position cleared + i.
    size_t cleared = 0;                             // how many came before records[0]
    // The same texts without the assertions.
    std::vector<std::string> violations;
    std::map<std::string, Fault> faults;
    std::map<std::string, size_t> hits;
    std::vector<std::function<void()>> reset_hooks;
    std::vector<std::function<std::vector<Leftover>()>> unload_checks;
};

Verifier& V() {
    static Verifier* v = new Verifier;
    return *v;
}

// Checked without the lock first: fault_hit sits on packet paths (clone, send).
std::atomic<bool> g_faults_armed{false};

// Hooks are shared pointers so that one being run outlives its removal or replacement by another
// thread.
struct Points {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<testing::PointHook>> hooks;
};

Points& PT() {
    static Points* p = new Points;
    return *p;
}

// Per thread: a hook that reaches a point itself does not start another hook, while other threads
// still run theirs.
thread_local bool t_in_hook = false;

}  // namespace

const char* breach_name(Breach kind) {
    switch (kind) {
        case Breach::Irql:
            return "irql";
        case Breach::SpinLock:
            return "spin_lock";
        case Breach::Pool:
            return "pool";
        case Breach::Irp:
            return "irp";
        case Breach::Object:
            return "object";
        case Breach::Wait:
            return "wait";
        case Breach::Thread:
            return "thread";
        case Breach::Packet:
            return "packet";
        case Breach::Engine:
            return "engine";
        case Breach::User:
            return "user";
        case Breach::Unload:
            return "unload";
        case Breach::Assertion:
            return "assertion";
    }
    // Reached only for a value outside the enum. The switch has no default, so the compiler can
    // warn about a kind that has no name yet.
    return "?";
}

void violation(Breach kind, const std::string& text) {
    // A failed assertion is in the debugger log already.
    if (kind != Breach::Assertion) fprintf(stderr, "platform verifier: %s\n", text.c_str());
    std::lock_guard<std::mutex> lk(V().mu);
    // Both lists are filled under one lock, so a concurrent clear cannot empty one and miss the
    // other.
    V().records.push_back({breach_name(kind), text});
    if (kind != Breach::Assertion) V().violations.push_back(text);
}

namespace testing {

bool IsFaultPoint(const std::string& name) {
    // Every name a fallible call of the stand-in passes to fault_hit.
    static const char* const kPoints[] = {
        "ExAllocatePoolWithTag",
        "FwpmCalloutAdd0",
        "FwpmCalloutDeleteByKey0",
        "FwpmEngineClose0",
        "FwpmEngineOpen0",
        "FwpmFilterAdd0",
        "FwpmFilterDeleteById0",
        "FwpmSubLayerAdd0",
        "FwpmSubLayerDeleteByKey0",
        "FwpmTransactionAbort0",
        "FwpmTransactionBegin0",
        "FwpmTransactionCommit0",
        "FwpsAllocateCloneNetBufferList0",
        "FwpsCalloutRegister0",
        "FwpsCalloutUnregisterById0",
        "FwpsFlowAssociateContext0",
        "FwpsFlowRemoveContext0",
        "FwpsInjectTransportSendAsync0",
        "FwpsInjectionHandleCreate0",
        "FwpsInjectionHandleDestroy0",
        "IoCreateDevice",
        "IoCreateDeviceSecure",
        "IoCreateSymbolicLink",
        "ObReferenceObjectByHandle",
        "PsCreateSystemThread",
        "PsLookupProcessByProcessId",
    };
    static const std::string kTagged = "ExAllocatePoolWithTag:";
    // The size test refuses the bare prefix: a tag must follow, though its text is not checked.
    if (name.size() > kTagged.size() && name.compare(0, kTagged.size(), kTagged) == 0) return true;
    for (const char* p : kPoints)
        if (name == p) return true;
    return false;
}

}  // namespace testing

// True while at least one hook is set. It is written under PT().mu, so it cannot disagree with the
// map once a change is complete.
std::atomic<bool> g_interleaving_points_set{false};

void run_interleaving_point(const char* point, const void* object) {
    if (t_in_hook) return;
    std::shared_ptr<testing::PointHook> hook;
    {
        std::lock_guard<std::mutex> lk(PT().mu);
        auto it = PT().hooks.find(point);
        if (it == PT().hooks.end()) return;
        // Keeps the hook alive after the lock is released. It runs unlocked, so it may set or
        // clear hooks, and other threads can pass points while it waits.
        hook = it->second;
    }
    t_in_hook = true;
    try {
        (*hook)(object);
    } catch (...) {
        // Without this, a hook that throws would leave the flag set and this thread would skip
        // every later hook.
        t_in_hook = false;
        throw;
    }
    t_in_hook = false;
}

bool faults_armed() { return g_faults_armed.load(std::memory_order_acquire); }

bool fault_hit(const char* name, NTSTATUS* status) {
    // While nothing is armed, a call costs one atomic load and no lock. *status is written only
    // when the result is true.
    if (!g_faults_armed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lk(V().mu);
    auto it = V().faults.find(name);
    if (it == V().faults.end()) return false;
    Fault& f = it->second;
    if (f.after > 0) {
        --f.after;
        return false;
    }
    // A used-up fault stays in the map with count 0 and lets calls pass. A negative count is never
    // decremented, so it fails without end.
    if (f.count == 0) return false;
    if (f.count > 0) --f.count;
    ++V().hits[name];
    // Never a plain success: a caller that sees one would use an object that was never made.
    *status = testing::FaultStatusAllowed(name, f.status) ? f.status : STATUS_UNSUCCESSFUL;
    return true;
}

// Hooks stay registered across Reset, so each needs registering only once.
void on_reset(std::function<void()> reset) {
    std::lock_guard<std::mutex> lk(V().mu);
    V().reset_hooks.push_back(std::move(reset));
}

void on_unload_check(std::function<std::vector<Leftover>()> check) {
    std::lock_guard<std::mutex> lk(V().mu);
    V().unload_checks.push_back(std::move(check));
}

void run_reset_hooks() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lk(V().mu);
        // Copied so that the hooks run without the lock and can report violations or register more
        // hooks; those added meanwhile first run at the next reset.
        hooks = V().reset_hooks;
    }
    for (auto& h : hooks) h();
}

std::vector<Leftover> run_unload_checks() {
    std::vector<std::function<std::vector<Leftover>()>> checks;
    {
        std::lock_guard<std::mutex> lk(V().mu);
        checks = V().unload_checks;
    }
    std::vector<Leftover> out;
    // The checks run unlocked, like the reset hooks, and their findings are joined in order of
    // registration.
    for (auto& c : checks)
        for (auto& l : c()) out.push_back(std::move(l));
    return out;
}

void reset_faults() { testing::ClearFaults(); }

void reset_verifier() {
    std::lock_guard<std::mutex> lk(V().mu);
    V().violations.clear();
    V().records.clear();
    // Positions start again from 0 here, unlike in ClearViolations, so a position saved before a
    // reset must not be used after it.
    V().cleared = 0;
}

std::map<std::string, size_t> fault_hits_snapshot() {
    std::lock_guard<std::mutex> lk(V().mu);
    return V().hits;
}

namespace testing {

bool FaultStatusAllowed(const std::string& name, NTSTATUS status) {
    // NT_SUCCESS also holds for informational codes such as STATUS_OBJECT_NAME_EXISTS, so that one
    // needs the exception below. Any other success code is refused.
    if (!NT_SUCCESS(status)) return true;
    return status == STATUS_OBJECT_NAME_EXISTS && name == "FwpsFlowAssociateContext0";
}

// Returns false and arms nothing when the status is not allowed for the name. Arming a name again
// replaces its fault but keeps its hit count.
bool ArmFault(const std::string& name, int after, int count, NTSTATUS status) {
    if (!FaultStatusAllowed(name, status)) return false;
    std::lock_guard<std::mutex> lk(V().mu);
    V().faults[name] = Fault{after < 0 ? 0 : after, count, status};
    // Set after the entry is in the map, so a thread that sees the flag also finds the fault.
    g_faults_armed.store(true, std::memory_order_release);
    return true;
}

void ClearFaults() {
    std::lock_guard<std::mutex> lk(V().mu);
    V().faults.clear();
    // The hit counts go as well, so FaultHits has to be read before this.
    V().hits.clear();
    g_faults_armed.store(false, std::memory_order_release);
}

size_t FaultHits(const std::string& name) {
    std::lock_guard<std::mutex> lk(V().mu);
    auto it = V().hits.find(name);
    return it == V().hits.end() ? 0 : it->second;
}

std::vector<std::string> Violations() {
    std::lock_guard<std::mutex> lk(V().mu);
    return V().violations;
}

void ClearViolations() {
    std::lock_guard<std::mutex> lk(V().mu);
    V().violations.clear();
    // Must come before records is emptied, as it adds the number being dropped.
    V().cleared += V().records.size();
    V().records.clear();
}

// To poll, pass the last *next as since. With 5 records cleared and 3 kept, *next is 8; since 6
// returns the last two, since 2 returns all three, and since 8 returns none.
std::vector<ViolationRecord> ViolationRecords(size_t since, size_t* next) {
    std::lock_guard<std::mutex> lk(V().mu);
    auto& kept = V().records;
    size_t base = V().cleared;
    if (next) *next = base + kept.size();
    // Raising since to base first keeps the unsigned subtraction from wrapping when the caller's
    // position was already cleared.
    size_t from = std::max(since, base) - base;
    if (from >= kept.size()) return {};
    return std::vector<ViolationRecord>(kept.begin() + (ptrdiff_t)from, kept.end());
}

void SetPointHook(const std::string& point, PointHook hook) {
    std::lock_guard<std::mutex> lk(PT().mu);
    PT().hooks[point] = std::make_shared<PointHook>(std::move(hook));
    g_interleaving_points_set.store(true, std::memory_order_release);
}

void ClearPointHook(const std::string& point) {
    std::lock_guard<std::mutex> lk(PT().mu);
    PT().hooks.erase(point);
    // Worked out from the map, as hooks for other points may remain.
    g_interleaving_points_set.store(!PT().hooks.empty(), std::memory_order_release);
}

void ClearPointHooks() {
    std::lock_guard<std::mutex> lk(PT().mu);
    PT().hooks.clear();
    g_interleaving_points_set.store(false, std::memory_order_release);
}

void Reset() {
    // Hooks go first so that the resets below do not run them. reset_verifier comes last, so a
    // violation reported by an earlier step is wiped too.
    ClearPointHooks();
    reset_io();
    run_reset_hooks();
    reset_sched();
    reset_objects();
    reset_pool();
    reset_user();
    reset_faults();
    reset_debug();
    reset_verifier();
}

}  // namespace testing
}  // namespace platform
