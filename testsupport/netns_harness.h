// Two network namespaces joined by a veth pair, made for one test and removed with it (also when
// the test fails; a run that was killed is swept by the next one). The test process can enter
// either namespace to make sockets there: a socket stays in the namespace it was made in.
//
//   [ns a] veth0 10.77.0.1/24 fd77::1/64  <---->  veth0 10.77.0.2/24 fd77::2/64 [ns b]
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "linux/instance_lock.h"
#include "linux/rules.h"

namespace linux_test {

using mirlts::linuxhost::run_tool;
using mirlts::linuxhost::ToolResult;

// Why the real-host tests cannot run here, or empty.
inline std::string missing_prerequisite() {
    if (geteuid() != 0) return "needs root (network namespaces, netfilter queue)";
    if (access("/proc/self/ns/net", R_OK) != 0) return "needs network namespaces";
    if (run_tool({"ip", "-V"}).status != 0) return "needs iproute2's ip";
    return {};
}

class InNetns {
public:
    explicit InNetns(const std::string& name) {
        self_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (self_ < 0 || fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0) close(fd);
            throw std::runtime_error("cannot enter network namespace " + name);
        }
        close(fd);
    }
    ~InNetns() {
        setns(self_, CLONE_NEWNET);
        close(self_);
    }
    InNetns(const InNetns&) = delete;
    InNetns& operator=(const InNetns&) = delete;

private:
    int self_ = -1;
};

class NetnsPair {
public:
    static constexpr const char* kPrefix = "mltst";
    const char* a_v4 = "10.77.0.1";
    const char* b_v4 = "10.77.0.2";
    const char* a_v6 = "fd77::1";
    const char* b_v6 = "fd77::2";

    NetnsPair() {
        sweep();
        static std::atomic<int> counter{0};
        std::string base = std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++);
        a_ = base + "a";
        b_ = base + "b";
        try {
            build();
        } catch (...) {
            // A constructor that throws runs no destructor: what was made goes here.
            remove();
            throw;
        }
    }
    ~NetnsPair() { remove(); }
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

    // The instance lock file a host in namespace `ns` takes in the default directory.
    static std::string lock_file(const std::string& ns) {
        struct stat st {};
        if (stat(("/run/netns/" + ns).c_str(), &st) != 0) return {};
        return std::string(mirlts::linuxhost::kDefaultLockDir) + "/net-" +
               std::to_string((unsigned long long)st.st_dev) + "-" + std::to_string((unsigned long long)st.st_ino) +
               ".lock";
    }

    // A tool run inside a namespace.
    static ToolResult exec(const std::string& ns, std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
        return run_tool(argv);
    }

private:
    void build() {
        must({"ip", "netns", "add", a_});
        made_a_ = true;
        must({"ip", "netns", "add", b_});
        made_b_ = true;
        must({"ip", "-n", a_, "link", "add", "veth0", "type", "veth", "peer", "name", "veth0", "netns", b_});
        for (auto [ns, v4, v6] : {std::tuple{a_, a_v4, a_v6}, std::tuple{b_, b_v4, b_v6}}) {
            must({"ip", "-n", ns, "link", "set", "lo", "up"});
            must({"ip", "-n", ns, "addr", "add", std::string(v4) + "/24", "dev", "veth0"});
            must({"ip", "-n", ns, "addr", "add", std::string(v6) + "/64", "dev", "veth0", "nodad"});
            must({"ip", "-n", ns, "link", "set", "veth0", "up"});
        }
    }

    void remove() {
        // A host killed in a test leaves its lock file; the next namespace given the same inode
        // would find it. One still held is a live host's, not ours to take away.
        for (const std::string* ns : {made_a_ ? &a_ : nullptr, made_b_ ? &b_ : nullptr}) {
            std::string path = ns ? lock_file(*ns) : "";
            int fd = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
            if (fd >= 0) close(fd);
        }
        if (made_a_) run_tool({"ip", "netns", "del", a_});
        if (made_b_) run_tool({"ip", "netns", "del", b_});
        made_a_ = made_b_ = false;
    }

    void must(const std::vector<std::string>& argv) {
        ToolResult r = run_tool(argv);
        if (r.status != 0) {
            std::string cmd;
            for (const auto& a : argv) cmd += a + " ";
            throw std::runtime_error(cmd + "failed: " + r.output);
        }
    }

    // Namespaces of test processes that no longer exist.
    static void sweep() {
        DIR* d = opendir("/run/netns");
        if (!d) return;
        std::vector<std::string> stale;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind(kPrefix, 0) != 0) continue;
            pid_t pid = (pid_t)atoi(n.c_str() + strlen(kPrefix));
            if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(n);
        }
        closedir(d);
        for (const auto& n : stale) run_tool({"ip", "netns", "del", n});
    }

    std::string a_, b_;
    bool made_a_ = false, made_b_ = false;
};

