// Socket owners: the kernel's socket diagnostics by exact tuple, and the inode-to-pid cache over
// /proc (a real one in a namespace of the test's own, and a made-up tree for the cache's rules).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "linux/socket_owner.h"
#include "tests/linux/scratch_netns.h"
#include "testsupport/test_sockets.h"

namespace {

using mirlts::linuxhost::ConnTuple;
using mirlts::linuxhost::OwnerCache;
using mirlts::linuxhost::SocketOwners;

namespace mt = mirlts::testing;

struct Family {
    bool v6;
    int af;
    const char* loopback;
};

// Closes its sockets at the end of the scope.
struct Closer {
    std::vector<int> fds;
    int operator()(int fd) {
        fds.push_back(fd);
        return fd;
    }
    ~Closer() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
};

ConnTuple tuple_of(const Family& f, uint8_t protocol, uint16_t local_port, uint16_t remote_port) {
    ConnTuple t;
    t.v6 = f.v6;
    t.protocol = protocol;
    inet_pton(f.af, f.loopback, t.local.data());
    inet_pton(f.af, f.loopback, t.remote.data());
    t.local_port = local_port;
    t.remote_port = remote_port;
    return t;
}

const Family kFamilies[] = {{false, AF_INET, "127.0.0.1"}, {true, AF_INET6, "::1"}};

class LinuxSocketOwner : public mirlts::testing::ScratchNetns {};

TEST_F(LinuxSocketOwner, ExactTuplesFindTheirSocketAndThisProcess) {
    SocketOwners owners;
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.v6 ? "IPv6" : "IPv4");
        // TCP: both ends of an accepted connection, and the listener for a peer not yet accepted.
        mt::TcpLoop c(f.v6);
        uint16_t lport = c.listen_port, cport = c.client_port;
        auto o = owners.find(tuple_of(f, mirlts::linuxhost::kTcp, cport, lport));
        EXPECT_EQ(o.inode, mt::socket_inode(c.client));
        EXPECT_EQ(o.pid, (uint64_t)getpid());
        EXPECT_EQ(o.uid, geteuid());
        o = owners.find(tuple_of(f, mirlts::linuxhost::kTcp, lport, cport));
        EXPECT_EQ(o.inode, mt::socket_inode(c.server));
        EXPECT_EQ(o.pid, (uint64_t)getpid());
        o = owners.find(tuple_of(f, mirlts::linuxhost::kTcp, lport, 40999));
        EXPECT_EQ(o.inode, mt::socket_inode(c.listener)) << "a new peer's first packet belongs to the listener";

        // UDP: a connected socket, and an unconnected one that any peer reaches.
        Closer closer;
        int udp_a = closer(mt::udp_socket(f.v6));
        int udp_b = closer(mt::udp_socket(f.v6));
        ASSERT_TRUE(mt::udp_connect(udp_a, mt::local_port(udp_b), f.v6));
        o = owners.find(tuple_of(f, mirlts::linuxhost::kUdp, mt::local_port(udp_a), mt::local_port(udp_b)));
        EXPECT_EQ(o.inode, mt::socket_inode(udp_a));
        o = owners.find(tuple_of(f, mirlts::linuxhost::kUdp, mt::local_port(udp_b), mt::local_port(udp_a)));
        EXPECT_EQ(o.inode, mt::socket_inode(udp_b));
        EXPECT_EQ(o.pid, (uint64_t)getpid());

        // Nobody's: no socket on that port.
        o = owners.find(tuple_of(f, mirlts::linuxhost::kUdp, 9, 40000));
        EXPECT_EQ(o.pid, 0u);
        EXPECT_EQ(o.inode, 0u);
    }
}

TEST_F(LinuxSocketOwner, AnotherProcessIsFoundAndAClosedSocketIsNot) {
    const Family& f = kFamilies[0];
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int s = mt::udp_socket(f.v6);
        uint16_t port = mt::local_port(s);
        (void)!write(ready[1], &port, sizeof port);
        char c;
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    uint16_t port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof port), (ssize_t)sizeof port);

    SocketOwners owners;
    auto tuple = tuple_of(f, mirlts::linuxhost::kUdp, port, 53000);
    auto o = owners.find(tuple);
    EXPECT_EQ(o.pid, (uint64_t)child);
    EXPECT_EQ(owners.cache().stats().full_scans, 1u);
    o = owners.find(tuple);
    EXPECT_EQ(o.pid, (uint64_t)child);
    EXPECT_EQ(owners.cache().stats().hits, 1u);

    (void)!write(done[1], "x", 1);
    int status;
    waitpid(child, &status, 0);
    EXPECT_EQ(owners.find(tuple).pid, 0u);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// ---------------------------------------------------------------------------------------------
