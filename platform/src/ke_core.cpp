// IRQL, spin locks, dispatcher objects, waits, system threads, clocks and deferred work.
//
// One scheduler lock guards every dispatcher object's state, the waiter list and the clock. Platform
// threads are counted as running until they block in a wait; a waker counts the woken thread as
// running again before it releases the lock, so "every platform thread is blocked" is exact.
//
// A system thread started on the virtual clock is a fiber (a stackful coroutine), not an OS thread:
// a wake only makes it ready, and whoever waits for the platform to settle (Advance, WaitIdle, a
// caller outside the platform that waits) runs the ready fibers on its own thread until each blocks
// again. The clock moves only once nothing is ready, so a fiber sees the time it would have seen
// running at once, and a hand-off costs a context swap instead of two OS context switches.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kernel_state.h"
#include "platform/testing.h"

#if defined(__SANITIZE_ADDRESS__)
#define PLATFORM_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLATFORM_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define PLATFORM_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLATFORM_FIBER_TSAN 1
#endif
#endif
#ifdef PLATFORM_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef PLATFORM_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace platform {
namespace {

struct ThreadState {
    KIRQL irql;
    bool platform;
    int locks_held;
    PKTHREAD self;
    ULONG_PTR token;  // a fiber's spin lock owner token; 0 on an OS thread, which uses its state's address
};

// Constant-initialised so that access needs no TLS guard: KeGetCurrentIrql is on every packet path.
// A thread running a fiber holds the fiber's state here, and its own while it does not.
thread_local ThreadState t_thread = {PASSIVE_LEVEL, false, 0, nullptr, 0};

struct Fiber;
thread_local Fiber* t_fiber = nullptr;  // the fiber this thread runs right now

// A fiber may go on on another thread after it blocked, and a compiler may keep a thread-local
// address in a register across a call: code that spans a block reaches the state through here.
[[gnu::noinline]] ThreadState& current_state() {
    ThreadState* p = &t_thread;
    asm volatile("" : "+r"(p));
    return *p;
}

// The largest value, so a plain "earliest" comparison ranks a wait without a timeout after every
// real deadline.
constexpr LONGLONG kNoDeadline = std::numeric_limits<LONGLONG>::max();
// The Unix epoch in 100 ns units since 1601, the scale of every system time here.
constexpr LONGLONG kUnixEpochAs1601 = 116444736000000000LL;
// Measured in real time even while the virtual clock is on.
constexpr auto kSettleWatchdog = std::chrono::seconds(10);

// The condition one thread waits on for its own wake: the shared condition's many notifications
// would each cost it a pointless wake-up (two context switches per request on the real clock). Made
// on the thread's first wait and never freed (a thread that ends leaves it to the next one), so a
// waker may notify it after releasing the scheduler lock: a woken thread then does not run straight
// into the lock its waker still holds, which costs two more switches per wake on a busy CPU.
struct ThreadWake {
    std::condition_variable cv;
    bool in_use = false;  // the registry's mutex
};

struct WakeRegistry {
    std::mutex mu;
    std::vector<ThreadWake*> all;
};

// Allocated once and not destroyed, because the WakeOwner destructor of a detached thread may use
// it while the process is exiting.
WakeRegistry& wake_registry() {
    static WakeRegistry* r = new WakeRegistry;
    return *r;
}

// Its thread-local destructor hands the ThreadWake back for reuse when the thread ends. A late
// notification meant for the previous owner can then reach the next one, so waits on it must go by
// Waiter::woken and not by the notification itself.
struct WakeOwner {
    ThreadWake* wake = nullptr;
    ~WakeOwner() {
        if (!wake) return;
        std::lock_guard<std::mutex> lk(wake_registry().mu);
        wake->in_use = false;
    }
};
thread_local WakeOwner t_wake_owner;

ThreadWake* my_wake() {
    WakeOwner& o = t_wake_owner;
    if (!o.wake) {
        WakeRegistry& r = wake_registry();
        std::lock_guard<std::mutex> lk(r.mu);
        for (ThreadWake* w : r.all)
            if (!w->in_use) {
                o.wake = w;
                break;
            }
        if (!o.wake) {
            o.wake = new ThreadWake;
            r.all.push_back(o.wake);
        }
        o.wake->in_use = true;
    }
    return o.wake;
}

#if defined(__x86_64__)
// What a switch made from a call has to keep: the callee-saved registers, the SSE and x87 control
// words and the stack pointer. (swapcontext also saves the signal mask: a system call per switch.)
struct Context {
    void* sp = nullptr;
};

extern "C" void platform_switch_stack(void** save, void* load);
asm(R"(
    .text
    .globl platform_switch_stack
    .hidden platform_switch_stack
    .type platform_switch_stack, @function
    .p2align 4
platform_switch_stack:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size platform_switch_stack, .-platform_switch_stack
)");

// The first switch to the context "returns" into entry with the stack aligned as after a call;
// entry's own return address is null, where a backtrace ends.
void init_context(Context& c, char* stack, size_t size, void (*entry)()) {
    auto* top = (uint64_t*)(((uintptr_t)stack + size) & ~(uintptr_t)15);
    uint64_t* sp = top - 9;
    sp[0] = 0x037F'0000'1F80ULL;             // the default MXCSR, then the default x87 control word
    for (int i = 1; i <= 6; ++i) sp[i] = 0;  // r15 .. rbp
    sp[7] = (uint64_t)(uintptr_t)entry;
    sp[8] = 0;
    c.sp = sp;
}

inline void switch_context(Context& from, Context& to) { platform_switch_stack(&from.sp, to.sp); }
#else
struct Context {
    ucontext_t uc{};
};

void init_context(Context& c, char* stack, size_t size, void (*entry)()) {
    getcontext(&c.uc);
    c.uc.uc_stack.ss_sp = stack;
    c.uc.uc_stack.ss_size = size;
    c.uc.uc_link = nullptr;
    makecontext(&c.uc, entry, 0);
}

inline void switch_context(Context& from, Context& to) { swapcontext(&from.uc, &to.uc); }
#endif

// A system thread started on the virtual clock. Its runner is the thread that resumed it last; the
// scheduler lock guards on_cpu, requeue and done.
struct Fiber {
    Context ctx;
    Context* back = nullptr;  // the runner's context, to return to when it blocks
    char* mapping = nullptr;  // guard page, then the stack
    size_t mapped = 0;
    ThreadState state{};  // its thread state while it is switched out
    PKTHREAD thread = nullptr;
    bool on_cpu = false;   // running, or still switching out: nobody else may resume it yet
    bool requeue = false;  // woken while on_cpu: its runner makes it ready once it is off
    bool done = false;
#ifdef PLATFORM_FIBER_ASAN
    void* fake_stack = nullptr;
    const void* back_bottom = nullptr;
    size_t back_size = 0;
#endif
#ifdef PLATFORM_FIBER_TSAN
    void* tsan = nullptr;
    void* tsan_back = nullptr;
#endif
};

constexpr size_t kFiberStack = 8u << 20;  // reserved, not committed: a thread's usual stack
constexpr size_t kGuardPage = 4096;

struct Waiter {
    DISPATCHER_HEADER* object;  // null for a delay
    LONGLONG deadline;          // absolute system time, kNoDeadline for none
    bool platform;
    bool woken = false;
    NTSTATUS result = STATUS_SUCCESS;
    // Where a platform OS thread under the virtual clock, and every waiter under the real clock, waits.
    ThreadWake* wake = nullptr;
    Fiber* fiber = nullptr;  // a fiber's wait: the wake makes it ready instead
};

// Work to run later, with the IRQL that run_item sets around it.
struct DeferredItem {
    std::function<void()> work;
    KIRQL irql;
};

struct Sched {
    std::mutex mu;
    std::condition_variable cv;
    bool virtual_clock = true;
    std::atomic<LONGLONG> vnow{testing::kVirtualClockStart};
    LONGLONG interrupt_base = testing::kVirtualClockStart;
    int running = 0;  // platform threads not blocked in a wait
    int live = 0;     // platform threads not ended
    std::vector<Waiter*> waiters;
    std::vector<ThreadWake*> pending_wakes;  // to notify once the lock is released
    std::deque<DeferredItem> deferred;
    std::deque<Fiber*> ready;           // woken fibers nobody runs yet, in wake order
    int fibers = 0;                     // fibers not ended
    std::condition_variable worker_cv;  // the system worker's own: woken for deferred work only
    bool worker_started = false;
    // Covers an item already taken off the queue but still running, which an empty queue alone
    // would hide from settle_locked.
    bool worker_busy = false;
    uint64_t generation = 0;  // moves on every state change, for stall detection
    // Real time that a caller driving the virtual clock waits for some state change before its
    // wait is reported as endless.
    std::chrono::milliseconds grace{1000};
};

Sched& S() {
    static Sched* s = new Sched;  // never destroyed: detached platform threads may outlive main
    return *s;
}

// Nanoseconds divided by 100 give the 100 ns unit: one second after the Unix epoch yields
// 116444736010000000.
LONGLONG real_now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochAs1601 + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
}