// The rules and chains of the backend in a namespace's ruleset, as text.
// The backend's rules and chains in a namespace's rulesets, one per line, sorted, counters left out.
inline std::string queue_rules(const std::string& ns) {
    std::string text;
    for (const char* tool : {"iptables-save", "ip6tables-save"}) text += NetnsPair::exec(ns, {tool}).output + "\n";
    text += NetnsPair::exec(ns, {"nft", "list", "ruleset"}).output;
    static const std::regex counter("counter packets [0-9]+ bytes [0-9]+ |\\[[0-9]+:[0-9]+\\]");
    std::vector<std::string> ours;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = std::regex_replace(text.substr(start, end - start), counter, "");
        if (line.find("MIRLTS") != std::string::npos || line.find("mirlts") != std::string::npos ||
            line.find("NFQUEUE") != std::string::npos || line.find("queue") != std::string::npos)
            ours.push_back(line);
        start = end + 1;
    }
    std::sort(ours.begin(), ours.end());
    std::string out;
    for (const auto& l : ours) out += l + "\n";
    return out;
}

// ---------------------------------------------------------------------------------------------
// Small socket programs

inline sockaddr_storage sockaddr_of(const char* addr, uint16_t port, socklen_t* len) {
    sockaddr_storage ss{};
    if (strchr(addr, ':')) {
        auto* s6 = (sockaddr_in6*)&ss;
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        inet_pton(AF_INET6, addr, &s6->sin6_addr);
        *len = sizeof(*s6);
    } else {
        auto* s4 = (sockaddr_in*)&ss;
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        inet_pton(AF_INET, addr, &s4->sin_addr);
        *len = sizeof(*s4);
    }
    return ss;
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// A UDP socket bound to addr:port (port 0: any).
inline Fd udp_socket(const char* addr, uint16_t port) {
    socklen_t len;
    auto ss = sockaddr_of(addr, port, &len);
    Fd fd(socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || bind(fd.get(), (sockaddr*)&ss, len) != 0) throw std::runtime_error("udp bind failed");
    return fd;
}

inline bool udp_send(const Fd& fd, const char* addr, uint16_t port, const void* data, size_t n) {
    socklen_t len;
    auto ss = sockaddr_of(addr, port, &len);
    return sendto(fd.get(), data, n, 0, (sockaddr*)&ss, len) == (ssize_t)n;
}

struct Datagram {
    std::vector<uint8_t> data;
    std::chrono::steady_clock::time_point at;
};

// Datagrams until `count` came or nothing came for `quiet`. Arrival times are the kernel's receive
// stamps, so a busy machine that is late to read them does not bunch them up.
inline std::vector<Datagram> udp_receive(const Fd& fd, size_t count, std::chrono::milliseconds quiet) {
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    std::vector<Datagram> out;
    while (out.size() < count) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, (int)quiet.count()) <= 0) break;
        uint8_t buf[65536];
        alignas(cmsghdr) char control[256];
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd.get(), &m, 0);
        if (n < 0) break;
        auto at = std::chrono::steady_clock::now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                timespec ts;
                memcpy(&ts, CMSG_DATA(c), sizeof ts);
                auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                                                   std::chrono::nanoseconds(ts.tv_nsec));
                at -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::system_clock::now() -
                                                                                      stamp);
            }
        }
        out.push_back({std::vector<uint8_t>(buf, buf + n), at});
    }
    return out;
}

}  // namespace linux_test
