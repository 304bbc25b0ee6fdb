// The live view without outside programs: the exposition text, addresses and options, the token
// file, and the HTTP rules of both servers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "child.h"
#include "fake_agent.h"
#include "live/metrics.h"
#include "live/options.h"
#include "live/server.h"
#include "live/token.h"

namespace mirlts::live {
namespace {

using testing::FakeAgent;
using testing::TempDir;

// Newlines are put around both strings, so a match has to cover a whole line: "x 1" is not found
// in a text holding only "x 10". The one put before the text lets its first line match too, while
// the last line matches only if the text itself ends in a newline.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The expected strings also fix how bad UTF-8 is replaced: one U+FFFD (EF BF BD) for each byte,
// not one for each broken sequence. The cut sequence E2 82 therefore gives two of them, and the
// three bytes of the surrogate give three.
TEST(LiveMetrics, EscapesLabelValues) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"plain", "app name=x rx", "app name=x rx"},
        {"quote", R"(name="a b")", R"(name=\"a b\")"},
        {"backslash", R"(C:\Apps\x)", R"(C:\\Apps\\x)"},
        {"newline", "a\nb", R"(a\nb)"},
        {"utf8 kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"stray byte", "a\xFFz", "a\xEF\xBF\xBDz"},
        {"cut sequence", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_label_value(c.in), c.out);
    }
}

TEST(LiveMetrics, RendersEverySeries) {
    FakeAgent agent;
    agent.add_flow(FakeAgent::flow("203.0.113.5:443", 1200, "viewer", {3}));
    Snapshot s = agent.snapshot();
    s.high = {10, 15000};
    s.low = {2, 3000};
    // Microseconds here, seconds in the metric: 26210 / 1000000 is the 0.02621 expected below.
    s.interval_us = 26'210;
    s.windows_over = 7;
    s.windows_under = 9;
    s.flow_starts = 11;
    s.flow_ends = 10;
    s.filters = 4;
    s.apps[0].rx_bytes = 123;
    s.apps[0].tx_bytes = 45;
    const std::string m = render_metrics(s);
    for (
        const char* line : {
            R"(mirlts_frames_total{queue="high"} 10)",
            R"(mirlts_frames_total{queue="low"} 2)",
            R"(mirlts_bytes_total{queue="high"} 15000)",
            R"(mirlts_bytes_total{queue="low"} 3000)",
            "mirlts_lowq_interval_seconds 0.02621",
            "mirlts_window_over_total 7",
            "mirlts_window_under_total 9",
            R"(mirlts_app_bytes_total{line="3",app="app exe=C:\\Apps\\viewer.exe name=\"viewer\" rx",direction="rx"} 123)",
            R"(mirlts_app_bytes_total{line="3",app="app exe=C:\\Apps\\viewer.exe name=\"viewer\" rx",direction="tx"} 45)",
            R"(mirlts_app_flows{line="3",app="app exe=C:\\Apps\\viewer.exe name=\"viewer\" rx"} 1)",
            R"(mirlts_app_flows{line="5",app="app name=back\\up lowq"} 0)",
            R"(mirlts_flow_events_total{event="start"} 11)",
            R"(mirlts_flow_events_total{event="end"} 10)",
            "mirlts_agent_filters 4",
            "# TYPE mirlts_frames_total counter",
            "# TYPE mirlts_app_flows gauge",
        }) {
        EXPECT_TRUE(has_line(m, line)) << line << "\n--- in ---\n" << m;
    }
    // A line without counting has no byte series at all, rather than a zero that would read as idle.
    EXPECT_EQ(m.find(R"(mirlts_app_bytes_total{line="5")"), std::string::npos);
    // The Prometheus text format wants its last line ended by a line feed as well.
    EXPECT_EQ(m.back(), '\n');
}