// Takes no lock, so it can be called with or without the scheduler lock held.
LONGLONG now_unlocked() {
    Sched& s = S();
    return s.virtual_clock ? s.vnow.load(std::memory_order_acquire) : real_now();
}

bool is_signalled(const DISPATCHER_HEADER* h) { return h->SignalState > 0; }

// Only a synchronization event is reset by a satisfied wait; notification events and ended threads
// stay signalled for later waiters.
void consume_locked(DISPATCHER_HEADER* h) {
    if (h->Type == DISPATCHER_TYPE_SYNCHRONIZATION_EVENT) h->SignalState = 0;
}

// Whoever waits on the shared condition waits for every platform thread to be blocked (a settle, a
// caller driving the virtual clock) or for its own wake; while a platform thread still runs, its
// state changes would only wake them to find it running.
void changed_locked() {
    Sched& s = S();
    ++s.generation;
    if (s.running == 0) s.cv.notify_all();
}

// A settle waiting for a fiber that runs elsewhere learns here that it has one to run itself.
void make_ready_locked(Fiber* f) {
    if (f->on_cpu) {
        f->requeue = true;
        return;
    }
    S().ready.push_back(f);
    S().cv.notify_all();
}

void wake_locked(Waiter* w, NTSTATUS result) {
    w->woken = true;
    w->result = result;
    if (w->platform) ++S().running;
    if (w->fiber) {
        make_ready_locked(w->fiber);
        return;
    }
    S().pending_wakes.push_back(w->wake);
    if (!w->platform) S().cv.notify_all();  // a caller driving the virtual clock waits on the shared one
}

// Notifies the threads woken while the lock was held, with the lock released.
void release_and_wake(std::unique_lock<std::mutex>& lk) {
    // The list is taken while the lock is still held; after the unlock another thread may already
    // be filling the shared one.
    std::vector<ThreadWake*> woken;
    woken.swap(S().pending_wakes);
    lk.unlock();
    for (ThreadWake* w : woken) w->cv.notify_one();
}

// The same, taking the lock again: before any wait, so that nobody waits on a thread not yet told.
void deliver_wakes(std::unique_lock<std::mutex>& lk) {
    // With nothing pending the lock is not released at all. Otherwise it is dropped for a moment,
    // so state read before the call may be stale afterwards.
    if (S().pending_wakes.empty()) return;
    release_and_wake(lk);
    lk.lock();
}

// ---------------------------------------------------------------------------------------------------
// Fibers. A switch hands the thread's state over with the stack: the runner keeps its own on its
// stack, and the fiber's travels in Fiber::state while it is switched out.

// Runs f on this thread until it blocks or ends. Called with the scheduler lock released.
[[gnu::noinline]] void resume_fiber(Fiber* f) {
    Context here;
    f->back = &here;
    Fiber* outer = t_fiber;
    ThreadState own = t_thread;
    t_thread = f->state;
    t_fiber = f;
#ifdef PLATFORM_FIBER_TSAN
    f->tsan_back = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(f->tsan, 0);
#endif
#ifdef PLATFORM_FIBER_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f->mapping + kGuardPage, f->mapped - kGuardPage);
#endif
    switch_context(here, f->ctx);
#ifdef PLATFORM_FIBER_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    f->state = t_thread;
    t_thread = own;
    t_fiber = outer;
}

