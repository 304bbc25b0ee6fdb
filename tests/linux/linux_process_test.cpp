// mirlts-host --backend linux as a process in a namespace of its own: start-up, the protocol it
// serves there, the ways it stops, and what a kill -9 leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "tests/host/protocol_harness.h"
#include "tests/linux/netns_harness.h"
#include "tests/linux/stream.h"

namespace linux_test {
namespace {

using protocol_test::HostProcess;
using protocol_test::Json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class LinuxHostProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // On a machine that cannot run these tests the macro returns from SetUp, so no namespaces
        // are made.
        LINUX_TEST_PREREQUISITES();
        pair.emplace();
    }

    // The host in ns a, once it said it is ready.
    std::unique_ptr<HostProcess> start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--backend", "linux", "--stdio"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::unique_ptr<HostProcess> h;
        {
            // A child process inherits the network namespace of the thread that starts it, so the
            // guard needs to last only until the process exists.
            InNetns in(pair->a());
            h = std::make_unique<HostProcess>(args);
        }
        bool eof = false;
        std::string line = h->err.read_line(&eof, 20000);
        // A mismatch is recorded but the process is still returned, so the caller's own checks add
        // to the report.
        EXPECT_EQ(line, "mirlts-host: linux backend ready on queue 0");
        return h;
    }

    // Whether datagrams from b reach a socket in a.
    bool traffic_flows(uint16_t port) {
        Fd a = [&] {
            InNetns in(pair->a());
            return udp_socket(pair->a_v4, port);
        }();
        Fd b = [&] {
            InNetns in(pair->b());
            return udp_socket(pair->b_v4, 0);
        }();
        char msg[16] = {};
        for (int i = 0; i < 5; ++i) udp_send(b, pair->a_v4, port, msg, sizeof msg);
        return udp_receive(a, 5, 2000ms).size() == 5;
    }

    // Optional, so that the namespaces are built in SetUp after the prerequisites were checked and
    // not when the fixture is constructed.
    std::optional<NetnsPair> pair;
};

TEST_F(LinuxHostProcess, ServesTheDriverAndRefusesWhatOnlyASimulationCanMakeUp) {
    auto h = start({"--fast-path", "off"});  // every packet in the wire log
    EXPECT_EQ(h->call({{"op", "load"}})["status"], 0);
    for (const char* op :
         {"advance", "process_add", "flow_open", "flow_close", "send", "recv", "fault", "faults_clear"}) {
        SCOPED_TRACE(op);
        Json r = h->call({{"op", op}});
        EXPECT_EQ(r["ok"], false);
        EXPECT_THAT(r["error"].get<std::string>(), HasSubstr("linux"));
    }
    ASSERT_TRUE(traffic_flows(5000));
    Json wire = h->call({{"op", "wire"}});
    ASSERT_EQ(wire["packets"].size(), 5u);
    for (const auto& p : wire["packets"]) {
        EXPECT_EQ(p["verdict"], "accept");
        EXPECT_EQ(p["dir"], "in");
        EXPECT_EQ(p["length"], 8 + 16);
    }
    Json flows = h->call({{"op", "flows"}})["flows"];
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0]["protocol"], "udp");
    EXPECT_EQ(flows[0]["local"], "10.77.0.1:5000");
    EXPECT_EQ(flows[0]["direction"], "in");
    Json stats = h->call({{"op", "queue_stats"}});
    EXPECT_EQ(stats["examined"], 5);
    EXPECT_EQ(stats["passed_unexamined"]["undecodable"].size(), 4u);
    EXPECT_EQ(stats["fast_path"]["on"], false);
    EXPECT_EQ(stats["fast_path"]["bypassed"], 0);
    Json limited = h->call({{"op", "wire"}, {"since", 1}, {"limit", 2}});
    EXPECT_EQ(limited["packets"].size(), 2u);
    EXPECT_EQ(limited["next"], 3);
    EXPECT_EQ(h->call({{"op", "quit"}})["ok"], true);
    EXPECT_EQ(h->wait_exit(), 0);
    EXPECT_EQ(queue_rules(pair->a()), "");
}

