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

#include "agent_bench_common.h"

namespace {

using namespace mirlts::agent;
using namespace agent_bench;

// A process the simulated host knows, named as the rules' `name=` sees it.
void add_process(Host& host, uint64_t pid, const std::string& name) {
    host.call(
        {{"op", "process_add"}, {"pid", pid}, {"image", "\\Device\\HarddiskVolume1\\apps\\" + name}, {"short", name}});
}

std::string local_of(int i) { return "10.1." + std::to_string(i / 60000) + ".1:" + std::to_string(1024 + i % 60000); }

// 200 new flows a second of a matched application, each closed 100 ms later. The latency is from
// the flow's open to the first inbound packet delivered with the rx filter's priority 7, probed by
// a packet every 100 us.
void BM_AgentFlowStartToFilter(benchmark::State& state) {
    for (auto _ : state) {
        Host host;
        add_process(host, 100, "viewer");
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
        add_process(host, 100, "viewer");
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
            add_process(host, 1000 + i, name);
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
