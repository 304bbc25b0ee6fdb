// The agent's costs, with the agent in this process and a mirlts-host on the real clock as a child:
// how soon a flow's first packet carries its application filter's effect at 200 new flows a second,
// the agent's CPU meanwhile, its memory per followed flow, and what a one-line reload of a
// 1,000-line file asks of the driver.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent.h"
#include "controller/json_lines.h"

namespace {

using namespace mirlts::agent;
using Clock = std::chrono::steady_clock;

// A mirlts-host child on its own socket, and the bench's own connection to it.
class Host {
public:
    Host() {
        char tmpl[] = "/tmp/mirlts-agent-bench-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        sock_ = dir_ + "/host.sock";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(MIRLTS_HOST_BIN, MIRLTS_HOST_BIN, "--listen", sock_.c_str(), "--clock", "real", nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 250 && !conn_; ++i) {
            try {
                conn_ =
                    std::make_unique<mirlts::ctl::JsonLinesClient>(sock_, "host", "", std::chrono::milliseconds(30000));
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    ~Host() {
        conn_.reset();
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(dir_);
    }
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

std::string local_of(int i) { return "10.1." + std::to_string(i / 60000) + ".1:" + std::to_string(1024 + i % 60000); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// 200 new flows a second of a matched application, each closed 100 ms later. The latency is from
// the flow's open to the first inbound packet delivered with the rx filter's priority 7, probed by
// a packet every 100 us.
void BM_AgentFlowStartToFilter(benchmark::State& state) {
    for (auto _ : state) {
        Host host;
        host.call({{"op", "process_add"},
                   {"pid", 100},
                   {"image", "\\Device\\HarddiskVolume1\\apps\\viewer"},
                   {"short", "viewer"}});
        AgentThread a(host, "app name=viewer rx\n");
        std::vector<double> latencies;
        std::vector<std::pair<Clock::time_point, uint64_t>> open;
        uint64_t wire_next = host.call({{"op", "wire"}, {"since", UINT64_MAX}})["next"];
        const int kFlows = static_cast<int>(state.range(0));
        const auto period = std::chrono::microseconds(5000);  // 200 a second
        double cpu0 = a.cpu_seconds();
        auto t_start = Clock::now();
        for (int i = 0; i < kFlows; ++i) {
            auto slot = t_start + period * i;
            std::this_thread::sleep_until(slot);
            auto t0 = Clock::now();
            uint64_t flow = host.call({{"op", "flow_open"},
                                       {"proto", "tcp"},
                                       {"direction", "out"},
                                       {"local", local_of(i)},
                                       {"remote", "10.9.0.2:443"},
                                       {"pid", 100}})["flow"];
            for (bool seen = false; !seen && Clock::now() - t0 < std::chrono::seconds(1);) {
                host.call({{"op", "recv"}, {"flow", flow}, {"payload", 10}});
                Json wire = host.call({{"op", "wire"}, {"since", wire_next}});
                wire_next = wire["next"];
                for (const auto& p : wire["packets"])
                    if (p["flow"] == flow && p["priority"] == 7) seen = true;
                if (seen)
                    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                else
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            open.emplace_back(t0, flow);
            while (!open.empty() && Clock::now() - open.front().first > std::chrono::milliseconds(100)) {
                host.call({{"op", "flow_close"}, {"flow", open.front().second}});
                open.erase(open.begin());
            }
        }
        double wall = std::chrono::duration<double>(Clock::now() - t_start).count();
        double cpu = a.cpu_seconds() - cpu0;
        state.SetIterationTime(wall);
        state.counters["p50_ns"] = percentile(latencies, 0.50) * 1e3;
        state.counters["p99_ns"] = percentile(latencies, 0.99) * 1e3;
        state.counters["missed"] = static_cast<double>(kFlows - static_cast<int>(latencies.size()));
        state.counters["agent_cpu_pct"] = 100.0 * cpu / wall;
    }
}
BENCHMARK(BM_AgentFlowStartToFilter)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 10,000 flows of a matched application open at once: the agent's heap growth per flow.
void BM_AgentMemoryPerFlow(benchmark::State& state) {
    for (auto _ : state) {
        Host host;
        host.call({{"op", "process_add"},
                   {"pid", 100},
                   {"image", "\\Device\\HarddiskVolume1\\apps\\viewer"},
                   {"short", "viewer"}});
        AgentThread a(host, "app name=viewer rx\n");
        const int kFlows = 10000;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        size_t before = ::mallinfo2().uordblks;
        auto t0 = Clock::now();
        for (int i = 0; i < kFlows; ++i)
            host.call({{"op", "flow_open"},
                       {"proto", "tcp"},
                       {"direction", "out"},
                       {"local", local_of(i)},
                       {"remote", "10.9.0.2:443"},
                       {"pid", 100}});
        while (a.agent->status_json()["filters"] != kFlows && Clock::now() - t0 < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        size_t after = ::mallinfo2().uordblks;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        state.counters["filters"] = a.agent->status_json()["filters"].get<double>();
        state.counters["bytes_per_flow"] = (static_cast<double>(after) - static_cast<double>(before)) / kFlows;
    }
}
BENCHMARK(BM_AgentMemoryPerFlow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A 1,000-line file, each line an application with one open flow; one line changes.
void BM_AgentOneLineReload(benchmark::State& state) {
    for (auto _ : state) {
        Host host;
        std::string rules;
        for (int i = 0; i < 1000; ++i) {
            std::string name = "app" + std::to_string(i);
            host.call({{"op", "process_add"},
                       {"pid", 1000 + i},
                       {"image", "\\Device\\HarddiskVolume1\\apps\\" + name},
                       {"short", name}});
            host.call({{"op", "flow_open"},
                       {"proto", "tcp"},
                       {"direction", "out"},
                       {"local", local_of(i)},
                       {"remote", "10.9.0.2:443"},
                       {"pid", 1000 + i}});
            rules += "app name=" + name + " lowq\n";
        }
        AgentThread a(host, rules);
        auto t0 = Clock::now();
        while (a.agent->status_json()["filters"] != 1000 && Clock::now() - t0 < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        uint64_t before = a.agent->counts().requests;
        std::string changed = rules;
        changed.replace(changed.find("app name=app500 lowq"), 20, "app name=app500 tx-prio 4");
        std::ofstream(host.file("rules.conf")) << changed;
        auto r0 = Clock::now();
        a.agent->reload();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - r0).count());
        state.counters["requests"] = static_cast<double>(a.agent->counts().requests - before);
        state.counters["filters"] = a.agent->status_json()["filters"].get<double>();
    }
}
BENCHMARK(BM_AgentOneLineReload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