TEST_F(LinuxHostProcess, EveryWayOfStoppingRemovesTheRules) {
    struct Case {
        const char* name;
        int signal;  // 0: the request or end of input below
        bool quit;
    } cases[] = {{"quit", 0, true}, {"end of input", 0, false}, {"SIGINT", SIGINT, false}, {"SIGTERM", SIGTERM, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = start();
        EXPECT_EQ(h->call({{"op", "load"}})["status"], 0);
        // Seeing rules here gives meaning to the empty result after the exit; otherwise a host
        // that installed none would pass.
        EXPECT_NE(queue_rules(pair->a()), "");
        if (c.quit) h->call({{"op", "quit"}});
        if (c.signal) h->signal(c.signal);
        // In the "end of input" case neither line above acts, so the end has to come from this
        // call. For signals the argument is false and the signal alone must bring a normal exit
        // with status 0.
        EXPECT_EQ(h->wait_exit(c.signal == 0), 0);
        EXPECT_EQ(queue_rules(pair->a()), "");
        EXPECT_TRUE(traffic_flows(5100));
    }
}

// SIGTERM under a stream, the driver loaded: rules out first, the queue drained, then the rest; no
// packet is lost or doubled.
TEST_F(LinuxHostProcess, SigtermUnderAStreamLosesNothing) {
    auto h = start();
    EXPECT_EQ(h->call({{"op", "load"}})["status"], 0);
    Stream stream(*pair, 5300);
    std::this_thread::sleep_for(500ms);
    // No filter touches the stream: it passes the queue by, and the stop loses nothing either way.
    Json fast = h->call({{"op", "queue_stats"}})["fast_path"];
    EXPECT_EQ(fast["on"], true);
    EXPECT_GE(fast["bypassed"], 1);
    h->signal(SIGTERM);
    EXPECT_EQ(h->wait_exit(false), 0);
    std::this_thread::sleep_for(200ms);
    stream.finish();
    EXPECT_GT(stream.sent(), 10000u);
    EXPECT_EQ(stream.received(), stream.sent());
    EXPECT_EQ(stream.duplicates(), 0u);
    EXPECT_EQ(queue_rules(pair->a()), "");
}

// --rules-gone stop: rules removed by someone else stop the host as SIGTERM would, saying why.
TEST_F(LinuxHostProcess, RulesGoneStopEndsTheHostCleanly) {
    auto h = start({"--rules-gone", "stop"});
    ASSERT_EQ(NetnsPair::exec(pair->a(), {"nft", "flush", "ruleset"}).status, 0);
    bool eof = false;
    std::string said = h->err.read_line(&eof, 10000);
    EXPECT_THAT(said, HasSubstr("the queue rules were removed"));
    EXPECT_THAT(said, HasSubstr("stopping"));
    EXPECT_EQ(h->wait_exit(false), 0);
    EXPECT_EQ(queue_rules(pair->a()), "");
    EXPECT_TRUE(traffic_flows(5250));
}

TEST_F(LinuxHostProcess, KillNineLeavesTrafficFlowingAndTheNextStartCleansUp) {
    uint16_t port = 5200;
    for (std::vector<std::string> extra : {std::vector<std::string>{}, {"--queues", "4"}}) {
        SCOPED_TRACE(extra.empty() ? "one queue" : "four queues");
        auto h = start(extra);
        std::string installed = queue_rules(pair->a());
        h->signal(SIGKILL);
        EXPECT_EQ(h->wait_exit(false), 128 + SIGKILL);
        // The rules stay, and their bypass lets traffic through with no reader bound.
        EXPECT_EQ(queue_rules(pair->a()), installed);
        EXPECT_TRUE(traffic_flows(port++));

        auto again = start(extra);
        EXPECT_EQ(queue_rules(pair->a()), installed);  // the old ones replaced, not doubled
        EXPECT_TRUE(traffic_flows(port++));
        EXPECT_EQ(again->call({{"op", "quit"}})["ok"], true);
        EXPECT_EQ(again->wait_exit(), 0);
        EXPECT_EQ(queue_rules(pair->a()), "");
    }
}

TEST_F(LinuxHostProcess, BadStartsExitTwoSayingWhy) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {"virtual clock", {"--backend", "linux", "--stdio", "--clock", "virtual"}, "real clock"},
        {"bad interface", {"--backend", "linux", "--stdio", "--interface", "veth0;reboot"}, "not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // start() is no use here because it expects the ready line, which a refused start must not
        // reach.
        std::unique_ptr<HostProcess> h;
        {
            InNetns in(pair->a());
            h = std::make_unique<HostProcess>(c.args);
        }
        // Gathers stderr to its end: an empty line alone does not stop the loop, only an empty
        // line together with eof does.
        bool eof = false;
        std::string all, line;
        while (!(line = h->err.read_line(&eof, 20000)).empty() || !eof) all += line + "\n";
        EXPECT_THAT(all, HasSubstr(c.says));
        EXPECT_EQ(h->wait_exit(), 2);
        // A refused start must leave the namespace without rules, just as a clean stop does.
        EXPECT_EQ(queue_rules(pair->a()), "");
    }
}

}  // namespace
}  // namespace linux_test