// On the fiber: back to its runner. A fiber that ended is never resumed again.
[[gnu::noinline]] void park_fiber(Fiber* f) {
#ifdef PLATFORM_FIBER_TSAN
    __tsan_switch_to_fiber(f->tsan_back, 0);
#endif
#ifdef PLATFORM_FIBER_ASAN
    __sanitizer_start_switch_fiber(f->done ? nullptr : &f->fake_stack, f->back_bottom, f->back_size);
#endif
    switch_context(f->ctx, *f->back);
#ifdef PLATFORM_FIBER_ASAN
    __sanitizer_finish_switch_fiber(f->fake_stack, &f->back_bottom, &f->back_size);
#endif
}

void destroy_fiber(Fiber* f) {
#ifdef PLATFORM_FIBER_TSAN
    __tsan_destroy_fiber(f->tsan);
#endif
#ifdef PLATFORM_FIBER_ASAN
    ASAN_UNPOISON_MEMORY_REGION(f->mapping, f->mapped);
#endif
    munmap(f->mapping, f->mapped);
    delete f;
}

// Runs one fiber taken off the ready list, then settles its state once it is off this thread.
void run_fiber_locked(std::unique_lock<std::mutex>& lk, Fiber* f) {
    f->on_cpu = true;
    lk.unlock();
    resume_fiber(f);
    lk.lock();
    f->on_cpu = false;
    if (f->done) {
        lk.unlock();
        destroy_fiber(f);
        lk.lock();
    } else if (f->requeue) {
        f->requeue = false;
        S().ready.push_back(f);
    }
    changed_locked();
}

// Runs ready fibers on this thread until none is left. Returns false when there was none.
bool run_ready_locked(std::unique_lock<std::mutex>& lk) {
    Sched& s = S();
    if (s.ready.empty()) return false;
    while (!s.ready.empty()) {
        Fiber* f = s.ready.front();
        s.ready.pop_front();
        run_fiber_locked(lk, f);
    }
    return true;
}

// Wakes waiters of a signalled object: all of them for notification objects, the first for a
// synchronization event (which the wake consumes).
void wake_object_locked(DISPATCHER_HEADER* h) {
    for (Waiter* w : S().waiters) {
        // Waiters are visited in arrival order. With two waiters on a synchronization event,
        // waking the first resets SignalState to 0 and the loop stops here for the second. With no
        // waiter the state stays 1, and the next wait_common takes it without blocking.
        if (!is_signalled(h)) break;
        if (w->woken || w->object != h) continue;
        wake_locked(w, STATUS_SUCCESS);
        consume_locked(h);
    }
    changed_locked();
}

LONGLONG earliest_deadline_locked() {
    // Woken waiters are skipped because they stay listed until their threads run; counting them
    // would return a deadline that has already been dealt with.
    LONGLONG best = kNoDeadline;
    for (Waiter* w : S().waiters)
        if (!w->woken && w->deadline < best) best = w->deadline;
    return best;
}

// Moves the virtual clock to t and wakes every waiter whose deadline has passed.
void fire_locked(LONGLONG t) {
    Sched& s = S();
    // The clock only moves forward here: a t in the past leaves vnow alone but still wakes
    // whatever is due.
    if (t > s.vnow.load()) s.vnow.store(t, std::memory_order_release);
    LONGLONG now = s.vnow.load();
    // A deadline equal to now counts as passed. Running out of time is a timeout for a wait on an
    // object but the normal, successful end of a delay.
    for (Waiter* w : s.waiters)
        if (!w->woken && w->deadline <= now) wake_locked(w, w->object ? STATUS_TIMEOUT : STATUS_SUCCESS);
    changed_locked();
}

void run_item(DeferredItem& item) {
    KIRQL old = set_irql_raw(item.irql);
    int locks = t_thread.locks_held;
    try {
        item.work();
    } catch (const NtException& e) {
        violation(platform::Breach::Thread, strprintf("deferred work raised status 0x%08X", (unsigned)e.status));
    }
    if (t_thread.locks_held != locks)
        violation(platform::Breach::SpinLock, "deferred work returned holding a spin lock");
    set_irql_raw(old);
}

// Runs one deferred item with the lock released. Returns false when there was none.
bool run_one_deferred_locked(std::unique_lock<std::mutex>& lk) {
    Sched& s = S();
    if (s.deferred.empty()) return false;
    // The item leaves the queue before the lock is released, so no other thread can run it too.
    // The lock must be released because the work may set events or queue more work, and both take
    // this non-recursive mutex.
    DeferredItem item = std::move(s.deferred.front());
    s.deferred.pop_front();
    lk.unlock();
    run_item(item);
    lk.lock();
    changed_locked();
    return true;
}

// Waits until every platform thread is blocked and no deferred work is left.
bool settle_locked(std::unique_lock<std::mutex>& lk, const char* who) {
    Sched& s = S();
    for (;;) {
        deliver_wakes(lk);
        if (run_ready_locked(lk)) continue;
        // Tested first: the timed wait reads the clock, and most rounds have nothing to wait for.
        if (s.running != 0 && !s.cv.wait_for(lk, kSettleWatchdog, [&] { return s.running == 0 || !s.ready.empty(); })) {
            violation(platform::Breach::Wait, strprintf("%s: a platform thread did not block within %lld s", who,
                                                        (long long)kSettleWatchdog.count()));
            return false;
        }
        if (!s.ready.empty()) continue;
        if (!s.virtual_clock) {
            if (!s.deferred.empty() || s.worker_busy) {
                s.cv.wait_for(lk, std::chrono::milliseconds(1));
                continue;
            }
            return true;
        }
        if (!run_one_deferred_locked(lk)) return true;
    }
}

