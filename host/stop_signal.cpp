#include "host/stop_signal.h"

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace mirlts::server {

namespace {

// A stop signal writes to this pipe, so a poll that began just before it still wakes.
int g_stop_pipe[2] = {-1, -1};
volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) {
    g_stop = 1;
    if (g_stop_pipe[1] >= 0) (void)!::write(g_stop_pipe[1], "x", 1);
}

}  // namespace

int stop_signal_fd() {
    if (g_stop_pipe[0] >= 0) return g_stop_pipe[0];
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return g_stop_pipe[0];
}

bool stop_requested() { return g_stop != 0; }

}  // namespace mirlts::server
