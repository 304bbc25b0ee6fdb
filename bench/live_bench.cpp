// The live view's costs: a metrics scrape, the dashboard's page weight, and the agent's CPU while
// five dashboards poll it, each with 1,000 flows and 100 application lines.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "live/assets.h"
#include "live/server.h"

namespace {

using namespace mirlts::live;

Snapshot big_snapshot(size_t flows, size_t lines) {
    Snapshot s;
    s.taken_unix_ms = 1'800'000'000'000;
    s.host = "connected";
    s.high = {123456789, 98765432100};
    s.low = {2345678, 3456789012};
    s.interval_us = 64'000;
    s.last_over = true;
    s.windows_over = 1200;
    s.windows_under = 3400;
    for (int i = 0; i < 300; ++i)
        s.recent_windows.push_back(
            {s.taken_unix_ms - 1000u * (300 - i), 1'200'000, 8'000, 500'000, 1000, true, 64'000});
    for (size_t i = 0; i < lines; ++i) {
        AppLine a;
        a.line = static_cast<uint32_t>(10 + i);
        a.text = R"(app exe=/opt/apps/tool)" + std::to_string(i) + R"( name="tool\x" statis)";
        a.flows = flows / lines;
        a.rx_bytes = 1'000'000 * i;
        a.tx_bytes = 20'000 * i;
        s.apps.push_back(std::move(a));
    }
    for (size_t i = 0; i < flows; ++i) {
        Flow f;
        f.protocol = i % 4 ? "tcp" : "udp";
        f.local = "192.168.1.10:" + std::to_string(40000 + i);
        f.remote = "203.0.113." + std::to_string(i % 250) + ":443";
        f.pid = 1000 + i % 97;
        f.name = "tool" + std::to_string(i % lines);
        f.lines = {static_cast<uint32_t>(10 + i % lines)};
        f.started_unix_ms = s.taken_unix_ms - 1000 * i;
        s.flows.push_back(std::move(f));
    }
    s.flow_starts = s.flow_ends = flows * 3;
    s.filters = flows;
    s.rules = lines;
    return s;
}

ServerOptions on_loopback(bool metrics, bool web, const std::string& token_path) {
    ServerOptions o;
    std::string e;
    if (metrics) o.metrics = parse_endpoint("127.0.0.1:0", e);
    if (web) o.web = parse_endpoint("127.0.0.1:0", e);
    o.token_path = token_path;
    return o;
}

// A directory of this process's own for the token file (the server refuses one others may write to).
std::string scratch_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/mirlts-bench-XXXXXX";
    return mkdtemp(t.data()) ? t : std::string();
}

// A scrape as Prometheus makes it: the agent's copy of its state, the text, and the HTTP round trip.
void BM_MetricsScrape(benchmark::State& state) {
    const Snapshot snap = big_snapshot(1000, 100);
    Server server(on_loopback(true, false, ""), [&] { return snap; });
    server.start();
    httplib::Client c("127.0.0.1", server.metrics_port());
    c.set_keep_alive(true);
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = c.Get("/metrics", httplib::Headers{{"Accept-Encoding", "gzip"}});
        if (!r || r->status != 200) {
            state.SkipWithError("scrape failed");
            break;
        }
        bytes = r->body.size();
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsScrape)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What one poll of a dashboard costs the agent before the HTTP part: the copy and the JSON.
void BM_SnapshotJson(benchmark::State& state) {
    const Snapshot snap = big_snapshot(1000, 100);
    for (auto _ : state) {
        const Snapshot copy = snap;
        benchmark::DoNotOptimize(snapshot_json(copy));
    }
}
BENCHMARK(BM_SnapshotJson)->Unit(benchmark::kMicrosecond);

void BM_DashboardPageWeight(benchmark::State& state) {
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (const Asset& a : assets()) total += a.body.size();
        benchmark::DoNotOptimize(total);
    }
    state.counters["page_bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_DashboardPageWeight);

uint64_t cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th of them.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i == 12) utime = std::stoull(field);
        if (i == 13) stime = std::stoull(field);
    }
    return utime + stime;
}

// The agent's side runs in a process of its own, so its CPU time is counted apart from the five
// clients, which ask what an open dashboard asks: the snapshot every half second, on a kept-alive
// connection, with the cookie.
void BM_DashboardAgentCpu(benchmark::State& state) {
    const std::string dir = scratch_dir();
    const std::string token_path = dir + "/dashboard.token";
    int ready[2];
    if (pipe(ready) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        const Snapshot snap = big_snapshot(1000, 100);
        Server server(on_loopback(false, true, token_path), [&] { return snap; });
        try {
            server.start();
        } catch (const std::exception& e) {
            fprintf(stderr, "%s\n", e.what());
            _exit(1);
        }
        const std::string line = std::to_string(server.web_port()) + " " + server.token() + "\n";
        if (write(ready[1], line.data(), line.size()) < 0) _exit(1);
        close(ready[1]);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char buf[128] = {};
    const ssize_t n = read(ready[0], buf, sizeof buf - 1);
    close(ready[0]);
    int port = 0;
    char token[80] = {};
    if (n <= 0 || sscanf(buf, "%d %79s", &port, token) != 2) {
        state.SkipWithError("the server did not start");
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return;
    }
    const long hz = sysconf(_SC_CLK_TCK);
    const auto span = std::chrono::seconds(10);
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> polls{0}, failures{0};
        const uint64_t t0 = cpu_ticks(child);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> pages;
        for (int p = 0; p < 5; ++p) {
            pages.emplace_back([&, p] {
                httplib::Client c("127.0.0.1", port);
                c.set_keep_alive(true);
                const httplib::Headers h{{"Cookie", std::string("mirlts_token=") + token},
                                         {"Accept-Encoding", "gzip, deflate, br"}};
                // The pages did not open at the same instant.
                std::this_thread::sleep_for(std::chrono::milliseconds(100 * p));
                auto next = std::chrono::steady_clock::now();
                while (!stop.load()) {
                    auto r = c.Get("/api/snapshot", h);
                    (r && r->status == 200 ? polls : failures)++;
                    next += std::chrono::milliseconds(500);
                    std::this_thread::sleep_until(next);
                }
            });
        }
        std::this_thread::sleep_for(span);
        const uint64_t t1 = cpu_ticks(child);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        stop = true;
        for (auto& t : pages) t.join();
        state.SetIterationTime(wall);
        state.counters["agent_cpu_pct"] = 100.0 * static_cast<double>(t1 - t0) / static_cast<double>(hz) / wall;
        state.counters["polls"] = static_cast<double>(polls.load());
        state.counters["failures"] = static_cast<double>(failures.load());
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    unlink(token_path.c_str());
    rmdir(dir.c_str());
}
BENCHMARK(BM_DashboardAgentCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
