// The emulated user address space, caller-buffer probing and counted strings.
//
// One reserved range of real memory; each block gets whole pages followed by an inaccessible guard
// page, and freed pages become inaccessible again, so a driver touching a dead buffer faults (small
// blocks excepted while they wait for reuse).
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "kernel_state.h"
#include "platform/user.h"

namespace platform {
namespace {

// One GiB of address space. It is reserved without access, so memory is used up only by the pages
// that blocks make accessible and touch.
constexpr size_t kRangeBytes = size_t(1) << 30;

// Freed blocks of up to this size wait, still mapped, for the next Alloc of the same size, so a
// buffered request costs no system call. They leave the live map at once: probes and the accessors
// refuse them as before; only a raw touch of a dead block does not fault while it waits.
constexpr size_t kReuseMaxBytes = size_t(64) << 10;
// The ninth freed block of one size is made inaccessible at once and returns to the free runs.
constexpr size_t kReusePerSize = 8;

// Splits the range into free runs, live blocks and blocks waiting for reuse. Starts are
// page-aligned, and reserved sizes include the guard page. Methods ending in _locked expect the
// caller to hold `mu`, which is not recursive.
struct UserSpace {
    std::mutex mu;
    uintptr_t base = 0;
    size_t page = 4096;
    std::map<uintptr_t, size_t> free_runs;                // start -> bytes
    std::map<uintptr_t, std::pair<size_t, size_t>> live;  // start -> (requested bytes, reserved bytes)
    std::map<size_t, std::vector<uintptr_t>> reusable;    // reserved bytes -> freed blocks still mapped

