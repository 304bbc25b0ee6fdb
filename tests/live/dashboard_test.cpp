// The dashboard in a real headless browser: it loads without an error, follows traffic and flows
// within two seconds, stays usable with a thousand flows, and gives nothing without the token.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "browser.h"
#include "child.h"
#include "fake_agent.h"
#include "live/server.h"

namespace mirlts::live {
namespace {

using nlohmann::json;
using testing::Browser;
using testing::FakeAgent;
using testing::Page;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

#define NEED_CHROMIUM()                        \
    if (access(testing::kChromium, X_OK) != 0) \
    GTEST_SKIP() << testing::kChromium << " is missing (Debian package chromium)"

struct Dashboard {
    TempDir dir;
    FakeAgent agent;
    Server server;
    Dashboard() : server(options(dir.path()), [this] { return agent.snapshot(); }) { server.start(); }
    static ServerOptions options(const std::string& dir) {
        ServerOptions o;
        std::string e;
        o.web = parse_endpoint("127.0.0.1:0", e);
        o.token_path = dir + "/dashboard.token";
        return o;
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server.web_port()); }
};

// What the test reads off the page: pixels of the high queue's colour on the windows chart (all of
// them, and in the newest window's slot at the right), the flows table, and the viewer's row.
constexpr const char* kState = R"JS((() => {
  const c = document.getElementById('windows'), d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const hex = getComputedStyle(document.documentElement).getPropertyValue('--high').trim();
  const want = [1, 3, 5].map((i) => parseInt(hex.substr(i, 2), 16));
  let all = 0, recent = 0;
  for (let y = 0; y < c.height; y++) for (let x = 0; x < c.width; x++) {
    const i = (y * c.width + x) * 4;
    if (d[i] === want[0] && d[i + 1] === want[1] && d[i + 2] === want[2]) { all++; if (x >= c.width - 8 - 10) recent++; }
  }
  const rows = [...document.querySelectorAll('#flows tbody tr')];
  const viewer = rows.find((r) => r.cells[2].textContent === '203.0.113.5:443');
  const app = document.querySelector('#apps tbody tr');
  return { all, recent, rows: rows.length, viewer: viewer ? [...viewer.cells].map((td) => td.textContent) : null,
           status: document.getElementById('status').textContent, search: location.search,
           app: app ? [...app.cells].map((td) => td.textContent) : null };
})())JS";

// Polls the page until `done` holds; returns the time it took, or nothing after `limit`.
template <class Pred>
std::optional<std::chrono::milliseconds> until(Page& page, Pred done, std::chrono::milliseconds limit, json& state) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
        state = page.eval(kState);
        if (done(state)) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s + "\n";
    return out;
}