// Runs deferred work for as long as the process lives. It is started without being added to
// running or live, so settle_locked has to look at worker_busy as well.
void system_worker() {
    t_thread.platform = true;
    Sched& s = S();
    std::unique_lock<std::mutex> lk(s.mu);
    for (;;) {
        // Under the virtual clock the worker sleeps even with items queued, leaving them to the
        // thread that settles or drives the clock.
        s.worker_cv.wait(lk, [&] { return !s.deferred.empty() && !s.virtual_clock; });
        s.worker_busy = true;
        run_one_deferred_locked(lk);
        s.worker_busy = false;
        changed_locked();
    }
}

// Under the virtual clock the item just waits in the queue until settle_locked or a waiting caller
// outside the platform runs it. Under the real clock the first item starts the single worker,
// which later items reuse.
void queue_deferred(std::function<void()> work, KIRQL irql) {
    Sched& s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    s.deferred.push_back({std::move(work), irql});
    if (!s.virtual_clock && !s.worker_started) {
        s.worker_started = true;
        std::thread(system_worker).detach();
    }
    if (!s.virtual_clock) s.worker_cv.notify_one();
    // Moves the generation on, so a caller about to report an endless wait in wait_common notices
    // the new item and runs it.
    changed_locked();
}

const char* object_kind(const DISPATCHER_HEADER* h) {
    return h->Type == DISPATCHER_TYPE_THREAD ? "thread object" : "event";
}

// The common wait: object may be null (a delay), deadline absolute or kNoDeadline.
NTSTATUS wait_common(DISPATCHER_HEADER* object, LONGLONG deadline) {
    Sched& s = S();
    std::unique_lock<std::mutex> lk(s.mu);
    if (object && is_signalled(object)) {
        consume_locked(object);
        return STATUS_SUCCESS;
    }
    LONGLONG now = s.virtual_clock ? s.vnow.load() : real_now();
    if (deadline != kNoDeadline && deadline <= now) return object ? STATUS_TIMEOUT : STATUS_SUCCESS;

    Waiter w{object, deadline, t_thread.platform};
    w.fiber = t_fiber;
    if (!w.fiber) w.wake = my_wake();
    s.waiters.push_back(&w);
    if (w.platform) --s.running;
    changed_locked();

    if (w.fiber) {
        deliver_wakes(lk);
        while (!w.woken) {
            lk.unlock();
            park_fiber(w.fiber);
            lk.lock();
        }
    } else if (!s.virtual_clock) {
        while (!w.woken) {
            deliver_wakes(lk);
            if (deadline == kNoDeadline) {
                w.wake->cv.wait(lk);
                continue;
            }
            auto left = std::chrono::nanoseconds((deadline - real_now()) * 100);
            if (left.count() <= 0) {
                // Its own time is up: nobody to notify.
                w.woken = true;
                w.result = object ? STATUS_TIMEOUT : STATUS_SUCCESS;
                if (w.platform) ++s.running;
                break;
            }
            w.wake->cv.wait_for(lk, left);
        }
    } else if (w.platform) {
        deliver_wakes(lk);
        w.wake->cv.wait(lk, [&] { return w.woken; });
    } else {
        // A caller outside the platform drives the clock itself whenever the platform is idle.
        while (!w.woken) {
            deliver_wakes(lk);
            if (run_ready_locked(lk)) continue;
            if (s.running != 0) {
                s.cv.wait(lk);
                continue;
            }
            if (run_one_deferred_locked(lk)) continue;
            LONGLONG next = earliest_deadline_locked();
            if (next != kNoDeadline) {
                fire_locked(next);
                continue;
            }
            uint64_t gen = s.generation;
            if (s.cv.wait_for(lk, s.grace, [&] { return w.woken || s.generation != gen; })) continue;
            violation(platform::Breach::Wait,
                      strprintf("a wait on %s %p can never end: every platform thread is blocked and no timer is left",
                                object ? object_kind(object) : "a delay", (void*)object));
            w.woken = true;
            w.result = STATUS_TIMEOUT;
        }
    }
    for (size_t i = 0; i < s.waiters.size(); ++i)
        if (s.waiters[i] == &w) {
            s.waiters.erase(s.waiters.begin() + (ptrdiff_t)i);
            break;
        }
    changed_locked();
    NTSTATUS result = w.result;
    release_and_wake(lk);
    return result;
}

// A real sleep to an absolute deadline: a timed wait that aims early by a margin, then a spin. How
// late a timed wait wakes grows with how long the CPU was idle (on a virtual machine a 10 ms sleep
// woke 100-190 us late, a 1 ms one under 100 us), so the margin follows this thread's own recent
// lateness (a decaying maximum) instead of a fixed 100 us that long sleeps overran.
void sleep_then_spin(LONGLONG deadline) {
    constexpr LONGLONG kMinMargin = 20 * 10;  // 100 ns units
    constexpr LONGLONG kMaxMargin = 2000 * 10;
    thread_local LONGLONG recent_lateness = 200 * 10;  // a thread's first sleeps have no history
    LONGLONG margin = std::clamp(recent_lateness + recent_lateness / 4 + 25 * 10, kMinMargin, kMaxMargin);
    LONGLONG target = deadline - margin;
    if (target > real_now()) {
        wait_common(nullptr, target);
        LONGLONG late = real_now() - target;
        recent_lateness = std::max(late, recent_lateness - recent_lateness / 16);
    }
    while (real_now() < deadline) {}
}

// Turns a timeout into an absolute deadline: null means none, a negative value is relative and
// anything else is already absolute. At time 1000, a value of -50 gives 1050.
LONGLONG deadline_from(const LARGE_INTEGER* t) {
    if (!t) return kNoDeadline;
    if (t->QuadPart < 0) {
        LONGLONG now = now_unlocked();
        // The minimum value has no positive counterpart, so it must be caught before the negation
        // below.
        if (t->QuadPart == std::numeric_limits<LONGLONG>::min()) return kNoDeadline;
        LONGLONG rel = -t->QuadPart;
        // Compares against the room left above now, because adding first could overflow; a sum
        // that does not fit becomes "no deadline".
        return rel > kNoDeadline - now ? kNoDeadline : now + rel;
    }
    return t->QuadPart;
}

