/*
 * Supplies what a host gets without overriding: an empty wire slice, the platform's clock, and
 * refusal text built around the host's own name().
 */
#include "backend/backend.h"

#include "platform/loader.h"

namespace mirlts::net {

WireSlice Backend::wire(uint64_t, size_t) const { return {}; }

std::string Backend::refusal(std::string_view op) const {
    return "'" + std::string(op) + "' is not offered by the " + name() +
           " backend: its traffic, processes and clock are the host's own";
}

int64_t Backend::time() const { return platform::testing::Now(); }

}  // namespace mirlts::net
