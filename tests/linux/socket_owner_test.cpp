// Socket owners: the kernel's socket diagnostics by exact tuple, and the inode-to-pid cache over
// /proc (a real one in a namespace of the test's own, and a made-up tree for the cache's rules).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "linux/socket_owner.h"
#include "tests/linux/scratch_netns.h"
#include "testsupport/test_sockets.h"

namespace {

using mirlts::linuxhost::OwnerCache;
using mirlts::linuxhost::SocketOwners;
using mirlts::net::ConnKey;

namespace mt = mirlts::testing;

// One address family in the two forms the helpers need. v6 and af must agree: sockets are made
// from v6, while af decides how the loopback text is parsed.
struct Family {
    bool v6;
    int af;
    const char* loopback;
};

// Closes its sockets at the end of the scope.
struct Closer {
    std::vector<int> fds;
    // Returns the descriptor unchanged so that a creating call can be wrapped in place. A failed
    // -1 is recorded too and skipped when closing. The object owns what it recorded, so a copy
    // would close the same descriptors twice.
    int operator()(int fd) {
        fds.push_back(fd);
        return fd;
    }
    ~Closer() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
};

ConnKey tuple_of(const Family& f, uint8_t protocol, uint16_t local_port, uint16_t remote_port) {
    ConnKey t;
    t.v6 = f.v6;
    t.protocol = protocol;
    inet_pton(f.af, f.loopback, t.local.data());
    inet_pton(f.af, f.loopback, t.remote.data());
    t.local_port = local_port;
    t.remote_port = remote_port;
    return t;
}

const Family kFamilies[] = {{false, AF_INET, "127.0.0.1"}, {true, AF_INET6, "::1"}};

// Each test gets a fresh network namespace, so sockets of the host's other programs cannot occupy
// the fixed port numbers used below.
class LinuxSocketOwner : public mirlts::testing::ScratchNetns {};

// Both ways of finding an owner give the same answers: the sockets' creators the kernel program
// recorded, and the /proc scan alone.
TEST_F(LinuxSocketOwner, ExactTuplesFindTheirSocketAndThisProcess) {
    for (bool program : {true, false}) {
        SCOPED_TRACE(program ? "kernel program" : "/proc scan");
        SocketOwners owners("/proc", program);
        if (program) {
            ASSERT_EQ(owners.program_problem(), "");
        }
        for (const Family& f : kFamilies) {
            SCOPED_TRACE(f.v6 ? "IPv6" : "IPv4");
            // TCP: both ends of an accepted connection, and the listener for a peer not yet accepted.
            mt::TcpLoop c(f.v6);
            uint16_t lport = c.listen_port, cport = c.client_port;
            auto o = owners.find(tuple_of(f, mirlts::net::kProtoTcp, cport, lport));
            EXPECT_EQ(o.inode, mt::socket_inode(c.client));
            EXPECT_EQ(o.pid, (uint64_t)getpid());
            EXPECT_EQ(o.uid, geteuid());
            o = owners.find(tuple_of(f, mirlts::net::kProtoTcp, lport, cport));
            EXPECT_EQ(o.inode, mt::socket_inode(c.server));
            EXPECT_EQ(o.pid, (uint64_t)getpid());
            o = owners.find(tuple_of(f, mirlts::net::kProtoTcp, lport, 40999));
            EXPECT_EQ(o.inode, mt::socket_inode(c.listener)) << "a new peer's first packet belongs to the listener";
            EXPECT_EQ(o.pid, (uint64_t)getpid());

            // UDP: a connected socket, and an unconnected one that any peer reaches.
            Closer closer;
            int udp_a = closer(mt::udp_socket(f.v6));
            int udp_b = closer(mt::udp_socket(f.v6));
            ASSERT_TRUE(mt::udp_connect(udp_a, mt::local_port(udp_b), f.v6));
            o = owners.find(tuple_of(f, mirlts::net::kProtoUdp, mt::local_port(udp_a), mt::local_port(udp_b)));
            EXPECT_EQ(o.inode, mt::socket_inode(udp_a));
            EXPECT_EQ(o.pid, (uint64_t)getpid());
            o = owners.find(tuple_of(f, mirlts::net::kProtoUdp, mt::local_port(udp_b), mt::local_port(udp_a)));
            EXPECT_EQ(o.inode, mt::socket_inode(udp_b));
            EXPECT_EQ(o.pid, (uint64_t)getpid());

            // Nobody's: no socket on that port.
            o = owners.find(tuple_of(f, mirlts::net::kProtoUdp, 9, 40000));
            EXPECT_EQ(o.pid, 0u);
            EXPECT_EQ(o.inode, 0u);
        }
        if (program) {
            auto st = owners.stats();
            EXPECT_EQ(st.scans, 1u) << "only the scan at the start, for the sockets older than the program";
            EXPECT_EQ(st.left_to_worker, 0u);
            EXPECT_EQ(st.by_listener, 2u) << "the accepted sockets";
        }
    }
}

// A child process that runs `body` with pipes both ways; ends when told, or with the test.
struct Child {
    int to[2] = {-1, -1}, from[2] = {-1, -1};
    pid_t pid = -1;
    explicit Child(const std::function<void(int in, int out)>& body) {
        if (pipe(to) || pipe(from)) std::abort();
        pid = fork();
        if (pid == 0) {
            close(to[1]);
            close(from[0]);
            body(to[0], from[1]);
            _exit(0);
        }
        close(to[0]);
        close(from[1]);
    }
    template <class T>
    T get() {
        T v{};
        EXPECT_EQ(read(from[0], &v, sizeof v), (ssize_t)sizeof v);
        return v;
    }
    void end() {
        if (pid <= 0) return;
        (void)!write(to[1], "x", 1);
        int status;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    ~Child() {
        end();
        close(to[1]);
        close(from[0]);
    }
};

template <class T>
void put(int fd, const T& v) {
    (void)!write(fd, &v, sizeof v);
}
void wait_told(int fd) {
    char c;
    (void)!read(fd, &c, 1);
}

// Sockets older than the owners (found by the scan at the start) and newer ones (by their
// creator), of a process holding 10,000 sockets: no scan for the new ones.
TEST_F(LinuxSocketOwner, OldAndNewSocketsOfAProcessHoldingTenThousand) {
    const Family& f = kFamilies[0];
    constexpr int kHeld = 10000;
    int listener = mt::tcp_listener(f.v6);
    uint16_t lport = mt::local_port(listener);
    Child child([&](int in, int out) {
        rlimit lim = {kHeld + 100, kHeld + 100};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(1);
        for (int i = 0; i < kHeld; ++i)
            if (mt::udp_socket(f.v6) < 0) _exit(1);
        int old_udp = mt::udp_socket(f.v6);
        put(out, mt::local_port(old_udp));
        wait_told(in);  // the owners exist now
        int conn = mt::tcp_connect(lport, f.v6);
        put(out, mt::local_port(conn));
        wait_told(in);
    });
    uint16_t old_port = child.get<uint16_t>();
    SocketOwners owners;
    ASSERT_EQ(owners.program_problem(), "");
    (void)!write(child.to[1], "x", 1);
    uint16_t conn_port = child.get<uint16_t>();

    auto o = owners.find(tuple_of(f, mirlts::net::kProtoTcp, conn_port, lport));
    EXPECT_EQ(o.pid, (uint64_t)child.pid);
    o = owners.find(tuple_of(f, mirlts::net::kProtoUdp, old_port, 53000));
    EXPECT_EQ(o.pid, (uint64_t)child.pid);
    auto st = owners.stats();
    EXPECT_EQ(st.by_program, 1u);
    EXPECT_EQ(st.by_scan, 1u);
    EXPECT_EQ(st.scans, 1u);
    EXPECT_GE(owners.known(), (size_t)kHeld) << "the scan at the start keeps the namespace's live sockets";
    child.end();
    close(listener);
}

// A socket whose creator handed it to a child and exited: not found at once, the worker finds its
// holder, and the lookups after that have it; a closed socket is nobody's.
TEST_F(LinuxSocketOwner, AHandedOnSocketIsFoundByTheWorkerAndAClosedOneIsNot) {
    const Family& f = kFamilies[0];
    SocketOwners owners;
    ASSERT_EQ(owners.program_problem(), "");
    Child parent([&](int in, int out) {
        int s = mt::udp_socket(f.v6);
        pid_t heir = fork();
        if (heir == 0) {
            wait_told(in);  // holds the socket until the test says so
            _exit(0);
        }
        put(out, mt::local_port(s));
        put(out, heir);
        close(s);
    });
    uint16_t port = parent.get<uint16_t>();
    pid_t heir = parent.get<pid_t>();
    int status;
    ASSERT_EQ(waitpid(parent.pid, &status, 0), parent.pid);
    parent.pid = -1;

    auto tuple = tuple_of(f, mirlts::net::kProtoUdp, port, 53000);
    EXPECT_EQ(owners.find(tuple).pid, 0u) << "the creator is gone; its pid is nobody's";
    EXPECT_EQ(owners.stats().left_to_worker, 1u);
    owners.settle();
    EXPECT_EQ(owners.find(tuple).pid, (uint64_t)heir);
    EXPECT_EQ(owners.stats().by_scan, 1u);
    EXPECT_EQ(owners.stats().scans, 2u);

    (void)!write(parent.to[1], "x", 1);
    bool closed = false;
    for (int i = 0; i < 500 && !closed; ++i) {
        closed = owners.find(tuple).inode == 0;
        if (!closed) usleep(10000);
    }
    EXPECT_TRUE(closed) << "the heir's socket outlived it";
    EXPECT_EQ(owners.find(tuple).pid, 0u);
}

// ---------------------------------------------------------------------------------------------
// The cache's rules on a made-up process tree

class LinuxOwnerCache : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid in the name keeps test programs running at the same time apart, and clearing the
        // directory first drops what an earlier run with the same pid left.
        root_ = std::filesystem::temp_directory_path() / ("mirlts-proc-" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Imitates /proc/<pid>/fd/<n>, where a socket shows up as a link reading "socket:[inode]". The
    // inode also goes into live_, the set the cache is told of, so tree and set have to change
    // together.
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
    // Removes only the tree. live_ keeps the process's inodes until the caller erases them.
    void exit_process(uint64_t pid) { std::filesystem::remove_all(root_ / std::to_string(pid)); }

    OwnerCache make() {
        return OwnerCache(
            root_.string(), [this] { return live_; }, 2);
    }

    std::filesystem::path root_;
    std::unordered_set<uint64_t> live_;
};

TEST_F(LinuxOwnerCache, MissesRefreshRecentOwnersFirstThenEveryProcess) {
    open_socket(100, 3, 1000);
    open_socket(100, 4, 1001);
    open_file(100, 5, "/dev/null");
    // Has the prefix of a socket link but no number, so it must not become an entry: the size of 3
    // checked below is inodes 1000, 1001 and 2000.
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
    // Pid 400 has never been an answer, so reading the recent owners cannot find it, and the full
    // scans go from 1 to 2.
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
        // The descriptor alternates between 3 and 4 while the inode is new each time, so each
        // lookup is a miss that must reread pid 100.
        open_socket(100, (int)(3 + i % 2), inode);
        ASSERT_EQ(cache.owner(inode), 100u);
        close_socket(100, (int)(3 + i % 2), inode);
        // live_ is empty again after the close, so the limit is 0 + 1: the socket just closed may
        // linger, but those before it must be gone.
        ASSERT_LE(cache.size(), live_.size() + 1) << "at socket " << i;
    }
    // Only the first of the 500 misses needed every process; the other 499 were found in the
    // directory of pid 100, by then a recent owner.
    EXPECT_EQ(cache.stats().full_scans, 1u);

    // The owner exits and its pid is taken by a process holding other sockets.
    open_socket(100, 3, 20000);
    EXPECT_EQ(cache.owner(20000), 100u);
    exit_process(100);
    live_.erase(20000);
    // Same pid and same descriptor number as before, with another inode, so neither of the two can
    // tell the cache that the owner changed.
    open_socket(100, 3, 20001);
    EXPECT_EQ(cache.owner(20001), 100u);
    EXPECT_EQ(cache.owner(20000), 0u) << "gone once its pid's open files were read again";
    open_socket(200, 3, 30000);
    EXPECT_EQ(cache.owner(30000), 200u);
    EXPECT_LE(cache.size(), live_.size());
}

}  // namespace