// Thrown by PsTerminateSystemThread and caught in thread_main, so the thread's stack unwinds and
// its destructors run.
struct ThreadExit {};

}  // namespace
}  // namespace platform

// The thread object: a dispatcher header first, so waits treat it like any other object.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    PKSTART_ROUTINE routine;
    PVOID context;
    // STATUS_PENDING from creation until the thread returns or terminates itself.
    NTSTATUS exit_status;
};

namespace platform {

// Sets the IRQL without any check on direction; callers restore the returned value themselves.
KIRQL set_irql_raw(KIRQL irql) {
    KIRQL old = t_thread.irql;
    t_thread.irql = irql;
    return old;
}

int spin_locks_held() { return t_thread.locks_held; }
bool is_platform_thread() { return t_thread.platform; }
LONGLONG system_time() { return now_unlocked(); }

// Reports a breach and returns false but stops nothing: the callers in this file ignore the result
// and carry on.
bool require_irql_at_most(KIRQL level, const char* function) {
    KIRQL cur = t_thread.irql;
    if (cur <= level) return true;
    violation(platform::Breach::Irql, strprintf("%s called at IRQL %u (at most %u allowed)", function, cur, level));
    return false;
}

// Both kinds of work share one queue, so they start in the order queued whatever their IRQL.
void defer(std::function<void()> work) { queue_deferred(std::move(work), DISPATCH_LEVEL); }
void defer_passive(std::function<void()> work) { queue_deferred(std::move(work), PASSIVE_LEVEL); }

DriverCallScope::DriverCallScope(const char* what) : what_(what), irql_(t_thread.irql), locks_(t_thread.locks_held) {}

DriverCallScope::~DriverCallScope() {
    if (t_thread.irql != irql_)
        violation(platform::Breach::Irql,
                  strprintf("%s returned at IRQL %u, called at IRQL %u", what_, t_thread.irql, irql_));
    if (t_thread.locks_held != locks_)
        violation(platform::Breach::SpinLock,
                  strprintf("%s returned holding %d spin lock(s) more than it was called with", what_,
                            t_thread.locks_held - locks_));
}

// Only raises: a thread already at or above DISPATCH_LEVEL keeps its IRQL, and the destructor then
// leaves it alone too.
DispatchLevelScope::DispatchLevelScope() : old_(t_thread.irql) {
    if (old_ < DISPATCH_LEVEL) t_thread.irql = DISPATCH_LEVEL;
}

DispatchLevelScope::~DispatchLevelScope() {
    if (old_ < DISPATCH_LEVEL) t_thread.irql = old_;
}

void reset_sched() {
    Sched& s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.live > 0)
        violation(platform::Breach::Thread, strprintf("reset with %d platform thread(s) still running", s.live));
    s.deferred.clear();
    s.virtual_clock = true;
    s.vnow.store(testing::kVirtualClockStart);
    s.interrupt_base = testing::kVirtualClockStart;
    s.grace = std::chrono::milliseconds(1000);
    changed_locked();
}

}  // namespace platform

using platform::t_thread;

