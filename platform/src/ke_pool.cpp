// Non-paged pool with per-tag accounting and the verifier's free checks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "kernel_state.h"
#include "platform/testing.h"

namespace platform {
namespace {

// What the pool knows of an address: a live block, or one freed and not handed out again (a second
// free of it is a double free). Addresses are never dropped, so the table needs no deletion.
struct Block {
    void* ptr = nullptr;  // null: an empty slot
    size_t size = 0;
    ULONG tag = 0;
    bool live = false;
};

// Open addressing on the block address: no allocation per block, one probe sequence per lookup,
// whatever the number of blocks.
inline size_t g_probes, g_lookups, g_max;
class BlockTable {
public:
    // The entry of p, made (not live) when p was never seen.
    Block& insert(void* p) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        Block& b = probe(p);
        if (!b.ptr) {
            b.ptr = p;
            ++used_;
        }
        return b;
    }

    Block* find(void* p) {
        if (slots_.empty()) return nullptr;
        Block& b = probe(p);
        return b.ptr ? &b : nullptr;
    }

    template <typename F>
    void for_each_live(F f) const {
        for (const Block& b : slots_)
            if (b.ptr && b.live) f(b);
    }

    void clear() {
        if (g_lookups) fprintf(stderr, "slots %zu used %zu lookups %zu avg extra %.3f max %zu\n", slots_.size(), used_, g_lookups, (double)g_probes / g_lookups, g_max);
        slots_.clear();
        used_ = 0;
    }

private:
    static constexpr size_t kInitialSlots = 1024;

    // Blocks close in memory get slots close in the table (the high part alone is mixed), so walking
    // blocks in allocation order walks the table in order too.
    static size_t hash(void* p) {
        uintptr_t a = (uintptr_t)p;
        return (size_t)((a >> 4) + (a >> 16) * 0x9E3779B97F4A7C15ull);
    }

    // The slot holding p, or the empty slot where p belongs (the table is never full).
    Block& probe(void* p) {
        size_t mask = slots_.size() - 1;
        size_t i = hash(p) & mask;
        size_t n = 0;
        while (slots_[i].ptr != p && slots_[i].ptr != nullptr) { i = (i + 1) & mask; ++n; }
        g_probes += n; ++g_lookups; if (n > g_max) g_max = n;
        return slots_[i];
    }

    void grow() {
        std::vector<Block> old(slots_.empty() ? kInitialSlots : slots_.size() * 2);
        old.swap(slots_);
        for (const Block& b : old)
            if (b.ptr) probe(b.ptr) = b;
    }

    std::vector<Block> slots_;
    size_t used_ = 0;
};

struct Pool {
    std::mutex mu;
    BlockTable blocks;
    std::map<ULONG, testing::PoolUsage> by_tag;
};

Pool& P() {
    static Pool* p = new Pool;
    return *p;
}

}  // namespace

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
    P().blocks.for_each_live([](const Block& b) { free(b.ptr); });
    P().blocks.clear();
    P().by_tag.clear();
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
    void* p = malloc(NumberOfBytes ? NumberOfBytes : 1);
    if (!p) return nullptr;
    memset(p, 0xA5, NumberOfBytes);
    std::lock_guard<std::mutex> lk(P().mu);
    Block& b = P().blocks.insert(p);
    b.size = NumberOfBytes;
    b.tag = Tag;
    b.live = true;
    auto& use = P().by_tag[Tag];
    ++use.count;
    use.bytes += NumberOfBytes;
    return p;
}

namespace {

void free_checked(PVOID P, const ULONG* tag, const char* fn) {
    using namespace platform;
    require_irql_at_most(DISPATCH_LEVEL, fn);
    if (!P) {
        violation(strprintf("%s of a null pointer", fn));
        return;
    }
    {
        std::lock_guard<std::mutex> lk(platform::P().mu);
        Pool& pool = platform::P();
        Block* b = pool.blocks.find(P);
        if (!b || !b->live) {
            if (b)
                violation(strprintf("%s: pool block %p freed twice", fn, P));
            else
                violation(strprintf("%s: %p is not a pool block", fn, P));
            return;
        }
        if (tag && b->tag != *tag)
            violation(strprintf("%s: pool block %p allocated with tag '%s' freed with tag '%s'", fn, P,
                                testing::TagName(b->tag).c_str(), testing::TagName(*tag).c_str()));
        auto& use = pool.by_tag[b->tag];
        --use.count;
        use.bytes -= b->size;
        b->live = false;
    }
    free(P);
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

PoolUsage PoolOutstanding(const std::string& tag) {
    auto all = PoolByTag();
    auto it = all.find(tag);
    return it == all.end() ? PoolUsage{} : it->second;
}

}  // namespace platform::testing
