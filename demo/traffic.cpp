/*
 * Plays both ends of three conversations over real sockets: a paced TCP download, a TCP upload as
 * fast as the socket takes it, and a UDP call whose frames are echoed back. Each program is a
 * blocking function that binds a fixed address and port of the scene, raises `listening` or
 * `connected` in the shared TrafficState, then adds to its counters as data moves. The TCP clients
 * retry a refused connect, so servers and clients may start in either order within about five
 * seconds.
 */
#include "demo/traffic.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "demo/netns.h"

namespace mirlts::demo {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in addr(const char* ip, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// SO_REUSEADDR lets the fixed port be bound again while an earlier connection on it is still in
// TIME_WAIT. The caller owns the returned descriptor.
int bound(int type, const char* ip, uint16_t port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = addr(ip, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
    return fd;
}

// Serves exactly one connection: the listener is closed after the first accept, so a later connect
// is refused.
int accept_one(TrafficState& s, const char* ip, uint16_t port) {
    int l = bound(SOCK_STREAM, ip, port);
    if (::listen(l, 1) != 0) fail("listen");
    // Raised only after listen() succeeded: from here the kernel queues a connect even if accept4
    // has not run yet.
    s.listening.fetch_add(1);
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) fail("accept");
    ::close(l);
    return c;
}

// The servers may still be starting: retry a refused connect for a few seconds.
int connect_from(uint16_t local_port, const char* ip, uint16_t port) {
    auto end = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        // Each attempt gets a new socket, because the state of a socket after a failed connect is
        // unspecified.
        int fd = bound(SOCK_STREAM, DemoAddresses::kHost, local_port);
        sockaddr_in a = addr(ip, port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        // close() may overwrite errno, and fail() builds its message from it.
        int err = errno;
        ::close(fd);
        if (err != ECONNREFUSED || Clock::now() > end) {
            errno = err;
            fail("connect");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

SharedTraffic::SharedTraffic() {
    void* p = ::mmap(nullptr, sizeof(TrafficState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Placement new runs the member initialisers inside the mapping, so every counter starts at
    // zero.
    state_ = new (p) TrafficState;
}

SharedTraffic::~SharedTraffic() {
    state_->~TrafficState();
    ::munmap(state_, sizeof(TrafficState));
}

int download_server(TrafficState& s) {
    int fd = accept_one(s, DemoAddresses::kDownloadServer, DemoPorts::kDownloadServer);
    std::vector<char> chunk(256 * 1024, 'd');
    // Paced in 10 ms steps; what a full socket did not take is carried over, up to 100 ms worth.
    constexpr auto kStep = std::chrono::milliseconds(10);
    double credit = 0;
    auto next = Clock::now();
    while (!s.download_finish.load()) {
        // Stepping from the previous deadline, not from now, keeps the average rate after a late
        // wakeup: missed steps run back to back.
        next += kStep;
        std::this_thread::sleep_until(next);
        double rate = s.download_rate.load();
        // At 1,000,000 bytes/s a step adds 10,000 bytes and the cap is 100,000. A rate of 0 makes
        // the cap 0 and drops any saved credit.
        credit = std::min(credit + rate * 0.010, rate * 0.100);
        // Less than a byte stays for the next step: at 50 bytes/s a step earns 0.5, so one byte
        // goes out every second step.
        while (credit >= 1) {
            size_t n = std::min(chunk.size(), static_cast<size_t>(credit));
            // Not blocking here keeps the loop responsive to a new rate or the finish flag;
            // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE.
            ssize_t w = ::send(fd, chunk.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
            if (w <= 0) return 1;
            credit -= double(w);
            s.download_sent.fetch_add(static_cast<uint64_t>(w));
        }
    }
    ::shutdown(fd, SHUT_WR);
    // Wait for the viewer's close, so the connection ends with both FINs.
    char buf[4096];
    pollfd p = {fd, POLLIN, 0};
    // Ends on the peer's FIN, on an error, or after five seconds without data.
    while (::poll(&p, 1, 5000) > 0 && ::read(fd, buf, sizeof buf) > 0) {}
    ::close(fd);
    return 0;
}

int upload_sink(TrafficState& s) {
    int fd = accept_one(s, DemoAddresses::kUploadSink, DemoPorts::kUploadSink);
    std::vector<char> buf(256 * 1024);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.upload_received.fetch_add(static_cast<uint64_t>(n));
    }
    ::close(fd);
    return 0;
}

int call_peer(TrafficState& s) {
    int fd = bound(SOCK_DGRAM, DemoAddresses::kCallPeer, DemoPorts::kCallPeer);
    s.listening.fetch_add(1);
    char buf[2048];
    for (;;) {
        sockaddr_in from = {};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

int viewer(TrafficState& s) {
    int fd = connect_from(DemoPorts::kViewer, DemoAddresses::kDownloadServer, DemoPorts::kDownloadServer);
    s.connected.fetch_add(1);
    std::vector<char> buf(256 * 1024);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.download_received.fetch_add(static_cast<uint64_t>(n));
    }
    ::close(fd);
    return 0;
}

int backup(TrafficState& s) {
    int fd = connect_from(DemoPorts::kBackup, DemoAddresses::kUploadSink, DemoPorts::kUploadSink);
    s.connected.fetch_add(1);
    std::vector<char> chunk(64 * 1024, 'u');
    for (;;) {
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.upload_sent.fetch_add(static_cast<uint64_t>(n));
    }
    ::close(fd);
    return 0;
}

int voice(TrafficState& s) {
    int fd = bound(SOCK_DGRAM, DemoAddresses::kHost, DemoPorts::kVoice);
    sockaddr_in peer = addr(DemoAddresses::kCallPeer, DemoPorts::kCallPeer);
    // Connecting a UDP socket sends nothing: it fixes the destination and filters what is
    // received, so `connected` does not prove that the peer is up.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) fail("connect");
    s.connected.fetch_add(1);
    char frame[160];
    std::memset(frame, 'v', sizeof frame);
    char buf[2048];
    auto next = Clock::now();
    for (;;) {
        next += std::chrono::milliseconds(20);
        // A failed send is not fatal; that frame is just not counted.
        if (::send(fd, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame))
            s.call_sent.fetch_add(1);
        for (;;) {
            // The cast truncates, so a remainder under 1 ms counts as 0 and a frame may leave
            // slightly early; the absolute deadline still holds the average at 50 frames per
            // second.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            pollfd p = {fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) s.call_received.fetch_add(1);
        }
    }
}

}  // namespace mirlts::demo
