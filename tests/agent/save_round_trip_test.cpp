// What mirltsctl's save prints is a rules file the agent reads as the same filters and settings.
#include <gmock/gmock.h>

#include <csignal>

#include <algorithm>
#include <set>
#include <sstream>

#include "agent/rules.h"
#include "controller/shell.h"
#include "tests/controller/ctl_fixture.h"
#include "tests/e2e/e2e_harness.h"

namespace {

using namespace mirlts;
using ctl_test::every_filter_kind_and_setting;

class SaveRoundTrip : public ctl_test::ControllerFixture {};

TEST_F(SaveRoundTrip, TheAgentReadsWhatSavePrintedAsTheSameFiltersAndSettings) {
    std::ostringstream out;
    ctl::Shell shell(*ctl, out);
    for (const auto& l : every_filter_kind_and_setting())
        ASSERT_NE(shell.execute(l), ctl::Shell::Result::Error) << l << "\n" << out.str();
    out.str("");
    ASSERT_EQ(shell.execute("save"), ctl::Shell::Result::Ok);
    agent::ParsedRules parsed = agent::parse_rules(out.str(), "saved.conf");
    ASSERT_TRUE(parsed.ok()) << ::testing::PrintToString(parsed.errors) << "\n" << out.str();

    std::vector<std::pair<uint32_t, ctl::Rule>> filters, held;
    std::optional<TX_THROTTLE_CFG> throttle;
    std::optional<ctl::RxCfgFields> rx_cfg;
    std::optional<uint32_t> tx_cfg;
    for (const auto& line : parsed.rules) {
        if (auto f = std::get_if<agent::DriverFilterRule>(&line.what)) {
            filters.emplace_back(f->filter.kind, f->filter.rule);
        } else if (auto t = std::get_if<agent::ThrottleRule>(&line.what)) {
            throttle = t->throttle.record();
        } else if (auto r = std::get_if<agent::RxCfgRule>(&line.what)) {
            rx_cfg = ctl::RxCfgFields{};  // save gives every field, so no base shows through
            r->set.apply(*rx_cfg);
        } else if (auto x = std::get_if<agent::TxCfgRule>(&line.what)) {
            tx_cfg = x->value;
        } else {
            ADD_FAILURE() << "save printed an application line: " << line.text;
        }
    }
    for (const auto& h : shell.held()) held.emplace_back(h.kind, h.rule);
    std::stable_partition(held.begin(), held.end(), [](const auto& h) { return h.first == FLT_KIND_RX; });
    EXPECT_EQ(filters, held);
    ASSERT_TRUE(rx_cfg);
    EXPECT_EQ(ctl::to_bytes(ctl::encode_rx_cfg(*rx_cfg)), ctl::to_bytes(ctl->get_rx_cfg()));
    EXPECT_EQ(tx_cfg, 0x10u);
    ASSERT_TRUE(throttle);
    std::vector<std::string> words = ctl::split_words(every_filter_kind_and_setting()[2]);
    EXPECT_EQ(ctl::to_bytes(*throttle), ctl::to_bytes(ctl::parse_throttle_command(words).record()));
}

// The built tools: what `mirltsctl save` printed against a host passes `mirlts-agent --check`.
TEST(SaveRoundTripCli, AgentCheckAcceptsWhatSavePrinted) {
    e2e::TempDir dir;
    std::string socket = dir.file("host.sock");
    e2e::Child host(MIRLTS_HOST_BIN, {"--listen", socket, "--clock", "virtual"});
    std::vector<std::string> args = {"--socket", socket};
    for (const auto& l : every_filter_kind_and_setting()) args.insert(args.end(), {"-e", l});
    args.insert(args.end(), {"-e", "save"});
    {
        e2e::Connection conn(socket);
        ASSERT_TRUE(conn.ok()) << host.output;
        conn.call({{"op", "load"}});
    }
    e2e::Child ctl(MIRLTSCTL_BIN, args);
    ASSERT_EQ(ctl.finish(), 0) << ctl.output;
    std::string saved = ctl.output.substr(ctl.output.find("# the filters"));
    e2e::write_file(dir.file("saved.conf"), saved);
    e2e::Child check(MIRLTS_AGENT_BIN, {"--check", dir.file("saved.conf")});
    EXPECT_EQ(check.finish(), 0) << check.output << "\n" << saved;
}

}  // namespace

namespace {

// The driver's filters in the engine, without what each add makes anew (ids, keys, contexts).
std::multiset<std::string> engine_filters(e2e::Connection& conn) {
    std::multiset<std::string> out;
    e2e::Json engine = conn.call({{"op", "engine"}});
    for (auto f : engine["filters"]) {
        for (const char* per_add : {"id", "key", "raw_context"}) f.erase(per_add);
        out.insert(f.dump());
    }
    return out;
}

// Applied by the real agent, what save printed gives the engine the same filters as the controller had.
TEST(SaveRoundTripCli, TheAgentAppliesWhatSavePrintedAsTheSameEngineFilters) {
    e2e::TempDir dir;
    std::string socket = dir.file("host.sock");
    e2e::Child host(MIRLTS_HOST_BIN, {"--listen", socket, "--clock", "real"});
    e2e::Connection conn(socket);
    ASSERT_TRUE(conn.ok()) << host.output;
    conn.call({{"op", "load"}});
    std::vector<std::string> args = {"--socket", socket};
    for (const auto& l : every_filter_kind_and_setting()) args.insert(args.end(), {"-e", l});
    // The watch keeps the controller attached while the engine is read.
    args.insert(args.end(), {"-e", "save", "-e", "flows watch 1 timeout 30"});
    e2e::Child ctl(MIRLTSCTL_BIN, args);
    ASSERT_TRUE(ctl.wait_for("statis pid 1300 udp v6 local-port 5060 nic\n")) << ctl.output;
    std::multiset<std::string> by_hand = engine_filters(conn);
    // The driver's own eight (flow established, gate, re-authorization) and at least one per filter line.
    EXPECT_GE(by_hand.size(), 8u + 11u);
    // A flow's start ends the watch, and with it the controller.
    conn.call({{"op", "flow_open"},
               {"proto", "udp"},
               {"direction", "out"},
               {"local", "192.168.1.10:5353"},
               {"remote", "198.51.100.9:53"},
               {"pid", 31}});
    ASSERT_EQ(ctl.finish(), 0) << ctl.output;
    const std::string last = "statis pid 1300 udp v6 local-port 5060 nic\n";  // the watch's event follows it
    size_t from = ctl.output.find("# the filters"), to = ctl.output.find(last) + last.size();
    std::string saved = ctl.output.substr(from, to - from);
    e2e::write_file(dir.file("rules.conf"), saved);

    e2e::Child agent(MIRLTS_AGENT_BIN,
                     {"--host-socket", socket, "--rules", dir.file("rules.conf"), "--listen", dir.file("agent.sock")});
    ASSERT_TRUE(agent.wait_for("ready,", 10000)) << agent.output;
    EXPECT_EQ(engine_filters(conn), by_hand) << saved;
    ::kill(agent.pid(), SIGTERM);
    EXPECT_EQ(agent.finish(), 0) << agent.output;
}

}  // namespace
