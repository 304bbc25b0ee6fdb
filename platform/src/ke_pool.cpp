// Non-paged pool with per-tag accounting and the verifier's free checks.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "address_table.h"
#include "kernel_state.h"
#include "platform/testing.h"

namespace platform {
namespace {

// What the pool knows of an address: a live block, or one freed and not handed out again (a second
// free of it is a double free). Addresses stay known until reset.
struct Block {
    size_t size = 0;
    ULONG tag = 0;
    bool live = false;
};

struct Pool {
    std::mutex mu;
    AddressTable<Block> blocks;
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
    P().blocks.for_each([](const void* ptr, Block& b) {
        if (b.live) free((void*)ptr);
    });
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
        violation(platform::Breach::Pool, strprintf("%s of a null pointer", fn));
        return;
    }
    {
        std::lock_guard<std::mutex> lk(platform::P().mu);
        Pool& pool = platform::P();
        Block* b = pool.blocks.find(P);
        if (!b || !b->live) {
            if (b)
                violation(platform::Breach::Pool, strprintf("%s: pool block %p freed twice", fn, P));
            else
                violation(platform::Breach::Pool, strprintf("%s: %p is not a pool block", fn, P));
            return;
        }
        if (tag && b->tag != *tag)
            violation(platform::Breach::Pool, strprintf("%s: pool block %p allocated with tag '%s' freed with tag '%s'", fn, P,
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
