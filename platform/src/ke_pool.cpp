// Non-paged pool with per-tag accounting and the verifier's free checks.
//
// A freed block is not handed back at once: it is filled with a poison byte and kept in a quarantine
// (the newest blocks up to a count and a byte budget), as special pools do. Its address cannot be
// reused meanwhile, so a second free through a stale pointer is reported as a double free instead of
// freeing whoever got the address next; and a write through a stale pointer shows as a changed poison
// byte when the block leaves the quarantine or the driver unloads.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define MIRLTS_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRLTS_POOL_ASAN 1
#endif
#endif
#ifdef MIRLTS_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "address_table.h"
#include "kernel_state.h"
#include "platform/testing.h"

namespace platform {
namespace {

constexpr unsigned char kFreedPoison = 0xDD;
constexpr size_t kQuarantineBlocks = 16384;
constexpr size_t kQuarantineBytes = 16u << 20;

// What the pool knows of an address: a live block, or one freed (in quarantine, or given back to the
// heap and not handed out again): a second free of it is a double free. Addresses stay known until
// reset. Eight bytes, as every block the driver holds costs one: a freed block's size and tag are
// its quarantine entry's.
struct Block {
    static constexpr UINT32 kFreed = UINT32_MAX;
    UINT32 size = kFreed;  // below kFreed: live
    ULONG tag = 0;
    bool live() const { return size != kFreed; }
};
static_assert(sizeof(Block) == 8);

// Bigger blocks than a Block records are refused, as an exhausted pool would.
constexpr SIZE_T kMaxBlockBytes = Block::kFreed - 1;

struct Quarantined {
    void* ptr;
    size_t size;
    ULONG tag;
};

struct Pool {
    std::mutex mu;
    AddressTable<Block> blocks;
    std::map<ULONG, testing::PoolUsage> by_tag;
    std::deque<Quarantined> quarantine;  // oldest first
    size_t quarantine_bytes = 0;
    size_t max_blocks = kQuarantineBlocks;
    size_t max_bytes = kQuarantineBytes;
};

Pool& P() {
    static Pool* p = new Pool;
    return *p;
}

// Stale accesses would otherwise be silent in a sanitizer build until the block leaves.
void hide(void* p, size_t n) {
#ifdef MIRLTS_POOL_ASAN
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

void unhide(void* p, size_t n) {
#ifdef MIRLTS_POOL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

// The text of a quarantined block whose poison was written over, or empty. Compared a page at a time
// with memcmp: this runs on every free once the quarantine is full.
std::string check_poison(const Quarantined& q) {
    static const auto* poison = [] {
        auto* page = new unsigned char[4096];
        memset(page, kFreedPoison, 4096);
        return page;
    }();
    unhide(q.ptr, q.size);
    const unsigned char* b = (const unsigned char*)q.ptr;
    for (size_t at = 0; at < q.size; at += 4096) {
        size_t n = std::min<size_t>(4096, q.size - at);
        if (memcmp(b + at, poison, n) == 0) continue;
        size_t i = at;
        while (b[i] == kFreedPoison) ++i;
        return strprintf("pool block %p (tag '%s', %zu byte(s)) written after it was freed, at offset %zu", q.ptr,
                         testing::TagName(q.tag).c_str(), q.size, i);
    }
    return {};
}

// Gives the oldest quarantined block back to the heap; its address stays known as freed. Returns
// what its poison check found. Caller holds the pool lock.
std::string release_oldest_locked(Pool& pool) {
    Quarantined q = pool.quarantine.front();
    pool.quarantine.pop_front();
    pool.quarantine_bytes -= q.size;
    std::string found = check_poison(q);
    free(q.ptr);
    return found;
}

}  // namespace

std::vector<std::string> pool_poison_findings() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lk(P().mu);
    for (const Quarantined& q : P().quarantine) {
        std::string found = check_poison(q);
        if (!found.empty()) {
            out.push_back(found);
            memset(q.ptr, kFreedPoison, q.size);  // reported once
        }
        hide(q.ptr, q.size);
    }
    return out;
}

std::vector<std::string> pool_leaks() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lk(P().mu);
    for (auto& [tag, use] : P().by_tag)
        if (use.count)
            out.push_back(strprintf("pool tag '%s': %zu block(s), %zu byte(s) still allocated",
                                    testing::TagName(tag).c_str(), use.count, use.bytes));
    return out;
}

void reset_pool() {
    std::lock_guard<std::mutex> lk(P().mu);
    P().blocks.for_each([](const void* ptr, Block& b) {
        if (b.live()) free((void*)ptr);
    });
    for (const Quarantined& q : P().quarantine) {
        unhide(q.ptr, q.size);
        free(q.ptr);
    }
    P().blocks.clear();
    P().by_tag.clear();
    P().quarantine.clear();
    P().quarantine_bytes = 0;
    P().max_blocks = kQuarantineBlocks;
    P().max_bytes = kQuarantineBytes;
}

}  // namespace platform

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    using namespace platform;
    require_irql_at_most(PoolType == PagedPool ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePoolWithTag");
    NTSTATUS ignored;
    if (fault_hit("ExAllocatePoolWithTag", &ignored)) return nullptr;
    if (faults_armed()) {
        std::string tagged = "ExAllocatePoolWithTag:" + testing::TagName(Tag);
        if (fault_hit(tagged.c_str(), &ignored)) return nullptr;
    }
    if (NumberOfBytes > kMaxBlockBytes) return nullptr;
    void* p = malloc(NumberOfBytes ? NumberOfBytes : 1);
    if (!p) return nullptr;
    memset(p, 0xA5, NumberOfBytes);
    std::lock_guard<std::mutex> lk(P().mu);
    Block& b = P().blocks.insert(p);
    b.size = (UINT32)NumberOfBytes;
    b.tag = Tag;
    auto& use = P().by_tag[Tag];
    ++use.count;
    use.bytes += NumberOfBytes;
    return p;
}

