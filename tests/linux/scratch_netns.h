// A network namespace of the test's own for the whole test: created in SetUp, entered by the test's
// main thread (children and sockets it creates live there), left and removed in TearDown, also when
// the test failed. Namespaces of earlier test processes that died are removed on the way in.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace mirlts::testing {

inline bool run_cmd(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class ScratchNetns : public ::testing::Test {
protected:
    static constexpr const char* kPrefix = "mirlts-c";

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
        remove_stale();
        name_ = std::string(kPrefix) + std::to_string(getpid());
        ASSERT_TRUE(run_cmd("ip netns add " + name_)) << "ip netns add " << name_;
        created_ = true;
        ASSERT_TRUE(run_cmd("ip -n " + name_ + " link set lo up"));
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(setns(fd, CLONE_NEWNET), 0) << "setns";
        close(fd);
    }

    void TearDown() override {
        if (home_ >= 0) {
            setns(home_, CLONE_NEWNET);
            close(home_);
        }
        if (created_) run_cmd("ip netns del " + name_);
    }

    // Writes a sysctl of this namespace (the calling thread is inside it).
    static bool sysctl(const std::string& key, const std::string& value) {
        std::string p = "/proc/sys/";
        for (char c : key) p += c == '.' ? '/' : c;
        FILE* f = fopen(p.c_str(), "w");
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
