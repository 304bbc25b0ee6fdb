// Removing what a killed run of the backend left in its network namespace, for a person to run by
// hand (`mirlts-host --backend linux --cleanup`) when no new run will start to do it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirlts::linuxhost {

struct CleanupResult {
    std::vector<std::string> removed;  // one name per chain or table taken out
    std::string error;                 // empty on success; else why not, or what is still there
};

// Removes the backend's own chains and tables (queueing and connection tracking) and the filter
// tables its record says it made, nothing else. Refuses, touching nothing, while a live instance
// holds the lock of this namespace and `queue`.
CleanupResult clean_up_dead_run(const std::string& lock_dir, uint16_t queue);
// The same, where the backend keeps its lock.
CleanupResult clean_up_dead_run(uint16_t queue);

}  // namespace mirlts::linuxhost