    // Reserves the range on the first Alloc. If mmap fails, `base` stays 0 and the next Alloc
    // tries again.
    bool init_locked() {
        if (base) return true;
        page = (size_t)sysconf(_SC_PAGESIZE);
        void* p = mmap(nullptr, kRangeBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return false;
        base = (uintptr_t)p;
        free_runs[base] = kRangeBytes;
        return true;
    }

    const std::pair<const uintptr_t, std::pair<size_t, size_t>>* find_locked(uintptr_t a) const {
        // Finds the first block that starts beyond `a` and steps back to the one that could
        // contain it. The end is that of the requested bytes: in a 10-byte block at S, S+9 is
        // found and S+10 is not, although its page is mapped.
        auto it = live.upper_bound(a);
        if (it == live.begin()) return nullptr;
        --it;
        if (a >= it->first + it->second.first) return nullptr;
        return &*it;
    }

    bool range_ok_locked(const void* p, size_t size) const {
        uintptr_t a = (uintptr_t)p;
        // Refuses a range that wraps past the top of the address space, whose small end would pass
        // the comparison below.
        if (a + size < a) return false;
        auto* blk = find_locked(a);
        // The range must lie within a single block.
        return blk && a + size <= blk->first + blk->second.first;
    }
};

UserSpace& U() {
    static UserSpace* u = new UserSpace;
    return *u;
}

[[noreturn]] void raise(NTSTATUS s) { throw NtException{s}; }

void probe(const volatile void* address, SIZE_T length, ULONG alignment, const char* fn) {
    require_irql_at_most(PASSIVE_LEVEL, fn);
    // A zero length passes whatever the address and alignment are.
    if (length == 0) return;
    if (alignment != 1 && alignment != 2 && alignment != 4 && alignment != 8 && alignment != 16)
        violation(platform::Breach::User, strprintf("%s with alignment %u", fn, (unsigned)alignment));
    // A zero alignment is skipped here, as it would divide by zero. Alignment is tested before the
    // range, so an address that fails both raises the misalignment status: one ending in 0x1002
    // leaves 2 when divided by 4.
    if (alignment && ((uintptr_t)address % alignment) != 0) raise(STATUS_DATATYPE_MISALIGNMENT);
    if (!user_range_ok((const void*)address, length)) raise(STATUS_ACCESS_VIOLATION);
}

}  // namespace

bool user_range_ok(const void* p, size_t size) {
    std::lock_guard<std::mutex> lk(U().mu);
    // An empty range is checked as one byte, so its address must still lie in a live block.
    return U().range_ok_locked(p, size ? size : 1);
}

void reset_user() {
    UserSpace& u = U();
    std::lock_guard<std::mutex> lk(u.mu);
    if (!u.base) return;
    // The reservation is kept and emptied: pointers from before the reset fault when touched, and
    // MADV_DONTNEED gives the pages back to the system.
    mprotect((void*)u.base, kRangeBytes, PROT_NONE);
    madvise((void*)u.base, kRangeBytes, MADV_DONTNEED);
    u.live.clear();
    u.reusable.clear();
    u.free_runs.clear();
    u.free_runs[u.base] = kRangeBytes;
}

}  // namespace platform

namespace platform::user {

void* Alloc(size_t size) {
    UserSpace& u = U();
    std::lock_guard<std::mutex> lk(u.mu);
    if (!u.init_locked()) return nullptr;
    size_t want = size ? size : 1;
    // Rounds up to whole pages and adds the guard. With 4096-byte pages, 1 and 4096 bytes both
    // reserve 8192, and 4097 bytes reserve 12288.
    size_t reserved = (want + u.page - 1) / u.page * u.page + u.page;  // + guard page
    // Blocks are matched by reserved size, so with 4096-byte pages a freed block of 5000 bytes can
    // serve a request for 8000: both reserve 12288.
    auto reuse = u.reusable.find(reserved);
    if (reuse != u.reusable.end() && !reuse->second.empty()) {
        uintptr_t start = reuse->second.back();
        reuse->second.pop_back();
        // A waiting block is still readable and writable, so clearing its old contents is enough
        // to make it look new.
        memset((void*)start, 0, reserved - u.page);
        u.live[start] = {want, reserved};
        return (void*)start;
    }
    // First fit: takes the run with the lowest address that is large enough and puts its remainder
    // back as a run of its own.
    for (auto it = u.free_runs.begin(); it != u.free_runs.end(); ++it) {
        if (it->second < reserved) continue;
        uintptr_t start = it->first;
        size_t left = it->second - reserved;
        u.free_runs.erase(it);
        if (left) u.free_runs[start + reserved] = left;
        // The last page is left out and stays inaccessible as the guard. On failure the piece goes
        // back to the free runs.
        if (mprotect((void*)start, reserved - u.page, PROT_READ | PROT_WRITE) != 0) {
            u.free_runs[start] = reserved;
            return nullptr;
        }
        memset((void*)start, 0, reserved - u.page);
        u.live[start] = {want, reserved};
        return (void*)start;
    }
    return nullptr;
}

bool Free(void* p) {
    UserSpace& u = U();
    std::lock_guard<std::mutex> lk(u.mu);
    // Matches the exact start of a live block, so a pointer into its middle or a second Free of
    // the same block returns false.
    auto it = u.live.find((uintptr_t)p);
    if (it == u.live.end()) return false;
    uintptr_t start = it->first;
    size_t reserved = it->second.second;
    u.live.erase(it);
    // The guard page is added to the limit because `reserved` includes it: with 4096-byte pages a
    // 65536-byte block reserves 69632 and still qualifies.
    if (reserved <= kReuseMaxBytes + u.page) {
        auto& waiting = u.reusable[reserved];
        if (waiting.size() < kReusePerSize) {
            waiting.push_back(start);
            return true;
        }
    }
    mprotect((void*)start, reserved, PROT_NONE);
    madvise((void*)start, reserved, MADV_DONTNEED);
    // Coalesce with the neighbouring free runs.
    auto next = u.free_runs.find(start + reserved);
    if (next != u.free_runs.end()) {
        reserved += next->second;
        u.free_runs.erase(next);
    }
    // The run before the block is the one just below the first that starts at or after it. It
    // absorbs the block when it ends exactly at `start`, together with any following run already
    // merged in.
    auto prev = u.free_runs.lower_bound(start);
    if (prev != u.free_runs.begin()) {
        --prev;
        if (prev->first + prev->second == start) {
            prev->second += reserved;
            return true;
        }
    }
    u.free_runs[start] = reserved;
    return true;
}

// Check and copy happen under one lock, so a concurrent Free cannot make the block inaccessible in
// between. The source is the host's own memory and is not checked.
bool WriteMemory(void* dst, const void* src, size_t size) {
    std::lock_guard<std::mutex> lk(U().mu);
    if (!U().range_ok_locked(dst, size ? size : 1)) return false;
    if (size) memcpy(dst, src, size);
    return true;
}

bool ReadMemory(const void* src, void* dst, size_t size) {
    std::lock_guard<std::mutex> lk(U().mu);
    if (!U().range_ok_locked(src, size ? size : 1)) return false;
    if (size) memcpy(dst, src, size);
    return true;
}

bool IsUserRange(const void* p, size_t size) { return user_range_ok(p, size); }

// Freed blocks waiting for reuse have left the live map and are not counted.
size_t LiveBlocks() {
    std::lock_guard<std::mutex> lk(U().mu);
    return U().live.size();
}

}  // namespace platform::user

VOID ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
    platform::probe(Address, Length, Alignment, "ProbeForRead");
}

// Makes the same checks as ProbeForRead, since live blocks are both readable and writable.
VOID ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
    platform::probe(Address, Length, Alignment, "ProbeForWrite");
}

VOID ExRaiseStatus(NTSTATUS Status) { throw NtException{Status}; }

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    platform::require_irql_at_most(DISPATCH_LEVEL, "RtlInitUnicodeString");
    size_t n = 0;
    if (SourceString)
        while (SourceString[n]) ++n;
    // The string is not copied: the result points at the source, which must outlive it. Lengths
    // are in bytes, so "abc" gives Length 6 and MaximumLength 8 with its terminator, and a null
    // source gives zero for both.
    DestinationString->Buffer = (PWSTR)SourceString;
    DestinationString->Length = (USHORT)(n * 2);
    DestinationString->MaximumLength = SourceString ? (USHORT)(n * 2 + 2) : 0;
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
    if (String1->Length != String2->Length) return FALSE;
    for (USHORT i = 0; i < String1->Length / 2; ++i) {
        WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
        if (CaseInSensitive) {
            // Case is ignored for the letters a to z alone; other characters must match exactly.
            if (a >= u'a' && a <= u'z') a = (WCHAR)(a - 32);
            if (b >= u'a' && b <= u'z') b = (WCHAR)(b - 32);
        }
        if (a != b) return FALSE;
    }
    return TRUE;
}