// ---------------------------------------------------------------------------------------------------
// IRQL. Every packet takes these several times, so the reports live out of line: the fast paths then
// need no frame of their own.
namespace {

template <class... Args>
[[gnu::cold, gnu::noinline]] void breach(platform::Breach kind, const char* format, Args... args) {
    platform::violation(kind, platform::strprintf(format, args...));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// IRQL.
KIRQL KeGetCurrentIrql() { return t_thread.irql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    KIRQL cur = t_thread.irql;
    if (NewIrql < cur) [[unlikely]]
        breach(platform::Breach::Irql, "KeRaiseIrql to %u from the higher IRQL %u", (unsigned)NewIrql, (unsigned)cur);
    *OldIrql = cur;
    t_thread.irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
    KIRQL cur = t_thread.irql;
    if (NewIrql > cur) [[unlikely]]
        breach(platform::Breach::Irql, "KeLowerIrql to %u from the lower IRQL %u", (unsigned)NewIrql, (unsigned)cur);
    t_thread.irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// ---------------------------------------------------------------------------------------------------
// Spin locks: the word holds the owner's thread token (the address of its thread state), 0 when free.
// The uncontended, correct use is inlined into each entry point; contention and every report are
// out of line.
namespace {

inline ULONG_PTR my_token() { return t_thread.token ? t_thread.token : (ULONG_PTR)&t_thread; }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

[[gnu::cold, gnu::noinline]] void wait_for_lock(std::atomic_ref<ULONG_PTR> word, ULONG_PTR me, PKSPIN_LOCK lock) {
    bool told = false;
    for (unsigned spins = 0;;) {
        ULONG_PTR expected = 0;
        if (word.compare_exchange_weak(expected, me, std::memory_order_acquire, std::memory_order_relaxed)) return;
        if (!told && expected != 0) {
            told = true;
            platform::interleaving_point("spin_lock.contended", lock);
        }
        while (word.load(std::memory_order_relaxed) != 0) {
            if (++spins < 64)
                cpu_relax();
            else
                std::this_thread::yield();
        }
    }
}

[[gnu::always_inline]] inline void acquire_raw(PKSPIN_LOCK lock, const char* fn) {
    std::atomic_ref<ULONG_PTR> word(*lock);
    ULONG_PTR me = my_token();
    if (word.load(std::memory_order_relaxed) == me) [[unlikely]] {
        breach(platform::Breach::SpinLock, "%s: spin lock %p acquired again by the thread that holds it", fn,
               (void*)lock);
        return;
    }
    if (t_thread.locks_held > 0) [[unlikely]]
        breach(platform::Breach::SpinLock, "%s: spin lock %p taken while the thread holds another spin lock", fn,
               (void*)lock);
    ULONG_PTR expected = 0;
    if (!word.compare_exchange_strong(expected, me, std::memory_order_acquire, std::memory_order_relaxed)) [[unlikely]]
        wait_for_lock(word, me, lock);
    ++t_thread.locks_held;
    platform::interleaving_point("spin_lock.acquired", lock);
}

[[gnu::always_inline]] inline void release_raw(PKSPIN_LOCK lock, const char* fn) {
    std::atomic_ref<ULONG_PTR> word(*lock);
    ULONG_PTR owner = word.load(std::memory_order_relaxed);
    if (owner != my_token()) [[unlikely]] {
        breach(platform::Breach::SpinLock,
               owner == 0 ? "%s: spin lock %p released while free"
                          : "%s: spin lock %p released by a thread that does not own it",
               fn, (void*)lock);
        return;
    }
    word.store(0, std::memory_order_release);
    --t_thread.locks_held;
}

[[gnu::always_inline]] inline void check_dpc(const char* fn) {
    KIRQL cur = t_thread.irql;
    if (cur != DISPATCH_LEVEL) [[unlikely]]
        breach(platform::Breach::Irql, "%s called at IRQL %u, not DISPATCH_LEVEL", fn, (unsigned)cur);
}

[[gnu::always_inline]] inline KIRQL raise_to_dpc(const char* fn) {
    KIRQL old = t_thread.irql;
    if (old > DISPATCH_LEVEL) [[unlikely]]
        platform::require_irql_at_most(DISPATCH_LEVEL, fn);
    t_thread.irql = DISPATCH_LEVEL;
    return old;
}

[[gnu::always_inline]] inline void queued_acquire(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle, KIRQL old,
                                                  const char* fn) {
    acquire_raw(lock, fn);
    handle->LockQueue.Next = nullptr;
    handle->LockQueue.Lock = lock;
    handle->OldIrql = old;
}

// False (and reported) when the handle holds no lock.
[[gnu::always_inline]] inline bool queued_release(PKLOCK_QUEUE_HANDLE handle, const char* fn) {
    check_dpc(fn);
    if (!handle->LockQueue.Lock) [[unlikely]] {
        breach(platform::Breach::SpinLock, "%s with a lock handle that holds no lock", fn);
        return false;
    }
    release_raw(handle->LockQueue.Lock, fn);
    handle->LockQueue.Lock = nullptr;
    return true;
}

}  // namespace

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    platform::interleaving_point("spin_lock.acquire", SpinLock);
    KIRQL old = raise_to_dpc("KeAcquireSpinLockRaiseToDpc");
    acquire_raw(SpinLock, "KeAcquireSpinLockRaiseToDpc");
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    check_dpc("KeReleaseSpinLock");
    release_raw(SpinLock, "KeReleaseSpinLock");
    if (NewIrql > DISPATCH_LEVEL)
        platform::violation(platform::Breach::Irql,
                            platform::strprintf("KeReleaseSpinLock to IRQL %u above DISPATCH_LEVEL", NewIrql));
    t_thread.irql = NewIrql;
    platform::interleaving_point("spin_lock.released", SpinLock);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    platform::interleaving_point("spin_lock.acquire", SpinLock);
    check_dpc("KeAcquireSpinLockAtDpcLevel");
    acquire_raw(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    check_dpc("KeReleaseSpinLockFromDpcLevel");
    release_raw(SpinLock, "KeReleaseSpinLockFromDpcLevel");
    platform::interleaving_point("spin_lock.released", SpinLock);
}

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    platform::interleaving_point("spin_lock.acquire", SpinLock);
    KIRQL old = raise_to_dpc("KeAcquireInStackQueuedSpinLock");
    queued_acquire(SpinLock, LockHandle, old, "KeAcquireInStackQueuedSpinLock");
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
    KIRQL old = LockHandle->OldIrql;
    // Copied before queued_release clears the handle, as the interleaving point still needs the
    // address. If the release is refused, the IRQL stays as it is.
    PKSPIN_LOCK lock = LockHandle->LockQueue.Lock;
    if (!queued_release(LockHandle, "KeReleaseInStackQueuedSpinLock")) return;
    t_thread.irql = old;
    platform::interleaving_point("spin_lock.released", lock);
}

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
    platform::interleaving_point("spin_lock.acquire", SpinLock);
    check_dpc("KeAcquireInStackQueuedSpinLockAtDpcLevel");
    // The caller is already at DISPATCH_LEVEL, so that is recorded as the old IRQL, and the
    // matching release leaves the IRQL alone.
    queued_acquire(SpinLock, LockHandle, DISPATCH_LEVEL, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle) {
    PKSPIN_LOCK lock = LockHandle->LockQueue.Lock;
    if (queued_release(LockHandle, "KeReleaseInStackQueuedSpinLockFromDpcLevel"))
        platform::interleaving_point("spin_lock.released", lock);
}

// ---------------------------------------------------------------------------------------------------
// Events and waits.
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    // Sets the state without waking anyone, so it suits an event that no thread is waiting on yet.
    std::lock_guard<std::mutex> lk(platform::S().mu);
    Event->Header.Type =
        Type == SynchronizationEvent ? DISPATCHER_TYPE_SYNCHRONIZATION_EVENT : DISPATCHER_TYPE_NOTIFICATION_EVENT;
    Event->Header.SignalState = State ? 1 : 0;
}

// Returns the state before the call. The state is a flag and not a count: setting a
// synchronization event twice with nobody waiting lets only one later wait through.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    (void)Increment;
    (void)Wait;
    platform::require_irql_at_most(DISPATCH_LEVEL, "KeSetEvent");
    std::unique_lock<std::mutex> lk(platform::S().mu);
    LONG prev = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    platform::wake_object_locked(&Event->Header);
    platform::release_and_wake(lk);
    return prev;
}

VOID KeClearEvent(PRKEVENT Event) {
    platform::require_irql_at_most(DISPATCH_LEVEL, "KeClearEvent");
    std::lock_guard<std::mutex> lk(platform::S().mu);
    Event->Header.SignalState = 0;
}

// Does the same as KeClearEvent but also returns the previous state.
LONG KeResetEvent(PRKEVENT Event) {
    platform::require_irql_at_most(DISPATCH_LEVEL, "KeResetEvent");
    std::lock_guard<std::mutex> lk(platform::S().mu);
    LONG prev = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return prev;
}

