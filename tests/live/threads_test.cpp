// The HTTP threads against the agent's state: many pages and scrapes at once while the state
// changes, and a stop in the middle of them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "child.h"
#include "fake_agent.h"
#include "live/server.h"

// The HTTP library comes as Debian built it, without ThreadSanitizer's instrumentation: the
// sanitizer sees only the calls it intercepts there (allocations, memcmp), not the library's own
// synchronisation, and reports races between its worker threads that it cannot judge. Among them are
// its function-local static regexes: built under a guard the sanitizer sees, then read by other
// workers through the guard's inlined fast path, which it does not, in std::regex code instantiated
// here (std::__detail, and the bitset of its bracket matchers). Our side of every request (the
// handlers, the snapshot provider) stays checked; this binary uses no std::regex of its own on those
// threads.
#if defined(__SANITIZE_THREAD__)
#define MIRLTS_LIVE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MIRLTS_LIVE_TSAN 1
#endif
#endif
#ifdef MIRLTS_LIVE_TSAN
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n"
           "race_top:std::__detail::\n"
           "race_top:std::_Base_bitset\n";
}
#endif

namespace mirlts::live {
namespace {

using testing::FakeAgent;

TEST(LiveServerThreads, PagesAndScrapesAtOnceThenAStop) {
    testing::TempDir dir;
    FakeAgent agent;
    ServerOptions o;
    std::string e;
    o.metrics = parse_endpoint("127.0.0.1:0", e);
    o.web = parse_endpoint("127.0.0.1:0", e);
    o.token_path = dir.path() + "/dashboard.token";
    Server server(o, [&] { return agent.snapshot(); });
    server.start();

    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, bad{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (uint64_t i = 0; !stop; ++i) {
            agent.add_flow(FakeAgent::flow("198.51.100.1:" + std::to_string(i % 60000), i, "churn", {5}));
            if (i % 2) agent.end_flow("198.51.100.1:" + std::to_string((i - 1) % 60000));
            agent.set_traffic(1000 * (i % 7), 100);
        }
    });
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            const bool page = t % 2;
            httplib::Client c("127.0.0.1", page ? server.web_port() : server.metrics_port());
            const httplib::Headers h{{"Cookie", "mirlts_token=" + server.token()}};
            while (!stop) {
                auto r = c.Get(page ? "/api/snapshot" : "/metrics", h);
                (r && r->status == 200 && !r->body.empty() ? ok : bad)++;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Stopped while requests are in flight: it returns, and nothing answers afterwards.
    server.stop();
    const int answered = ok.load();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_GT(answered, 20);
    httplib::Client after("127.0.0.1", server.metrics_port());
    EXPECT_FALSE(after.Get("/metrics"));
}

}  // namespace
}  // namespace mirlts::live
