// The dashboard in a real headless browser: it loads without an error, follows traffic and flows
// within two seconds, stays usable with a thousand flows, and gives nothing without the token.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

#define NEED_CHROMIUM()                     \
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
        auto f = FakeAgent::flow("198.51.100." + std::to_string(i % 250) + ":" + std::to_string(8000 + i), 2000 + i % 40,
                                 i % 3 ? "backup" : "sync<b>&amp;", {5});
        f.protocol = i % 4 ? "tcp" : "udp";
        d.agent.add_flow(std::move(f));
    }
    TempDir bdir;
    Browser browser(bdir.path());
    Page& page = browser.open(false);
    page.navigate(d.server.dashboard_url());

    json s;
    const auto limit = std::chrono::milliseconds(2000);
    ASSERT_TRUE(until(page, [](const json& s) { return s["rows"] == 1000 && s["status"].get<std::string>().rfind("updated", 0) == 0; },
                      std::chrono::seconds(5), s))
        << s.dump() << "\n" << joined(page.errors());
    EXPECT_EQ(s["all"], 0) << "high-queue bars before any traffic";
    EXPECT_EQ(s["search"], "") << "the token stays in the address bar";
    // Names are shown as text, never as markup.
    EXPECT_EQ(page.eval("document.querySelectorAll('#flows b').length"), 0);

    // Traffic starts with the viewer's flow: its row and its high-queue bars appear.
    d.agent.add_flow(FakeAgent::flow("203.0.113.5:443", 1200, "viewer", {3}));
    d.agent.set_traffic(400'000, 60'000);
    auto took = until(page, [](const json& s) { return s["recent"] > 0 && s["rows"] == 1001 && !s["viewer"].is_null(); }, limit, s);
    ASSERT_TRUE(took) << s.dump();
    std::cout << "traffic shown after " << took->count() << " ms\n";
    EXPECT_EQ(s["viewer"], json::array({"tcp", "192.168.1.10:41200", "203.0.113.5:443", "1200", "viewer", "3", "0s"}));
    // The application line's rate comes with the next samples.
    ASSERT_TRUE(until(page, [](const json& s) { return s["app"].is_array() && s["app"][3] != "-" && s["app"][2] == "1"; }, limit, s))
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
    took = until(page, [](const json& s) { return s["recent"] == 0 && s["rows"] == 1000 && s["viewer"].is_null(); }, limit, s);
    ASSERT_TRUE(took) << s.dump();
    std::cout << "flow end shown after " << took->count() << " ms\n";
    EXPECT_GT(s["all"], 0) << "the earlier windows' bars stay on the chart";

    // The table's filter narrows a thousand rows.
    page.eval("(() => { const i = document.getElementById('flow-filter'); i.value = 'udp'; i.dispatchEvent(new Event('input')); })()");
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
    for (const std::string& path : std::vector<std::string>{"/", "/?token=" + std::string(64, '0'), "/api/snapshot", "/app.js"}) {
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

}  // namespace
}  // namespace mirlts::live
