#include "testsupport/test_sockets.h"

#include <arpa/inet.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <initializer_list>

namespace mirlts::testing {

namespace {

// `address` null: the loopback address of the family.
socklen_t endpoint(bool v6, const char* address, uint16_t port, sockaddr_storage* ss) {
    *ss = {};
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        if (address) inet_pton(AF_INET6, address, &a->sin6_addr);
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (address) inet_pton(AF_INET, address, &a->sin_addr);
    return sizeof *a;
}

socklen_t loopback(bool v6, uint16_t port, sockaddr_storage* ss) { return endpoint(v6, nullptr, port, ss); }

int bound(bool v6, int type, const char* address = nullptr) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = endpoint(v6, address, 0, &ss);
    if (fd < 0 || bind(fd, (sockaddr*)&ss, len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

uint16_t local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, (sockaddr*)&ss, &len);
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

uint64_t socket_inode(int fd) {
    struct stat st {};
    fstat(fd, &st);
    return st.st_ino;
}

int tcp_listener(bool v6) { return tcp_listener_on(nullptr, v6); }

int tcp_listener_on(const char* address, bool v6) {
    int fd = bound(v6, SOCK_STREAM, address);
    if (fd >= 0) listen(fd, 1024);
    return fd;
}

int tcp_connect(uint16_t port, bool v6) { return tcp_connect_on(nullptr, port, v6); }

int tcp_connect_on(const char* address, uint16_t port, bool v6) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = endpoint(v6, address, port, &ss);
    if (fd >= 0 && connect(fd, (sockaddr*)&ss, len) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

int tcp_accept(int listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

TcpLoop::TcpLoop(bool v6) {
    listener = tcp_listener(v6);
    listen_port = local_port(listener);
    client = tcp_connect(listen_port, v6);
    server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    client_port = local_port(client);
}

TcpLoop::~TcpLoop() {
    for (int fd : {listener, client, server})
        if (fd >= 0) close(fd);
}

int udp_socket(bool v6) { return bound(v6, SOCK_DGRAM); }

bool udp_send(int fd, uint16_t port, bool v6) {
    sockaddr_storage ss;
    socklen_t len = loopback(v6, port, &ss);
    return sendto(fd, "x", 1, 0, (sockaddr*)&ss, len) == 1;
}

bool udp_connect(int fd, uint16_t port, bool v6) {
    sockaddr_storage ss;
    socklen_t len = loopback(v6, port, &ss);
    return connect(fd, (sockaddr*)&ss, len) == 0;
}

bool forget_udp(uint16_t src_port, uint16_t dst_port) {
    nfct_handle* h = nfct_open(CONNTRACK, 0);
    if (!h) return false;
    nf_conntrack* ct = nfct_new();
    nfct_set_attr_u8(ct, ATTR_L3PROTO, AF_INET);
    nfct_set_attr_u32(ct, ATTR_IPV4_SRC, htonl(INADDR_LOOPBACK));
    nfct_set_attr_u32(ct, ATTR_IPV4_DST, htonl(INADDR_LOOPBACK));
    nfct_set_attr_u8(ct, ATTR_L4PROTO, IPPROTO_UDP);
    nfct_set_attr_u16(ct, ATTR_PORT_SRC, htons(src_port));
    nfct_set_attr_u16(ct, ATTR_PORT_DST, htons(dst_port));
    bool ok = nfct_query(h, NFCT_Q_DESTROY, ct) == 0;
    nfct_destroy(ct);
    nfct_close(h);
    return ok;
}

}  // namespace mirlts::testing
