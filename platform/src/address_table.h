// A map (with Present values, a set) keyed by address for the stand-in's bookkeeping (pool blocks,
// IRPs, packet lists): open addressing in one array, so a lookup costs no allocation and touches one
// or two cache lines however many entries there are. Not thread-safe; callers hold their own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace platform {

struct Present {};  // the value of a set: an entry is its key alone

template <typename V>
class AddressTable {
public:
    V* find(const void* key) {
        if (slots_.empty()) return nullptr;
        Slot& s = probe(key);
        return s.key ? &s.value : nullptr;
    }

    bool contains(const void* key) { return find(key) != nullptr; }

    // The entry of key, value-initialized when key was not there.
    V& insert(const void* key) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        Slot& s = probe(key);
        if (!s.key) {
            s.key = key;
            s.value = V{};
            ++used_;
        }
        return s.value;
    }

    bool erase(const void* key) {
        if (slots_.empty()) return false;
        size_t mask = slots_.size() - 1;
        size_t hole = (size_t)(&probe(key) - slots_.data());
        if (!slots_[hole].key) return false;
        // Entries after the hole that probed past it move back into it, so no lookup meets a gap
        // before its key.
        for (size_t j = (hole + 1) & mask; slots_[j].key; j = (j + 1) & mask) {
            size_t home = hash(slots_[j].key) & mask;
            if (((j - home) & mask) >= ((j - hole) & mask)) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = Slot{};
        --used_;
        return true;
    }

    template <typename F>
    void for_each(F f) {
        for (Slot& s : slots_)
            if (s.key) f(s.key, s.value);
    }

    size_t size() const { return used_; }

    void clear() {
        slots_ = {};
        used_ = 0;
    }

private:
    struct Slot {
        const void* key = nullptr;  // null: empty
        [[no_unique_address]] V value{};
    };
    static_assert(!std::is_empty_v<V> || sizeof(Slot) == sizeof(void*), "a set's slot is its key");

    static constexpr size_t kInitialSlots = 1024;

    static size_t hash(const void* key) {
        uint64_t h = ((uintptr_t)key >> 4) * 0x9E3779B97F4A7C15ull;
        return (size_t)(h ^ (h >> 32));
    }

    // The slot holding key, or the empty slot where it belongs (the table is never full).
    Slot& probe(const void* key) {
        size_t mask = slots_.size() - 1;
        size_t i = hash(key) & mask;
        while (slots_[i].key != key && slots_[i].key) i = (i + 1) & mask;
        return slots_[i];
    }

    void grow() {
        std::vector<Slot> old(slots_.empty() ? kInitialSlots : slots_.size() * 2);
        old.swap(slots_);
        for (Slot& s : old)
            if (s.key) probe(s.key) = s;
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
};

using AddressSet = AddressTable<Present>;

}  // namespace platform
