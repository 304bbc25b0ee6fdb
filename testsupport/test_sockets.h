// Loopback sockets for the tests, behind plain ints: the suites that talk to the engine include the
// platform's headers, whose address family values are not the host's, so the host's socket headers
// stay in test_sockets.cpp.
#pragma once

#include <cstdint>

namespace mirlts::testing {

uint16_t local_port(int fd);
uint64_t socket_inode(int fd);

// A TCP connection on 127.0.0.1 (or ::1): a listener, the connected client and the accepted end.
struct TcpLoop {
    explicit TcpLoop(bool v6 = false);
    ~TcpLoop();
    TcpLoop(const TcpLoop&) = delete;
    TcpLoop& operator=(const TcpLoop&) = delete;
    int listener = -1, client = -1, server = -1;
    uint16_t listen_port = 0, client_port = 0;
};

// A TCP listener on the loopback address and a client connected to it, accepted.
int tcp_listener(bool v6 = false);
// Connects to the listener on `port`; the client fd, or -1.
int tcp_connect(uint16_t port, bool v6 = false);
int tcp_accept(int listener);
// The same on another local address ("10.200.0.1"); null is the loopback address.
int tcp_listener_on(const char* address, bool v6 = false);
int tcp_connect_on(const char* address, uint16_t port, bool v6 = false);

// A UDP socket bound to the loopback address on an ephemeral port.
int udp_socket(bool v6 = false);
bool udp_send(int fd, uint16_t port, bool v6 = false);
bool udp_connect(int fd, uint16_t port, bool v6 = false);

// Makes the kernel forget the tracked UDP exchange from `src_port` on 127.0.0.1, as a timeout would.
bool forget_udp(uint16_t src_port, uint16_t dst_port);

}  // namespace mirlts::testing
