// A real Prometheus server scrapes the metrics every second; its query API must then show what the
// agent counted. promtool checks the exposition and the fleet documentation's example files.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "child.h"
#include "fake_agent.h"
#include "live/metrics.h"
#include "live/server.h"

namespace mirlts::live {
namespace {

using nlohmann::json;
using testing::Child;
using testing::FakeAgent;
using testing::TempDir;

// Each server test puts a metrics endpoint on a loopback port, either an in-process Server fed by
// a FakeAgent or the real agent binary, and starts a Prometheus child that scrapes it. The
// assertions then go through Prometheus's HTTP query API, so they cover the exposition, its
// parsing and the labels together. Wait for readiness first, then poll, because a range query
// needs several scrapes before it says anything. Small helpers turn the JSON results into numbers.
// The promtool tests need no server: they run a shell command and judge its exit status.
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in; it
// has to be used directly in the test body.
#define NEED(program) \
    if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is missing (Debian package prometheus)"

// Runs a command, returns its exit status with its output in `out`.
int run(const std::string& cmd, std::string& out) {
    out.clear();
    // The redirection binds to the last command of the string: in "cd dir && promtool ..." it
    // captures promtool's errors, not those of cd.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // This is the wait status, not the bare exit code: on Linux an exit code of 1 arrives here as
    // 256. Compare it with 0 only.
    return pclose(p);
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    // A single quote can't be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class PrometheusServer {
public:
    explicit PrometheusServer(const std::string& target) : port_(testing::free_port()) {
        const std::string config = dir_.path() + "/prometheus.yml";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the child below reads it.
        std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                 "scrape_configs:\n  - job_name: mirlts\n    static_configs:\n"
                                 "      - targets: ['"
                              << target << "']\n";
        child_ = std::make_unique<Child>(
            std::vector<std::string>{kPrometheus, "--config.file=" + config,
                                     "--storage.tsdb.path=" + dir_.path() + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"},
            log());
        // Constructing the client does not connect, so it may come before the server listens. The
        // timeouts are in seconds and bound each request, so the polling loops below can overrun
        // their limit by one request.
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_connection_timeout(1);
        client_->set_read_timeout(5);
    }

    std::string log() const { return dir_.path() + "/prometheus.log"; }

    bool wait_ready(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // A child that exits early, for example over a rejected configuration, ends the wait at
        // once instead of using up the limit.
        while (std::chrono::steady_clock::now() < end && child_->running()) {
            if (auto r = client_->Get("/-/ready"); r && r->status == 200) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The data of an instant query, or null when the server did not answer.
    json query(const std::string& q) {
        // Passing the query as Params lets the library percent-encode it; PromQL's braces, quotes
        // and brackets can't go into a URL raw.
        auto r = client_->Get("/api/v1/query", httplib::Params{{"query", q}}, httplib::Headers{});
        if (!r || r->status != 200) return nullptr;
        // With exceptions turned off, a malformed body gives a discarded value, which the next
        // line turns into null.
        const json j = json::parse(r->body, nullptr, false);
        if (j.is_discarded() || j["status"] != "success") return nullptr;
        return j["data"]["result"];
    }

    // Polls a query until `done` holds for its result.
    template <class Pred>
    json until(const std::string& q, Pred done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        json last;
        while (std::chrono::steady_clock::now() < end) {
            last = query(q);
            // The array check keeps a failed query's null away from the predicate.
            if (last.is_array() && done(last)) return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        // On timeout the last result comes back even though it did not satisfy the predicate, so
        // callers must test it again; it also gives them something to print.
        return last;
    }

private:
    // Declaration order matters: members are destroyed in reverse, so the client and the child go
    // before the directory that holds the child's configuration, data and log.
    TempDir dir_;
    int port_;
    std::unique_ptr<Child> child_;
    std::unique_ptr<httplib::Client> client_;
};

// The samples of a range vector's one series, as numbers.
std::vector<double> values(const json& result) {
    std::vector<double> out;
    if (result.size() != 1) return out;
    // Each sample is a pair of timestamp and value, with the value as a string:
    // [[100,"12"],[101,"15"]] gives {12, 15}. No series, or more than one, gives an empty vector.
    for (const auto& v : result[0]["values"]) out.push_back(std::stod(v[1].get<std::string>()));
    return out;
}

// Strictly rising: {5, 7, 9} passes with at_least 3, {5, 7, 7} does not.
bool rising(const std::vector<double>& v, size_t at_least) {
    if (v.size() < at_least) return false;
    for (size_t i = 1; i < v.size(); ++i) {
        if (v[i] <= v[i - 1]) return false;
    }
    return true;
}

TEST(LivePrometheus, ScrapesRisingCountersAndApplicationLabels) {
    NEED(kPrometheus);
    FakeAgent agent;
    ServerOptions o;
    std::string e;
    o.metrics = parse_endpoint("127.0.0.1:0", e);
    // The provider captures the agent by reference, so the agent is declared first and outlives
    // the server.
    Server server(o, [&] { return agent.snapshot(); });
    server.start();
    PrometheusServer prom("127.0.0.1:" + std::to_string(server.metrics_port()));
    ASSERT_TRUE(prom.wait_ready(std::chrono::seconds(30))) << testing::read_file(prom.log());

    agent.add_flow(FakeAgent::flow("203.0.113.5:443", 1200, "viewer", {3}));
    agent.set_traffic(400'000, 30'000);
    auto scrapes = prom.until(R"(mirlts_frames_total{queue="high"}[20s])",
                              [](const json& r) { return rising(values(r), 4); }, std::chrono::seconds(40));
    EXPECT_TRUE(rising(values(scrapes), 4)) << scrapes.dump() << "\n" << testing::read_file(prom.log());
    // One query without polling is enough here: the wait above has already let several scrapes
    // build up.
    auto low = prom.query(R"(mirlts_bytes_total{queue="low"}[20s])");
    EXPECT_TRUE(rising(values(low), 3)) << low.dump();
    // Prometheus writes the up series itself, with 1 for a target whose last scrape succeeded.
    auto up = prom.query(R"(up{job="mirlts"})");
    ASSERT_EQ(up.size(), 1u) << up.dump();
    EXPECT_EQ(up[0]["value"][1], "1");

    // The application series with the line's text as written, quotes and backslashes included.
    auto bytes = prom.query("sort_desc(mirlts_app_bytes_total)");
    ASSERT_EQ(bytes.size(), 2u) << bytes.dump();
    for (const auto& s : bytes) {
        EXPECT_EQ(s["metric"]["line"], "3");
        EXPECT_EQ(s["metric"]["app"], FakeAgent::kViewer);
        EXPECT_EQ(s["metric"]["job"], "mirlts");
    }
    // sort_desc puts the larger value first, so these two positions also check that more bytes
    // were received than sent.
    EXPECT_EQ(bytes[0]["metric"]["direction"], "rx");
    EXPECT_EQ(bytes[1]["metric"]["direction"], "tx");
    auto rx_rate =
        prom.until(R"(rate(mirlts_app_bytes_total{direction="rx"}[5s]))",
                   [](const json& r) { return r.size() == 1 && std::stod(r[0]["value"][1].get<std::string>()) > 0; },
                   std::chrono::seconds(10));
    ASSERT_EQ(rx_rate.size(), 1u) << rx_rate.dump();

    auto flows = prom.query("mirlts_app_flows");
    ASSERT_EQ(flows.size(), 2u) << flows.dump();
    std::map<std::string, std::pair<std::string, std::string>> by_line;
    // Keyed by line number, so the checks don't depend on the order in which the series are
    // returned.
    for (const auto& s : flows) by_line[s["metric"]["line"]] = {s["metric"]["app"], s["value"][1]};
    EXPECT_EQ(by_line["3"], std::make_pair(std::string(FakeAgent::kViewer), std::string("1")));
    EXPECT_EQ(by_line["5"], std::make_pair(std::string(FakeAgent::kBackup), std::string("0")));
}

#if defined(MIRLTS_AGENT_BIN) && defined(MIRLTS_HOST_BIN)
// Waits until the file holds `text`; false after `limit` or when the child has gone.
bool wait_for_text(const std::string& file, const std::string& text, Child& child, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // The file is searched before the child is checked, so text written just before an exit is
        // still found.
        if (testing::read_file(file).find(text) != std::string::npos) return true;
        if (!child.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

double value_of(const json& result) {
    // Minus one stands for "not exactly one series", which keeps a missing series apart from a
    // counted 0.
    return result.size() == 1 ? std::stod(result[0]["value"][1].get<std::string>()) : -1;
}

// The real agent on the simulated host with the demo's programs running: the download (high queue,
// counted per application), the upload (low queue), and a line whose text needs escaping.
TEST(LivePrometheus, ScrapesTheAgentOnTheSimulatedHost) {
    NEED(kPrometheus);
    TempDir dir;
    const std::string run = dir.path() + "/run";
    // Line numbers count the comment too.
    std::ofstream(dir.path() + "/rules.conf") << "# the demo's programs\n"
                                                 "app name=viewer.exe rx\n"
                                                 "app name=backup.exe lowq\n"
                                                 "app name=viewer.exe statis\n"
                                                 "app name=\"quoted\\name\" statis\n"
                                                 "throttle window=500ms rate=300k/s step=2\n";
    Child host({MIRLTS_HOST_BIN, "--listen", run + "/host.sock", "--traffic", "demo"}, dir.path() + "/host.log");
    ASSERT_TRUE(wait_for_text(dir.path() + "/host.log", "listening on", host, std::chrono::seconds(20)))
        << testing::read_file(dir.path() + "/host.log");
    // The port is picked beforehand because both the agent's command line and the Prometheus
    // target need it.
    const int metrics_port = testing::free_port();
    Child agent({MIRLTS_AGENT_BIN, "--host-socket", run + "/host.sock", "--rules", dir.path() + "/rules.conf",
                 "--listen", run + "/agent.sock", "--metrics", "127.0.0.1:" + std::to_string(metrics_port)},
                dir.path() + "/agent.log");
    ASSERT_TRUE(
        wait_for_text(dir.path() + "/agent.log", "mirlts-agent: ready, 5 rules", agent, std::chrono::seconds(20)))
        << testing::read_file(dir.path() + "/agent.log");

    PrometheusServer prom("127.0.0.1:" + std::to_string(metrics_port));
    ASSERT_TRUE(prom.wait_ready(std::chrono::seconds(30))) << testing::read_file(prom.log());
    // The download comes and goes, so the counter may stand still between two scrapes; over the
    // range it must have grown.
    auto grew = [](const json& r) {
        const auto v = values(r);
        // Equal neighbours are allowed: 10, 10, 15, 15 passes here, while rising() would refuse
        // it.
        return v.size() >= 4 && v.back() > v.front() && std::is_sorted(v.begin(), v.end());
    };
    auto high = prom.until(R"(mirlts_frames_total{queue="high"}[20s])", grew, std::chrono::seconds(40));
    EXPECT_TRUE(grew(high)) << high.dump() << "\n" << testing::read_file(prom.log());
    auto low = prom.until(R"(mirlts_bytes_total{queue="low"}[20s])", grew, std::chrono::seconds(10));
    EXPECT_TRUE(grew(low)) << low.dump();

    auto viewer = prom.query(R"(mirlts_app_bytes_total{line="4",app="app name=viewer.exe statis",direction="rx"})");
    EXPECT_GT(value_of(viewer), 0) << viewer.dump();
    auto backup = prom.query(R"(mirlts_app_flows{line="3",app="app name=backup.exe lowq"})");
    EXPECT_EQ(value_of(backup), 1) << backup.dump();
    // No statis line counts the backup: no byte series for it.
    EXPECT_EQ(prom.query(R"(mirlts_app_bytes_total{line="3"})").size(), 0u);
    auto quoted = prom.query(R"(mirlts_app_flows{line="5"})");
    ASSERT_EQ(quoted.size(), 1u) << quoted.dump();
    // The label must come back exactly as in the rules file, with one backslash and plain quotes,
    // after escaping by the agent and unescaping by Prometheus.
    EXPECT_EQ(quoted[0]["metric"]["app"], R"(app name="quoted\name" statis)");
    EXPECT_EQ(value_of(quoted), 0);
    EXPECT_GE(value_of(prom.query(R"(mirlts_flow_events_total{event="start"})")), 3);
    EXPECT_EQ(value_of(prom.query("mirlts_host_connected")), 1);
}
#endif

TEST(LivePrometheus, ExpositionPassesPromtool) {
    NEED(kPromtool);
    FakeAgent agent;
    agent.add_flow(FakeAgent::flow("203.0.113.5:443", 1200, "viewer", {3, 5}));
    Snapshot s = agent.snapshot();
    // The exposition format is line-based, so a raw newline or quote in a label value would break
    // the sample; both need escaping.
    s.apps.push_back({9, "app name=\"odd\nline\" statis", 0, 1, 2});
    // A lone 0xE9 byte is not valid UTF-8, which the format requires of label values.
    s.apps.push_back({10, "app name=caf\xE9 statis", 0, 3, 4});
    TempDir dir;
    const std::string file = dir.path() + "/metrics.txt";
    std::ofstream(file) << render_metrics(s);
    std::string out;
    // promtool check metrics reads the exposition from standard input, hence the redirection.
    EXPECT_EQ(run(std::string(kPromtool) + " check metrics < " + shell_quote(file), out), 0) << out;
}

TEST(LivePrometheus, FleetExamplesPassPromtool) {
    NEED(kPromtool);
    const std::string docs = MIRLTS_DOCS_DIR;
    std::string out;
    EXPECT_EQ(run(std::string(kPromtool) + " check config " + shell_quote(docs + "/fleet/prometheus.yml"), out), 0)
        << out;
    EXPECT_EQ(run(std::string(kPromtool) + " check rules " + shell_quote(docs + "/fleet/mirlts-rules.yml"), out), 0)
        << out;
    // The rules' own unit tests: the alert fires on windows over budget and stays quiet without.
    EXPECT_EQ(run("cd " + shell_quote(docs + "/fleet") + " && " + kPromtool + " test rules mirlts-rules-test.yml", out),
              0)
        << out;
}

}  // namespace
}  // namespace mirlts::live