TEST(LiveDashboard, FollowsTrafficAndFlowsWithAThousandFlows) {
    NEED_CHROMIUM();
    Dashboard d;
    for (uint64_t i = 0; i < 1000; ++i) {
        auto f = FakeAgent::flow("198.51.100." + std::to_string(i % 250) + ":" + std::to_string(8000 + i),
                                 2000 + i % 40, i % 3 ? "backup" : "sync<b>&amp;", {5});
        f.protocol = i % 4 ? "tcp" : "udp";
        d.agent.add_flow(std::move(f));
    }
    TempDir bdir;
    Browser browser(bdir.path());
    Page& page = browser.open(false);
    page.navigate(d.server.dashboard_url());

    json s;
    const auto limit = std::chrono::milliseconds(2000);
    ASSERT_TRUE(until(
        page,
        [](const json& s) { return s["rows"] == 1000 && s["status"].get<std::string>().rfind("updated", 0) == 0; },
        std::chrono::seconds(5), s))
        << s.dump() << "\n"
        << joined(page.errors());
    EXPECT_EQ(s["all"], 0) << "high-queue bars before any traffic";
    EXPECT_EQ(s["search"], "") << "the token stays in the address bar";
    // Names are shown as text, never as markup.
    EXPECT_EQ(page.eval("document.querySelectorAll('#flows b').length"), 0);

    // Traffic starts with the viewer's flow: its row and its high-queue bars appear.
    d.agent.add_flow(FakeAgent::flow("203.0.113.5:443", 1200, "viewer", {3}));
    d.agent.set_traffic(400'000, 60'000);
    auto took = until(
        page, [](const json& s) { return s["recent"] > 0 && s["rows"] == 1001 && !s["viewer"].is_null(); }, limit, s);
    ASSERT_TRUE(took) << s.dump();
    std::cout << "traffic shown after " << took->count() << " ms\n";
    EXPECT_EQ(s["viewer"], json::array({"tcp", "192.168.1.10:41200", "203.0.113.5:443", "1200", "viewer", "3", "0s"}));
    // The application line's rate comes with the next samples.
    ASSERT_TRUE(until(
        page, [](const json& s) { return s["app"].is_array() && s["app"][3] != "-" && s["app"][2] == "1"; }, limit, s))
        << s.dump();
    EXPECT_EQ(s["app"][0], "3");
    EXPECT_EQ(s["app"][1], FakeAgent::kViewer);

    // A few windows of it, then the picture for the record.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::filesystem::create_directories(MIRLTS_LIVE_OUT_DIR);
    page.screenshot(std::string(MIRLTS_LIVE_OUT_DIR) + "/dashboard.png");

    // The flow ends and its traffic with it: the row goes, the newest window has no high queue.
    d.agent.end_flow("203.0.113.5:443");
    d.agent.set_traffic(0, 60'000);
    took = until(
        page, [](const json& s) { return s["recent"] == 0 && s["rows"] == 1000 && s["viewer"].is_null(); }, limit, s);
    ASSERT_TRUE(took) << s.dump();
    std::cout << "flow end shown after " << took->count() << " ms\n";
    EXPECT_GT(s["all"], 0) << "the earlier windows' bars stay on the chart";

    // The table's filter narrows a thousand rows.
    page.eval(
        "(() => { const i = document.getElementById('flow-filter'); i.value = 'udp'; i.dispatchEvent(new "
        "Event('input')); })()");
    EXPECT_EQ(page.eval("[...document.querySelectorAll('#flows tbody tr')].filter((r) => !r.hidden).length"), 250);
    EXPECT_EQ(page.eval("document.getElementById('flow-count').textContent"), "(250 of 1000)");

    const auto errors = page.errors();
    EXPECT_TRUE(errors.empty()) << joined(errors);
}

TEST(LiveDashboard, RefusesEveryRequestWithoutTheToken) {
    NEED_CHROMIUM();
    Dashboard d;
    TempDir bdir;
    Browser browser(bdir.path());
    const std::string status = "performance.getEntriesByType('navigation')[0].responseStatus";
    Page& stranger = browser.open(true);
    for (const std::string& path :
         std::vector<std::string>{"/", "/?token=" + std::string(64, '0'), "/api/snapshot", "/app.js"}) {
        SCOPED_TRACE(path);
        stranger.navigate(d.base() + path);
        EXPECT_EQ(stranger.eval(status), 403);
        EXPECT_EQ(stranger.eval("document.body.innerText.startsWith('403 forbidden')"), true);
    }

    // The owner's page: the cookie it was given carries the page's own requests, and its script
    // cannot read it.
    Page& owner = browser.open(true);
    owner.navigate(d.server.dashboard_url());
    EXPECT_EQ(owner.eval(status), 200);
    EXPECT_EQ(owner.eval("fetch('/api/snapshot').then((r) => r.status)"), 200);
    EXPECT_EQ(owner.eval("document.cookie"), "");
    EXPECT_TRUE(owner.errors().empty()) << joined(owner.errors());
    EXPECT_EQ(owner.eval("fetch('/api/snapshot', {method: 'POST'}).then((r) => r.status)"), 405);
    // The stranger's context still has no cookie.
    EXPECT_EQ(stranger.eval("fetch('/api/snapshot').then((r) => r.status)"), 403);
}

#if defined(MIRLTS_AGENT_BIN) && defined(MIRLTS_HOST_BIN)
// The real agent on the simulated host with the demo's programs: its printed address opens the
// page, which then shows the programs' flows and lines and the download's windows.
TEST(LiveDashboard, ShowsTheAgentOnTheSimulatedHost) {
    NEED_CHROMIUM();
    TempDir dir;
    const std::string run = dir.path() + "/run", log = dir.path() + "/agent.log";
    std::ofstream(dir.path() + "/rules.conf") << "app name=viewer.exe rx\n"
                                                 "app name=backup.exe lowq\n"
                                                 "app name=viewer.exe statis\n"
                                                 "throttle window=500ms rate=100k/s step=2\n";
    testing::Child host({MIRLTS_HOST_BIN, "--listen", run + "/host.sock", "--traffic", "demo"},
                        dir.path() + "/host.log");
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (testing::read_file(dir.path() + "/host.log").find("listening on") == std::string::npos &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int port = testing::free_port();
    testing::Child agent({MIRLTS_AGENT_BIN, "--host-socket", run + "/host.sock", "--rules", dir.path() + "/rules.conf",
                          "--listen", run + "/agent.sock", "--web", "127.0.0.1:" + std::to_string(port)},
                         log);
    std::smatch m;
    const std::regex ready("mirlts-agent: dashboard at (http://127\\.0\\.0\\.1:[0-9]+/\\?token=([0-9a-f]+))\n");
    std::string text;
    while (!std::regex_search(text = testing::read_file(log), m, ready) && Clock::now() < deadline && agent.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(m.empty()) << text;
    const std::string url = m[1], token = m[2];
    EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token);
    // The token's file, beside the agent's socket, for its user only.
    struct stat st {};
    ASSERT_EQ(stat((run + "/dashboard.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::read_file(run + "/dashboard.token"), token + "\n");

    TempDir bdir;
    Browser browser(bdir.path());
    Page& stranger = browser.open(true);
    stranger.navigate("http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(stranger.eval("performance.getEntriesByType('navigation')[0].responseStatus"), 403);

    Page& page = browser.open(false);
    page.navigate(url);
    json s;
    const auto names = [](const json& s) {
        std::set<std::string> out;
        for (const auto& row : s["names"]) out.insert(row.get<std::string>());
        return out;
    };
    const std::string probe =
        std::string("Object.assign(") + kState +
        ", {names: [...document.querySelectorAll('#flows tbody tr')].map((r) => r.cells[4].textContent),"
        " apps: document.querySelectorAll('#apps tbody tr').length})";
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(10)) {
        s = page.eval(probe);
        if (names(s).count("viewer.exe") && names(s).count("backup.exe") && s["apps"] == 3 && s["all"] > 0 &&
            s["app"].is_array() && s["app"][3] != "-")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(names(s).count("viewer.exe") && names(s).count("backup.exe")) << s.dump();
    EXPECT_EQ(s["apps"], 3) << s.dump();
    EXPECT_GT(s["all"], 0) << "no high-queue bars: " << s.dump();
    // The viewer's line: its download's rate, once the agent has read its counters twice.
    EXPECT_NE(s["app"][3], "-") << s.dump();
    std::filesystem::create_directories(MIRLTS_LIVE_OUT_DIR);
    page.screenshot(std::string(MIRLTS_LIVE_OUT_DIR) + "/dashboard-agent.png");
    EXPECT_TRUE(page.errors().empty()) << joined(page.errors());
}
#endif

}  // namespace
}  // namespace mirlts::live