LONG KeReadStateEvent(PRKEVENT Event) {
    platform::require_irql_at_most(DISPATCH_LEVEL, "KeReadStateEvent");
    std::lock_guard<std::mutex> lk(platform::S().mu);
    return Event->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    // A zero timeout cannot block, so it is allowed up to DISPATCH_LEVEL, while a wait that may
    // block is limited to APC_LEVEL.
    bool poll = Timeout && Timeout->QuadPart == 0;
    platform::require_irql_at_most(poll ? DISPATCH_LEVEL : APC_LEVEL, "KeWaitForSingleObject");
    if (!Object) {
        platform::violation(platform::Breach::Wait, "KeWaitForSingleObject on a null object");
        return STATUS_INVALID_PARAMETER;
    }
    // The cast is why every waitable object has to begin with its DISPATCHER_HEADER.
    return platform::wait_common((DISPATCHER_HEADER*)Object, platform::deadline_from(Timeout));
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    (void)WaitMode;
    (void)Alertable;
    platform::require_irql_at_most(APC_LEVEL, "KeDelayExecutionThread");
    if (!Interval) {
        platform::violation(platform::Breach::Wait, "KeDelayExecutionThread without an interval");
        return STATUS_INVALID_PARAMETER;
    }
    if (!platform::S().virtual_clock) {
        // A real sleep paces the driver's worker, so its lateness is the pacing error. The default
        // timer slack (50 us) goes to the minimum, per thread so only sleepers pay for it; and the
        // end of the sleep is spun, which took the median lateness from about 30 us to under 1 us.
        thread_local bool precise = false;
        if (!precise) precise = prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
        LONGLONG deadline = platform::deadline_from(Interval);
        if (deadline == platform::kNoDeadline) return platform::wait_common(nullptr, deadline);
        platform::sleep_then_spin(deadline);
        return STATUS_SUCCESS;
    }
    return platform::wait_common(nullptr, platform::deadline_from(Interval));
}

// ---------------------------------------------------------------------------------------------------
// System time.
const KUSER_SHARED_DATA* KiSharedUserData() {
    // One copy per thread, refreshed by each call on that thread, so a kept pointer shows old
    // times until the next call.
    thread_local KUSER_SHARED_DATA view = {};
    LONGLONG now = platform::now_unlocked();
    view.SystemTime.High2Time = (LONG)(now >> 32);
    view.SystemTime.LowPart = (ULONG)now;
    // Both high parts are always equal here, so a reader that compares them to detect a
    // half-finished update succeeds at once.
    view.SystemTime.High1Time = (LONG)(now >> 32);
    LONGLONG it = (LONGLONG)KeQueryInterruptTime();
    view.InterruptTime.High2Time = (LONG)(it >> 32);
    view.InterruptTime.LowPart = (ULONG)it;
    view.InterruptTime.High1Time = (LONG)(it >> 32);
    return &view;
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = platform::now_unlocked(); }

// Under the real clock this comes from the steady clock, so changes to the wall clock do not move
// it.
ULONGLONG KeQueryInterruptTime() {
    platform::Sched& s = platform::S();
    if (s.virtual_clock) return (ULONGLONG)(s.vnow.load() - s.interrupt_base);
    auto d = std::chrono::steady_clock::now().time_since_epoch();
    return (ULONGLONG)(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100);
}

// ---------------------------------------------------------------------------------------------------
// System threads.
namespace {

void destroy_thread(void* obj) { delete (PKTHREAD)obj; }

// The thread's routine and the checks of how it ended, then the thread object signalled. The
// thread's state is reached through current_state(): a fiber may end on another thread.
void run_thread(PKTHREAD self, platform::Fiber* fiber) {
    try {
        self->routine(self->context);
        self->exit_status = STATUS_SUCCESS;
    } catch (const platform::ThreadExit&) {
    } catch (const NtException& e) {
        platform::violation(
            platform::Breach::Thread,
            platform::strprintf("system thread ended by an unhandled exception, status 0x%08X", (unsigned)e.status));
    }
    platform::ThreadState& me = platform::current_state();
    if (me.irql != PASSIVE_LEVEL)
        platform::violation(platform::Breach::Irql, platform::strprintf("system thread ended at IRQL %u", me.irql));
    if (me.locks_held != 0) platform::violation(platform::Breach::SpinLock, "system thread ended holding a spin lock");
    {
        platform::Sched& s = platform::S();
        std::unique_lock<std::mutex> lk(s.mu);
        self->Header.SignalState = 1;
        platform::wake_object_locked(&self->Header);
        --s.running;
        --s.live;
        if (fiber) {
            --s.fibers;
            fiber->done = true;
        }
        platform::changed_locked();
        platform::release_and_wake(lk);
    }
    platform::object_deref(self, false);
}

void thread_main(PKTHREAD self) {
    t_thread.platform = true;
    t_thread.self = self;
    t_thread.irql = PASSIVE_LEVEL;
    run_thread(self, nullptr);
}

void fiber_main() {
    platform::Fiber* f = platform::t_fiber;
#ifdef PLATFORM_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &f->back_bottom, &f->back_size);
#endif
    run_thread(f->thread, f);
    platform::park_fiber(f);  // its runner frees the stack
    std::terminate();
}

// A fiber for the thread object, ready to run from its routine's start; null when out of memory.
platform::Fiber* make_fiber(PKTHREAD t) {
    void* m = mmap(nullptr, platform::kFiberStack + platform::kGuardPage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    auto* f = new platform::Fiber;
    f->mapping = (char*)m;
    f->mapped = platform::kFiberStack + platform::kGuardPage;
    mprotect(f->mapping, platform::kGuardPage, PROT_NONE);  // an overflow faults instead of writing on
    f->thread = t;
    f->state = platform::ThreadState{PASSIVE_LEVEL, true, 0, t, (ULONG_PTR)f};
    platform::init_context(f->ctx, f->mapping + platform::kGuardPage, platform::kFiberStack, fiber_main);
#ifdef PLATFORM_FIBER_TSAN
    f->tsan = __tsan_create_fiber(0);
#endif
    return f;
}

}  // namespace

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    (void)DesiredAccess;
    (void)ObjectAttributes;
    (void)ProcessHandle;
    platform::require_irql_at_most(PASSIVE_LEVEL, "PsCreateSystemThread");
    NTSTATUS status;
    if (platform::fault_hit("PsCreateSystemThread", &status)) return status;
    if (!ThreadHandle || !StartRoutine) return STATUS_INVALID_PARAMETER;
    PKTHREAD t = new _KTHREAD{};
    t->Header.Type = DISPATCHER_TYPE_THREAD;
    t->routine = StartRoutine;
    t->context = StartContext;
    t->exit_status = STATUS_PENDING;
    platform::object_register(t, platform::ObjKind::Thread, 1, destroy_thread);  // the running thread's own
    HANDLE h = platform::handle_create(t);
    platform::Sched& s = platform::S();
    bool as_fiber;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        as_fiber = s.virtual_clock;
    }
    platform::Fiber* fiber = as_fiber ? make_fiber(t) : nullptr;
    bool started = fiber != nullptr;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        ++s.running;
        ++s.live;
        if (fiber) {
            ++s.fibers;
            s.ready.push_back(fiber);  // it starts at the next settle, at the time it was made
            s.cv.notify_all();
        }
        platform::changed_locked();
    }
    if (!as_fiber) {
        try {
            std::thread(thread_main, t).detach();
            started = true;
        } catch (const std::system_error&) {}
    }
    if (!started) {
        {
            std::lock_guard<std::mutex> lk(s.mu);
            --s.running;
            --s.live;
            platform::changed_locked();
        }
        platform::handle_close(h);
        platform::object_deref(t, false);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (ClientId) {
        ClientId->UniqueProcess = (HANDLE)(ULONG_PTR)4;
        ClientId->UniqueThread = (HANDLE)t;
    }
    *ThreadHandle = h;
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    platform::require_irql_at_most(PASSIVE_LEVEL, "PsTerminateSystemThread");
    // self is also null on the system worker, so deferred work cannot use this call either. It has
    // no thread to end and nothing to return to, so the process is terminated.
    if (!t_thread.platform || !t_thread.self) {
        platform::violation(platform::Breach::Thread, "PsTerminateSystemThread called outside a system thread");
        std::terminate();
    }
    // Stored before the throw because the ThreadExit handler in thread_main writes no status. A
    // catch-all in the thread's routine that does not rethrow would swallow the exit.
    t_thread.self->exit_status = ExitStatus;
    throw platform::ThreadExit{};
}

