// mirltsctl against a running mirlts-agent on a simulated host: the agent commands, and top while
// the agent holds the driver.
#include <gmock/gmock.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_harness.h"

namespace {

using e2e::Child;
using e2e::Json;

// Each test gets its own host and agent processes, with sockets and rules file in a private
// temporary directory. Both app lines are owned by one process each and each process has one flow,
// which is where the ones and twos in the expected outputs come from.
class MirltsctlWithAgent : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<Child>(MIRLTS_HOST_BIN,
                                       std::vector<std::string>{"--listen", host_sock(), "--clock", "real"});
        conn = std::make_unique<e2e::Connection>(host_sock());
        // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so no test
        // runs against a half-built fixture.
        ASSERT_TRUE(conn->ok()) << host->output;
        conn->call({{"op", "process_add"}, {"pid", 1200}, {"image", nullptr}, {"short", "viewer"}});
        conn->call({{"op", "process_add"}, {"pid", 1300}, {"image", nullptr}, {"short", "backup"}});
        // The order of these lines matters: the tests look for the numbers 1 and 2 beside the
        // owners, and index the apps array by the same order. The throttle line counts as a rule
        // but not as an application, so there are three rules and two apps.
        e2e::write_file(rules(), "app name=viewer rx\napp name=backup statis\nthrottle window=1s rate=500k/s step=5\n");
        agent = std::make_unique<Child>(
            MIRLTS_AGENT_BIN,
            std::vector<std::string>{"--host-socket", host_sock(), "--rules", rules(), "--listen", agent_sock()});
        // The flows are opened only once the agent says it is ready, so it meets them as new flows
        // and not as ones already there when it started.
        ASSERT_TRUE(agent->wait_for("ready,", 10000)) << agent->output;
        viewer = open("192.168.1.10:50100", "203.0.113.5:443", 1200);
        backup = open("192.168.1.10:50200", "198.51.100.7:22", 1300);
    }

    uint64_t open(const char* local, const char* remote, uint64_t pid) {
        return conn->call({{"op", "flow_open"},
                           {"proto", "tcp"},
                           {"direction", "out"},
                           {"local", local},
                           {"remote", remote},
                           {"pid", pid}})["flow"];
    }

    Child ctl(std::vector<std::string> args) {
        // The socket options go in front, so the caller's words stay last and in order. The vector
        // is a copy, so the caller's own list is untouched.
        args.insert(args.begin(), {"--socket", host_sock(), "--agent-socket", agent_sock()});
        return Child(MIRLTSCTL_BIN, args);
    }

    // Until the agent's flows show both owners with their lines.
    bool flows_followed() {
        // SetUp does not wait for the agent to act on the new flows, so this polls: up to 500 runs
        // of the tool with 10 ms between them, at least five seconds before it gives up.
        for (int i = 0; i < 500; ++i) {
            Child f = ctl({"agent", "flows"});
            f.finish();
            if (f.output.find("(viewer), lines 1") != std::string::npos &&
                f.output.find("(backup), lines 2") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string host_sock() const { return dir.file("host.sock"); }
    std::string agent_sock() const { return dir.file("agent.sock"); }
    std::string rules() const { return dir.file("rules.conf"); }

    // Members are destroyed in reverse order, so the connection goes first, then the agent, the
    // host and last the directory holding their sockets.
    e2e::TempDir dir;
    std::unique_ptr<Child> host, agent;
    std::unique_ptr<e2e::Connection> conn;
    uint64_t viewer = 0, backup = 0;
};

TEST_F(MirltsctlWithAgent, AgentCommandsShowWhatTheAgentHolds) {
    ASSERT_TRUE(flows_followed());
    Child status = ctl({"agent", "status"});
    EXPECT_EQ(status.finish(), 0);
    // Two filters for three rules: one per flow that an app line matches, none for the throttle.
    // Only the start of the output is fixed, so further status lines may follow.
    EXPECT_THAT(status.output,
                ::testing::StartsWith("host: connected\nrules in force: 3\ndriver filters held: 2\nflows known: 2\n"));
    Child rules_text = ctl({"agent", "rules"});
    EXPECT_EQ(rules_text.finish(), 0);
    EXPECT_EQ(rules_text.output,
              "  line  filters  rule\n"
              "     1        1  app name=viewer rx\n"
              "     2        1  app name=backup statis\n"
              "     3        0  throttle window=1s rate=500k/s step=5\n");
    Child apps = ctl({"-j", "agent", "apps"});
    EXPECT_EQ(apps.finish(), 0);
    Json j = Json::parse(apps.output);
    ASSERT_EQ(j["apps"].size(), 2u) << apps.output;
    EXPECT_EQ(j["apps"][1]["text"], "app name=backup statis");
    EXPECT_EQ(j["apps"][1]["flows"], 1);
    // A rules file with errors changes nothing, and says where.
    e2e::write_file(rules(), "app name=viewer rxx\n");
    Child reload = ctl({"agent", "reload"});
    EXPECT_EQ(reload.finish(), 1);
    EXPECT_THAT(reload.output, ::testing::HasSubstr("mirltsctl: the agent refused 'reload': " + rules() + ":1: "));
    // The driver is the agent's: the prompt's commands are refused with the way on.
    Child nic = ctl({"-e", "nic"});
    EXPECT_EQ(nic.finish(), 2);
    EXPECT_THAT(nic.output, ::testing::HasSubstr("another controller is attached to the driver"));
}

TEST_F(MirltsctlWithAgent, TopShowsTheApplicationLinesWhileTheAgentHoldsTheDriver) {
    ASSERT_TRUE(flows_followed());
    // The agent reads the driver's counters once a second: each screen spans at least one reading.
    Child top = ctl({"-j", "top", "2", "every", "1200ms"});
    // Traffic for as long as top runs, however slowly a loaded machine starts it.
    std::atomic<bool> done{false};
    // The thread has conn to itself until the join: the main thread must not use it in between.
    std::thread traffic([&] {
        while (!done) {
            conn->call({{"op", "send"}, {"flow", backup}, {"payload", 1000}, {"count", 5}});
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // This must stay a non-fatal check: returning here would destroy a thread that is still
    // joinable, which terminates the whole program.
    EXPECT_EQ(top.finish(), 0) << top.output;
    done = true;
    traffic.join();
    std::istringstream lines(top.output);
    std::vector<Json> screens;
    // With -j, top prints one JSON object per line, one line for each screen.
    for (std::string l; std::getline(lines, l);) screens.push_back(Json::parse(l));
    ASSERT_EQ(screens.size(), 2u) << top.output;
    const Json& last = screens.back();
    EXPECT_EQ(last["status"]["host"], "connected");
    ASSERT_EQ(last["apps"].size(), 2u);
    EXPECT_EQ(last["apps"][0]["text"], "app name=viewer rx");
    EXPECT_EQ(last["apps"][1]["text"], "app name=backup statis");
    // The statistics line counts backup's bytes, so its rate shows; the rx line counts none.
    EXPECT_TRUE(last["apps"][0]["tx_per_s"].is_null());
    // A screen may have no rate yet and gives null, which counts as 0. The sum passes if at least
    // one of the two screens saw backup's traffic.
    double sent = 0;
    for (const auto& s : screens)
        sent += s["apps"][1]["tx_per_s"].is_number() ? s["apps"][1]["tx_per_s"].get<double>() : 0;
    EXPECT_GT(sent, 0) << top.output;
}

}  // namespace