// The cache's rules on a made-up process tree

class LinuxOwnerCache : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("mirlts-proc-" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void open_socket(uint64_t pid, int fd, uint64_t inode) {
        auto dir = root_ / std::to_string(pid) / "fd";
        std::filesystem::create_directories(dir);
        std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]", dir / std::to_string(fd));
        live_.insert(inode);
    }
    void open_file(uint64_t pid, int fd, const std::string& target) {
        auto dir = root_ / std::to_string(pid) / "fd";
        std::filesystem::create_directories(dir);
        std::filesystem::create_symlink(target, dir / std::to_string(fd));
    }
    void close_socket(uint64_t pid, int fd, uint64_t inode) {
        std::filesystem::remove(root_ / std::to_string(pid) / "fd" / std::to_string(fd));
        live_.erase(inode);
    }
    void exit_process(uint64_t pid) { std::filesystem::remove_all(root_ / std::to_string(pid)); }

    OwnerCache make() {
        return OwnerCache(root_.string(), [this] { return live_; }, 2);
    }

    std::filesystem::path root_;
    std::unordered_set<uint64_t> live_;
};

TEST_F(LinuxOwnerCache, MissesRefreshRecentOwnersFirstThenEveryProcess) {
    open_socket(100, 3, 1000);
    open_socket(100, 4, 1001);
    open_file(100, 5, "/dev/null");
    open_file(100, 6, "socket:[not-a-number]");
    open_socket(200, 3, 2000);
    open_file(300, 3, "pipe:[3000]");
    auto cache = make();

    EXPECT_EQ(cache.owner(1000), 100u);
    EXPECT_EQ(cache.stats().full_scans, 1u);
    EXPECT_EQ(cache.size(), 3u) << "a full refresh keeps every live socket";
    EXPECT_EQ(cache.owner(2000), 200u);
    EXPECT_EQ(cache.owner(1001), 100u);
    EXPECT_EQ(cache.stats().hits, 2u);
    EXPECT_EQ(cache.stats().full_scans, 1u);

    // A new socket of a recent owner: only that directory is read.
    open_socket(100, 7, 1002);
    EXPECT_EQ(cache.owner(1002), 100u);
    EXPECT_EQ(cache.stats().full_scans, 1u);
    EXPECT_EQ(cache.stats().targeted_scans, 1u);

    // A new process: recent owners first, then everyone.
    open_socket(400, 3, 4000);
    EXPECT_EQ(cache.owner(4000), 400u);
    EXPECT_EQ(cache.stats().full_scans, 2u);

    // Nobody holds it: 0, after looking everywhere once.
    EXPECT_EQ(cache.owner(9999), 0u);
    EXPECT_EQ(cache.stats().full_scans, 3u);
    EXPECT_EQ(cache.owner(0), 0u);
    EXPECT_EQ(cache.stats().full_scans, 3u) << "inode 0 (a socket already gone) is never looked for";
}

TEST_F(LinuxOwnerCache, ClosedSocketsAndExitedProcessesLeaveItSoItStaysBounded) {
    auto cache = make();
    // One program opening and closing one socket after another, as a client loop does.
    for (uint64_t i = 0; i < 500; ++i) {
        uint64_t inode = 10000 + i;
        open_socket(100, (int)(3 + i % 2), inode);
        ASSERT_EQ(cache.owner(inode), 100u);
        close_socket(100, (int)(3 + i % 2), inode);
        ASSERT_LE(cache.size(), live_.size() + 1) << "at socket " << i;
    }
    EXPECT_EQ(cache.stats().full_scans, 1u);

    // The owner exits and its pid is taken by a process holding other sockets.
    open_socket(100, 3, 20000);
    EXPECT_EQ(cache.owner(20000), 100u);
    exit_process(100);
    live_.erase(20000);
    open_socket(100, 3, 20001);
    EXPECT_EQ(cache.owner(20001), 100u);
    EXPECT_EQ(cache.owner(20000), 0u) << "gone once its pid's open files were read again";
    open_socket(200, 3, 30000);
    EXPECT_EQ(cache.owner(30000), 200u);
    EXPECT_LE(cache.size(), live_.size());
}

}  // namespace
