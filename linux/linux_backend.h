// `--backend linux`: the real host behind the protocol server, for the host to pick. The linux room
// puts MIRLTS_HAVE_LINUX_BACKEND on its target's interface, so the host knows it may.
#pragma once

#include <memory>

#include "backend/backend.h"

namespace mirlts::net {

// Constructed after the clock is chosen; it checks and acquires nothing before start().
std::unique_ptr<Backend> make_linux_backend(const BackendOptions& options);

}  // namespace mirlts::net
