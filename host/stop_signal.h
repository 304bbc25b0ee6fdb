// SIGINT and SIGTERM as a request to stop serving: the serving loops poll a descriptor that becomes
// readable once either arrives, then end as at `quit`, so the backend is stopped cleanly.
#pragma once

namespace mirlts::server {

// Installs the handlers (once) and returns the descriptor to poll; -1 with errno set on failure.
int stop_signal_fd();
// True once a stop signal arrived.
bool stop_requested();

}  // namespace mirlts::server