// The host is kept without its brackets, and "localhost" comes back as 127.0.0.1. Port 0 is valid
// and 65536, one past what 16 bits hold, is not. An IPv6 address without brackets is refused, as
// its last colon could belong to the address or to the port.
TEST(LiveEndpoint, ParsesAddresses) {
    struct Case {
        const char* text;
        bool ok;
        std::string host;
        uint16_t port;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:9400", true, "127.0.0.1", 9400, true},
        {"127.8.9.1:0", true, "127.8.9.1", 0, true},
        {"localhost:80", true, "127.0.0.1", 80, true},
        {"[::1]:9400", true, "::1", 9400, true},
        {"[::ffff:127.0.0.1]:1", true, "::ffff:127.0.0.1", 1, true},
        {"0.0.0.0:9400", true, "0.0.0.0", 9400, false},
        {"192.168.1.10:9400", true, "192.168.1.10", 9400, false},
        {"[::]:9400", true, "::", 9400, false},
        {"[fe80::1]:9400", true, "fe80::1", 9400, false},
        {"127.0.0.1", false, "", 0, false},
        {"127.0.0.1:", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:9x", false, "", 0, false},
        {"127.0.0.1:-1", false, "", 0, false},
        {"::1:9400", false, "", 0, false},
        {"example.org:80", false, "", 0, false},
        {":9400", false, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto ep = parse_endpoint(c.text, error);
        // An ASSERT rather than an EXPECT, since the lines below dereference the result and must
        // not run on an empty one.
        ASSERT_EQ(ep.has_value(), c.ok) << error;
        if (!ep) {
            // A refusal has to quote the text it refused, so that the user can tell which address
            // was meant.
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(ep->host, c.host);
        EXPECT_EQ(ep->port, c.port);
        EXPECT_EQ(ep->loopback, c.loopback);
    }
    std::string e;
    // The port comes from the argument, not from the parsed text: 80 was parsed and 8080 is
    // printed. An endpoint given with port 0 can so be shown with the port it was really bound to.
    // The brackets dropped in parsing are put back for IPv6.
    EXPECT_EQ(parse_endpoint("[::1]:80", e)->authority(8080), "[::1]:8080");
}

TEST(LiveOptions, ChecksTheAddresses) {
    struct Case {
        CommandLine cl;
        bool ok;
        const char* error_part;  // when !ok
    } cases[] = {
        {{"127.0.0.1:9400", "", false, false}, true, ""},
        {{"[::1]:1", "127.0.0.1:0", false, false}, true, ""},
        {{"0.0.0.0:9400", "", false, false}, false, "--metrics-allow-remote"},
        {{"0.0.0.0:9400", "", true, false}, true, ""},
        {{"127.0.0.1:1", "0.0.0.0:9400", true, false}, false, "--web-allow-remote"},
        {{"", "0.0.0.0:9400", false, true}, true, ""},
        {{"", "nowhere", false, false}, false, "expected ADDR:PORT"},
        {{"", "", false, true}, false, "without --web"},
        {{"", "127.0.0.1:1", true, false}, false, "without --metrics"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cl.metrics + " / " + c.cl.web);
        std::string error;
        const auto o = server_options(c.cl, error);
        EXPECT_EQ(o.has_value(), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
        } else {
            // An address left empty must stay an empty optional, as that is how a listener is left
            // out.
            EXPECT_EQ(o->metrics.has_value(), !c.cl.metrics.empty());
            EXPECT_EQ(o->web.has_value(), !c.cl.web.empty());
        }
    }
}

TEST(LiveToken, FileIsTheOwnersOnly) {
    TempDir dir;
    const std::string path = dir.path() + "/run/dashboard.token";
    // A file left by an earlier run, readable by everyone, is replaced and does not pass its mode on.
    ASSERT_EQ(mkdir((dir.path() + "/run").c_str(), 0700), 0);
    std::ofstream(path) << "old\n";
    // The mode a new file gets depends on the umask, so 0644 is set explicitly to make the
    // starting point the same everywhere.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    const std::string token = make_token();
    EXPECT_EQ(token.size(), 64u);
    // Each call has to draw a new value; a constant or a cached token would fail here.
    EXPECT_NE(token, make_token());
    write_token_file(path, token);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode carries beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::read_file(path), token + "\n");

    // A directory others may write to could have the file swapped under us.
    const std::string open_dir = dir.path() + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    // mkdir applies the umask, so 0777 under a umask of 022 would give 0755 and the directory
    // would not be open to others; chmod does not apply it.
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    EXPECT_THROW(write_token_file(open_dir + "/dashboard.token", token), std::runtime_error);

    EXPECT_TRUE(token_equal(token, token));
    // Same length, with only the last character changed: an 'a' becomes 'b' and anything else
    // becomes 'a', so the two always differ. A comparison that stopped early would miss it. The
    // next two checks cover a prefix and an empty string.
    EXPECT_FALSE(token_equal(token, token.substr(0, 63) + (token[63] == 'a' ? "b" : "a")));
    EXPECT_FALSE(token_equal(token, token.substr(0, 63)));
    EXPECT_FALSE(token_equal("", token));
}

// A started server on a fake agent's state. The order of the members matters: the server's
// callback uses the agent and its options use the directory, so both are built before the server
// and destroyed after it.
struct Running {
    TempDir dir;
    FakeAgent agent;
    Server server;

    // A null address leaves that listener out. The constructor also starts the server, so an
    // exception from start() leaves no object to inspect.
    explicit Running(const char* metrics, const char* web)
        : server(options(metrics, web, dir.path()), [this] { return agent.snapshot(); }) {
        server.start();
    }
    // Static, because it runs while the members are still being built, and so that a test can make
    // a Server without starting it. Parse errors are dropped: a mistyped address would just leave
    // its listener out.
    static ServerOptions options(const char* metrics, const char* web, const std::string& dir) {
        ServerOptions o;
        std::string e;
        if (metrics) o.metrics = parse_endpoint(metrics, e);
        if (web) o.web = parse_endpoint(web, e);
        o.token_path = dir + "/dashboard.token";
        return o;
    }
};

TEST(LiveServer, MetricsAnswersOnlyItsPath) {
    // Port 0 lets the system choose, so tests can run side by side; metrics_port() then gives the
    // port really bound.
    Running r("127.0.0.1:0", nullptr);
    ASSERT_NE(r.server.metrics_port(), 0);
    EXPECT_EQ(r.server.web_port(), 0);
    httplib::Client c("127.0.0.1", r.server.metrics_port());
    auto res = c.Get("/metrics", httplib::Headers{{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), kMetricsContentType);
    // The count is still 0 because set_traffic() was never called, so the fake agent's rates are
    // zero however long the request takes.
    EXPECT_TRUE(has_line(res->body, R"(mirlts_frames_total{queue="high"} 0)")) << res->body;
    // The path has to match exactly: a trailing slash or one more letter is already a different
    // path.
    for (const char* path : {"/", "/metrics/", "/api/snapshot", "/metricsx"}) {
        auto other = c.Get(path);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->status, 404) << path;
    }
    r.server.stop();
    EXPECT_FALSE(c.Get("/metrics"));
}

TEST(LiveServer, WebNeedsItsToken) {
    Running r(nullptr, "127.0.0.1:0");
    const uint16_t port = r.server.web_port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(r.server.dashboard_url(), "http://127.0.0.1:" + std::to_string(port) + "/?token=" + r.server.token());
    EXPECT_EQ(testing::read_file(r.server.token_path()), r.server.token() + "\n");

    httplib::Client c("127.0.0.1", port);
    const std::string& token = r.server.token();
    std::string wrong = token;
    // One character is changed and the length kept, so the refusals below come from the content:
    // '0' becomes '1' and anything else becomes '0'.
    wrong[10] = wrong[10] == '0' ? '1' : '0';
    // Without the token, with a wrong one, in the query or the cookie: 403 for every path and method.
    for (const char* path : {"/", "/app.js", "/style.css", "/api/snapshot", "/metrics", "/nothing"}) {
        SCOPED_TRACE(path);
        for (const auto& h : {httplib::Headers{}, httplib::Headers{{"Cookie", "mirlts_token=" + wrong}},
                              httplib::Headers{{"Cookie", "mirlts_token="}}}) {
            auto res = c.Get(path, h);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 403);
        }
        auto res = c.Get(std::string(path) + "?token=" + wrong);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        // 403 and not 405: the token is checked before the method, so a caller without it learns
        // nothing about what a path accepts. The same goes for "/nothing", which is a 404 only for
        // a caller with the token.
        res = c.Post(path, "x", "text/plain");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
    }

    // The page with the token in the query sets the cookie the page's own requests then carry.
    auto page = c.Get("/?token=" + token);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<canvas id=\"windows\""), std::string::npos);
    const std::string cookie = page->get_header_value("Set-Cookie");
    EXPECT_EQ(cookie, "mirlts_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");

    // The token comes second, after another cookie, so the header has to be split into its pairs
    // and not just compared from its start.
    const httplib::Headers with_cookie{{"Cookie", "other=1; mirlts_token=" + token}};
    for (const char* path : {"/app.js", "/style.css", "/api/snapshot"}) {
        auto res = c.Get(path, with_cookie);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << path;
        // A request that already carries the cookie is not given it again.
        EXPECT_TRUE(res->get_header_value("Set-Cookie").empty()) << path;
    }
    auto missing = c.Get("/nothing", with_cookie);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // Read-only: nothing but GET and HEAD, even with the token.
    for (auto* call : {+[](httplib::Client&cl, const httplib::Headers&h) {
                           return cl.Post("/api/snapshot", h, "{}", "application/json");
                       },
                       +[](httplib::Client&cl, const httplib::Headers&h) { return cl.Put("/", h, "x", "text/plain"); },
                       +[](httplib::Client&cl, const httplib::Headers&h) { return cl.Delete("/api/snapshot", h); }}) {
        auto res = call(c, with_cookie);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 405);
    }
    // The token is good for this run only: its file goes with the server.
    const std::string path = r.server.token_path();
    r.server.stop();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(LiveServer, SnapshotJsonCarriesTheAgentsState) {
    Running r(nullptr, "127.0.0.1:0");
    auto f = FakeAgent::flow("[2001:db8::1]:443", 77, std::string("bad\xFFname"), {3, 5});
    f.protocol = "udp";
    r.agent.add_flow(f);
    httplib::Client c("127.0.0.1", r.server.web_port());
    auto res = c.Get("/api/snapshot", httplib::Headers{{"Cookie", "mirlts_token=" + r.server.token()}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const auto j = nlohmann::json::parse(res->body);
    EXPECT_EQ(j["host"], "connected");
    ASSERT_EQ(j["flows"].size(), 1u);
    EXPECT_EQ(j["flows"][0]["protocol"], "udp");
    EXPECT_EQ(j["flows"][0]["remote"], "[2001:db8::1]:443");
    EXPECT_EQ(j["flows"][0]["name"], "bad\xEF\xBF\xBDname");
    EXPECT_EQ(j["flows"][0]["lines"], nlohmann::json::array({3, 5}));
    ASSERT_EQ(j["apps"].size(), 2u);
    EXPECT_EQ(j["apps"][0]["text"], FakeAgent::kViewer);
    EXPECT_EQ(j["apps"][0]["flows"], 1);
    EXPECT_TRUE(j["apps"][1]["rx_bytes"].is_null());
    // The fake agent sets last_over when a window closes, the first one 500 ms after it was made,
    // so null is expected only while the request comes before that.
    EXPECT_TRUE(j["last_over"].is_null());
    EXPECT_TRUE(j["windows"].is_array());
}

// Calls snapshot_json() directly, without a server. Nearly every number is different, so two
// fields swapped in the output would show.
TEST(LiveServer, SnapshotJsonKeepsEveryField) {
    Snapshot s;
    s.taken_unix_ms = 1'800'000'000'123;
    s.host = "reconnecting";
    s.high = {1, 2};
    s.low = {3, 4};
    s.interval_us = -5;
    s.last_over = false;
    s.recent_windows = {{10, 11, 12, 13, 14, true, 15}, {20, 21, 22, 23, 24, false, 25}};
    s.apps = {{7, "app name=\"q\" rx", 2, 100, std::nullopt}};
    Flow f;
    f.protocol = "17";
    // The length is given because the string holds a zero byte: its 13 characters end in 01, 00
    // and 'z', and without the length it would be cut after the 11th.
    f.name = std::string("tab\tnl\ncr\r\x01\0z", 13);
    f.lines = {};
    // Two copies of one flow, the second then given lines, so an empty list is checked beside a
    // filled one. The empty one must be [] and not null.
    s.flows = {f, f};
    s.flows[1].lines = {1, 2, 3};
    const auto j = nlohmann::json::parse(snapshot_json(s));
    EXPECT_EQ(j["taken_unix_ms"], 1'800'000'000'123u);
    EXPECT_EQ(j["host"], "reconnecting");
    EXPECT_EQ(j["high"], nlohmann::json({{"frames", 1}, {"bytes", 2}}));
    EXPECT_EQ(j["low"], nlohmann::json({{"frames", 3}, {"bytes", 4}}));
    EXPECT_EQ(j["interval_us"], -5);
    EXPECT_EQ(j["last_over"], false);
    ASSERT_EQ(j["windows"].size(), 2u);
    EXPECT_EQ(j["windows"][0], nlohmann::json({{"end_unix_ms", 10},
                                               {"highq_bytes", 11},
                                               {"lowq_bytes", 12},
                                               {"budget", 13},
                                               {"window_ms", 14},
                                               {"over", true},
                                               {"interval_us", 15}}));
    EXPECT_EQ(j["windows"][1]["over"], false);
    EXPECT_EQ(
        j["apps"][0],
        nlohmann::json(
            {{"line", 7}, {"text", "app name=\"q\" rx"}, {"flows", 2}, {"rx_bytes", 100}, {"tx_bytes", nullptr}}));
    EXPECT_EQ(j["flows"][0]["name"], f.name);
    EXPECT_EQ(j["flows"][0]["protocol"], "17");
    EXPECT_EQ(j["flows"][0]["lines"], nlohmann::json::array());
    EXPECT_EQ(j["flows"][1]["lines"], nlohmann::json::array({1, 2, 3}));
    EXPECT_EQ(nlohmann::json::parse(snapshot_json(Snapshot{}))["flows"], nlohmann::json::array());
}

// Both options name the same address, so one listener has to serve both. The metrics stay open
// there while the page still asks for its token.
TEST(LiveServer, OneAddressServesBothWithMetricsOpen) {
    // A real port number is needed, since the test checks that both options end up on that very
    // port.
    const int port = testing::free_port();
    const std::string at = "127.0.0.1:" + std::to_string(port);
    Running r(at.c_str(), at.c_str());
    EXPECT_EQ(r.server.metrics_port(), port);
    EXPECT_EQ(r.server.web_port(), port);
    httplib::Client c("127.0.0.1", static_cast<uint16_t>(port));
    auto m = c.Get("/metrics");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, 200);
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403);
}

TEST(LiveServer, StartFailsCleanlyWhenThePortIsTaken) {
    Running first("127.0.0.1:0", nullptr);
    const std::string taken = "127.0.0.1:" + std::to_string(first.server.metrics_port());
    TempDir dir;
    // Built without Running, whose constructor would throw from start() and leave nothing to check
    // afterwards. Its metrics address can be bound and its web address cannot, so the start fails
    // halfway.
    Server second(Running::options("127.0.0.1:0", taken.c_str(), dir.path()), [] { return Snapshot{}; });
    try {
        second.start();
        // FAIL returns from the test, so the checks after the catch run only when start() has
        // thrown.
        FAIL() << "started on a port in use";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(taken), std::string::npos) << e.what();
    }
    // The metrics listener it had bound first is closed again, and no token file stays behind.
    EXPECT_EQ(second.metrics_port(), 0);
    EXPECT_NE(access((dir.path() + "/dashboard.token").c_str(), F_OK), 0);
    // stop() has to be accepted after a start that failed.
    second.stop();
}

}  // namespace
}  // namespace mirlts::live