// Null on any thread not started by PsCreateSystemThread.
PKTHREAD KeGetCurrentThread() { return t_thread.self; }

// ---------------------------------------------------------------------------------------------------
// Test control of the clock.
namespace platform::testing {

// Unlike fire_locked this may also set the clock back, and interrupt time restarts at 0. Deadlines
// of existing waiters are absolute and are not shifted.
void UseVirtualClock(LONGLONG start) {
    Sched& s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    s.virtual_clock = true;
    s.vnow.store(start);
    s.interrupt_base = start;
    changed_locked();
}

void UseRealClock() {
    Sched& s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    // Nothing would run them: their waits end only when someone settles the virtual clock.
    if (s.fibers > 0)
        violation(
            platform::Breach::Thread,
            strprintf("the real clock chosen with %d system thread(s) of the virtual clock still running", s.fibers));
    s.virtual_clock = false;
    if (!s.deferred.empty() && !s.worker_started) {
        s.worker_started = true;
        std::thread(system_worker).detach();
    }
    s.worker_cv.notify_one();
    changed_locked();
}

bool IsVirtualClock() {
    Sched& s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.virtual_clock;
}

LONGLONG Now() { return now_unlocked(); }

// Moves time in steps, stopping at each deadline on the way. From 1000, Advance(500) with a thread
// that repeatedly delays by 200 stops at 1200 and 1400, then ends at 1500, since the next deadline
// is 1600. A negative duration counts as 0 and still runs whatever is due now.
void Advance(LONGLONG duration100ns) {
    if (t_thread.platform) violation(platform::Breach::Wait, "Advance called on a platform thread");
    if (duration100ns < 0) duration100ns = 0;
    Sched& s = S();
    std::unique_lock<std::mutex> lk(s.mu);
    if (!s.virtual_clock) {
        violation(platform::Breach::Wait, "Advance needs the virtual clock");
        return;
    }
    LONGLONG target = s.vnow.load() + duration100ns;
    for (;;) {
        // Settling before each look at the deadlines lets threads woken by the last step set their
        // next timers. If a thread does not block in time, the clock stays at the last step
        // reached.
        if (!settle_locked(lk, "Advance")) return;
        LONGLONG next = earliest_deadline_locked();
        if (next == kNoDeadline || next > target) break;
        fire_locked(next);
    }
    // No deadline is left up to the target, so the remaining stretch is covered in one move.
    s.vnow.store(target, std::memory_order_release);
    changed_locked();
    release_and_wake(lk);
}

// Lets current work finish without moving the virtual clock, so threads in a delay stay blocked
// and count as idle.
void WaitIdle() {
    if (t_thread.platform) violation(platform::Breach::Wait, "WaitIdle called on a platform thread");
    Sched& s = S();
    std::unique_lock<std::mutex> lk(s.mu);
    settle_locked(lk, "WaitIdle");
}

// An absolute system time, or nothing when no waiter has a deadline.
std::optional<LONGLONG> NextTimer() {
    Sched& s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    LONGLONG next = earliest_deadline_locked();
    if (next == kNoDeadline) return std::nullopt;
    return next;
}

// Applies from the next time wait_common finds itself stalled; reset_sched puts the default back.
void SetStallGrace(std::chrono::milliseconds grace) {
    Sched& s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    s.grace = grace;
}

// Counts threads from PsCreateSystemThread that have not ended, whether running or blocked, but
// not the system worker.
size_t LivePlatformThreads() {
    Sched& s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    return (size_t)s.live;
}

}  // namespace platform::testing
