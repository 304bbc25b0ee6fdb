// The verifier's violation list, fault injection and the stand-in's reset.
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "kernel_state.h"
#include "platform/testing.h"

namespace platform {
namespace {

struct Fault {
    int after;
    int count;  // < 0: without end
    NTSTATUS status;
};

struct Verifier {
    std::mutex mu;
    std::vector<std::string> violations;
    std::map<std::string, Fault> faults;
    std::map<std::string, size_t> hits;
    std::vector<std::function<void()>> reset_hooks;
    std::vector<std::function<std::vector<std::string>()>> unload_checks;
};

Verifier& V() {
    static Verifier* v = new Verifier;
    return *v;
}

// Checked without the lock first: fault_hit sits on packet paths (clone, send).
std::atomic<bool> g_faults_armed{false};

}  // namespace

void violation(const std::string& text) {
    fprintf(stderr, "platform verifier: %s\n", text.c_str());
    std::lock_guard<std::mutex> lk(V().mu);
    V().violations.push_back(text);
}

namespace testing {

bool IsFaultPoint(const std::string& name) {
    // Every name a fallible call of the stand-in passes to fault_hit.
    static const char* const kPoints[] = {
        "ExAllocatePoolWithTag", "FwpmCalloutAdd0", "FwpmCalloutDeleteByKey0", "FwpmEngineClose0",
        "FwpmEngineOpen0", "FwpmFilterAdd0", "FwpmFilterDeleteById0", "FwpmSubLayerAdd0",
        "FwpmSubLayerDeleteByKey0", "FwpmTransactionAbort0", "FwpmTransactionBegin0", "FwpmTransactionCommit0",
        "FwpsAllocateCloneNetBufferList0", "FwpsCalloutRegister0", "FwpsCalloutUnregisterById0",
        "FwpsFlowAssociateContext0", "FwpsFlowRemoveContext0", "FwpsInjectTransportSendAsync0",
        "FwpsInjectionHandleCreate0", "FwpsInjectionHandleDestroy0", "IoCreateDevice", "IoCreateDeviceSecure",
        "IoCreateSymbolicLink", "ObReferenceObjectByHandle", "PsCreateSystemThread", "PsLookupProcessByProcessId",
    };
    static const std::string kTagged = "ExAllocatePoolWithTag:";
    if (name.size() > kTagged.size() && name.compare(0, kTagged.size(), kTagged) == 0) return true;
    for (const char* p : kPoints)
        if (name == p) return true;
    return false;
}

}  // namespace testing

bool faults_armed() { return g_faults_armed.load(std::memory_order_acquire); }

bool fault_hit(const char* name, NTSTATUS* status) {
    if (!g_faults_armed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lk(V().mu);
    auto it = V().faults.find(name);
    if (it == V().faults.end()) return false;
    Fault& f = it->second;
    if (f.after > 0) {
        --f.after;
        return false;
    }
    if (f.count == 0) return false;
    if (f.count > 0) --f.count;
    ++V().hits[name];
    *status = f.status;
    return true;
}

void on_reset(std::function<void()> reset) {
    std::lock_guard<std::mutex> lk(V().mu);
    V().reset_hooks.push_back(std::move(reset));
}

void on_unload_check(std::function<std::vector<std::string>()> check) {
    std::lock_guard<std::mutex> lk(V().mu);
    V().unload_checks.push_back(std::move(check));
}

void run_reset_hooks() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lk(V().mu);
        hooks = V().reset_hooks;
    }
    for (auto& h : hooks) h();
}

std::vector<std::string> run_unload_checks() {
    std::vector<std::function<std::vector<std::string>()>> checks;
    {
        std::lock_guard<std::mutex> lk(V().mu);
        checks = V().unload_checks;
    }
    std::vector<std::string> out;
    for (auto& c : checks)
        for (auto& text : c()) out.push_back(std::move(text));
    return out;
}

void reset_faults() { testing::ClearFaults(); }

void reset_verifier() {
    std::lock_guard<std::mutex> lk(V().mu);
    V().violations.clear();
}

namespace testing {

void ArmFault(const std::string& name, int after, int count, NTSTATUS status) {
    std::lock_guard<std::mutex> lk(V().mu);
    V().faults[name] = Fault{after < 0 ? 0 : after, count, status};
    g_faults_armed.store(true, std::memory_order_release);
}

void ClearFaults() {
    std::lock_guard<std::mutex> lk(V().mu);
    V().faults.clear();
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
}

void Reset() {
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
