// A network namespace of a test's or benchmark's own: created and entered by the calling thread
// (children and sockets it creates live there), left and removed when the object goes, also when
// the test failed. Namespaces of earlier processes that died are removed on the way in.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace mirlts::testing {

inline bool run_cmd(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class TestNetns {
public:
    static constexpr const char* kPrefix = "mirlts-c";

    // Empty when the calling thread is now inside the namespace, else why not.
    std::string enter() {
        if (geteuid() != 0) return "needs root to create a network namespace";
        remove_stale();
        name_ = std::string(kPrefix) + std::to_string(getpid());
        if (!run_cmd("ip netns add " + name_)) return "ip netns add " + name_ + " failed";
        created_ = true;
        if (!run_cmd("ip -n " + name_ + " link set lo up")) return "ip link set lo up failed";
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return "setns into " + name_ + " failed";
        close(fd);
        return {};
    }

    ~TestNetns() {
        if (home_ >= 0) {
            setns(home_, CLONE_NEWNET);
            close(home_);
        }
        if (created_) run_cmd("ip netns del " + name_);
    }

    // Writes a sysctl of this namespace ("net.netfilter.nf_conntrack_udp_timeout").
    static bool sysctl(const std::string& key, const std::string& value) {
        std::string path = "/proc/sys/";
        for (char c : key) path += c == '.' ? '/' : c;
        FILE* f = fopen(path.c_str(), "w");
        if (!f) return false;
        bool ok = fputs(value.c_str(), f) >= 0;
        return fclose(f) == 0 && ok;
    }

    const std::string& name() const { return name_; }

private:
    static void remove_stale() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
            std::string n = e.path().filename().string();
            if (n.rfind(kPrefix, 0) != 0) continue;
            pid_t pid = (pid_t)std::atoi(n.c_str() + std::string(kPrefix).size());
            if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) run_cmd("ip netns del " + n);
        }
    }

    std::string name_;
    bool created_ = false;
    int home_ = -1;
};

}  // namespace mirlts::testing
