// The real host's processes as the platform's process objects show them: the image path from the
// executable link under /proc/PID, the short name from its command name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/host.h"

namespace mirlts::linuxhost {

struct ProcEntry {
    std::optional<std::string> image;  // the executable's path; empty for kernel threads
    std::string short_name;            // at most 15 characters
};

// The process `pid` under `proc_root`; empty when it does not exist or has exited (a zombie).
std::optional<ProcEntry> read_process(const std::string& proc_root, uint64_t pid);

// The stand-in's process source over read_process; image paths are taken as UTF-8, a byte that is
// not becomes U+FFFD.
platform::testing::ProcessSource proc_process_source(std::string proc_root = "/proc");

}  // namespace mirlts::linuxhost