namespace {

void free_checked(PVOID P, const ULONG* tag, const char* fn) {
    using namespace platform;
    require_irql_at_most(DISPATCH_LEVEL, fn);
    std::vector<std::string> stale;
    if (!P) {
        violation(platform::Breach::Pool, strprintf("%s of a null pointer", fn));
        return;
    }
    {
        std::lock_guard<std::mutex> lk(platform::P().mu);
        Pool& pool = platform::P();
        Block* b = pool.blocks.find(P);
        if (!b || !b->live()) {
            if (b)
                violation(platform::Breach::Pool, strprintf("%s: pool block %p freed twice", fn, P));
            else
                violation(platform::Breach::Pool, strprintf("%s: %p is not a pool block", fn, P));
            return;
        }
        if (tag && b->tag != *tag)
            violation(platform::Breach::Pool,
                      strprintf("%s: pool block %p allocated with tag '%s' freed with tag '%s'", fn, P,
                                testing::TagName(b->tag).c_str(), testing::TagName(*tag).c_str()));
        const size_t size = b->size;
        auto& use = pool.by_tag[b->tag];
        --use.count;
        use.bytes -= size;
        pool.quarantine.push_back({P, size, b->tag});
        pool.quarantine_bytes += size;
        b->size = Block::kFreed;
        memset(P, kFreedPoison, size);
        hide(P, size);
        while (pool.quarantine.size() > pool.max_blocks || pool.quarantine_bytes > pool.max_bytes) {
            std::string found = release_oldest_locked(pool);
            if (!found.empty()) stale.push_back(std::move(found));
        }
    }
    for (auto& text : stale) violation(Breach::Pool, text);
}

}  // namespace

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { free_checked(P, &Tag, "ExFreePoolWithTag"); }

VOID ExFreePool(PVOID P) { free_checked(P, nullptr, "ExFreePool"); }

namespace platform::testing {

std::string TagName(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = (char)((tag >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

std::map<std::string, PoolUsage> PoolByTag() {
    std::map<std::string, PoolUsage> out;
    std::lock_guard<std::mutex> lk(P().mu);
    for (auto& [tag, use] : P().by_tag)
        if (use.count) out[TagName(tag)] = use;
    return out;
}

void SetPoolQuarantine(size_t blocks, size_t bytes) {
    std::vector<std::string> stale;
    {
        std::lock_guard<std::mutex> lk(P().mu);
        Pool& pool = P();
        pool.max_blocks = blocks;
        pool.max_bytes = bytes;
        while (pool.quarantine.size() > pool.max_blocks || pool.quarantine_bytes > pool.max_bytes) {
            std::string found = release_oldest_locked(pool);
            if (!found.empty()) stale.push_back(std::move(found));
        }
    }
    for (auto& text : stale) violation(Breach::Pool, text);
}

PoolUsage PoolOutstanding(const std::string& tag) {
    auto all = PoolByTag();
    auto it = all.find(tag);
    return it == all.end() ? PoolUsage{} : it->second;
}

}  // namespace platform::testing
