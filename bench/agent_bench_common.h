// What the agent's benchmarks share: a mirlts-host child on a socket of its own, and the agent in
// this process on a thread of its own, turning as its main loop does.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "controller/json_lines.h"

namespace agent_bench {

using mirlts::agent::Agent;
using mirlts::agent::AgentConfig;
using mirlts::agent::Json;
using Clock = std::chrono::steady_clock;

// A mirlts-host child on its own socket, and the bench's own connection to it.
class Host {
public:
    // The child starts in this thread's network namespace.
    explicit Host(std::vector<std::string> args = {"--clock", "real"}, int tries = 250) {
        char tmpl[] = "/tmp/mirlts-agent-bench-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        sock_ = dir_ + "/host.sock";
        args.insert(args.begin(), {MIRLTS_HOST_BIN, "--listen", sock_});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execv(MIRLTS_HOST_BIN, argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < tries && !conn_; ++i) {
            try {
                conn_ =
                    std::make_unique<mirlts::ctl::JsonLinesClient>(sock_, "host", "", std::chrono::milliseconds(30000));
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    // SIGTERM first: a real host takes its rules away as it stops.
    ~Host() {
        conn_.reset();
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(dir_);
    }
    bool up() const { return conn_ != nullptr; }
    Json call(const Json& req) { return conn_->request(req); }
    const std::string& sock() const { return sock_; }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_, sock_;
    pid_t pid_ = -1;
    std::unique_ptr<mirlts::ctl::JsonLinesClient> conn_;
};

// The agent on a thread of its own, turning as its main loop does; its CPU time is that thread's.
class AgentThread {
public:
    AgentThread(Host& host, const std::string& rules) {
        std::ofstream(host.file("rules.conf")) << rules;
        AgentConfig cfg;
        cfg.host_socket = host.sock();
        cfg.rules_path = host.file("rules.conf");
        cfg.rules_required = true;
        agent = std::make_unique<Agent>(cfg);
        agent->start();
        thread_ = std::thread([this] {
            ::pthread_getcpuclockid(::pthread_self(), &cpu_clock_);
            ::pthread_setname_np(::pthread_self(), "agent");
            ready_ = true;
            while (!stop_) agent->wait(std::min(agent->step(), std::chrono::milliseconds(100)));
        });
        while (!ready_) std::this_thread::yield();
    }
    ~AgentThread() {
        stop_ = true;
        thread_.join();
    }
    double cpu_seconds() const {
        timespec t{};
        ::clock_gettime(cpu_clock_, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    std::unique_ptr<Agent> agent;

private:
    std::thread thread_;
    std::atomic<bool> stop_{false}, ready_{false};
    clockid_t cpu_clock_{};
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace agent_bench
