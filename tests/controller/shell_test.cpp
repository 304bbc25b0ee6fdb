// The command language in-process: a script in, the printed output compared.
#include <sstream>

#include "controller/shell.h"
#include "ctl_fixture.h"

namespace ctl_test {
namespace {

class ShellTest : public ControllerFixture {
protected:
    std::string run(const std::vector<std::string>& lines, bool json = false,
                    std::vector<Shell::Result>* results = nullptr) {
        std::ostringstream out;
        ShellOptions opt;
        opt.json = json;
        Shell shell(*ctl, out, opt);
        for (const auto& l : lines) {
            Shell::Result r = shell.execute(l);
            if (results) results->push_back(r);
        }
        return out.str();
    }
};

TEST_F(ShellTest, AddsListsAndDeletesFilters) {
    std::vector<Shell::Result> results;
    std::string out = run({"rx tcp remote 10.0.0.2:443", "tx-prio 6 udp local-port 5353 tag",
                           "lowq tcp remote [2001:db8::2]:80", "# a comment", "", "list", "filters", "del rx 1",
                           "del-all lowq", "filters"},
                          false, &results);
    // The engine's ids depend on the filters the driver adds for itself; read them from the output.
    std::istringstream lines(out);
    std::string rx_line;
    std::getline(lines, rx_line);
    ASSERT_THAT(rx_line, ::testing::MatchesRegex("rx filter [0-9]+ added: tcp remote 10.0.0.2:443"));
    std::string rx_id = rx_line.substr(10, rx_line.find(' ', 10) - 10);
    EXPECT_THAT(out, ::testing::HasSubstr("added: prio 6 udp v4 local-port 5353 tag\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("added: tcp remote [2001:db8::2]:80\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("installed  tcp remote 10.0.0.2:443\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("error: deleting the rx filter 1 failed: STATUS_UNSUCCESSFUL (0xC0000001)"));
    EXPECT_THAT(out, ::testing::HasSubstr("all lowq filters deleted\n"));
    EXPECT_EQ(results[7], Shell::Result::Error);
    // After del-all lowq only rx and tx-prio remain in the bookkeeping.
    std::string tail = out.substr(out.rfind("all lowq filters deleted\n"));
    EXPECT_THAT(tail, ::testing::HasSubstr("rx"));
    EXPECT_THAT(tail, ::testing::HasSubstr("tx-prio"));
    EXPECT_THAT(tail, ::testing::Not(::testing::HasSubstr("lowq  ")));
    std::string del = run({"del rx " + rx_id});
    EXPECT_EQ(del, "rx filter " + rx_id + " deleted\n");
}

TEST_F(ShellTest, BadSyntaxIsExplainedWithTheUsage) {
    struct Case {
        const char* line;
        const char* output;
    } cases[] = {
        {"rx remote 10.0.0.2", "error: an rx filter always matches one protocol: give tcp or udp\nusage: rx RULE\n"},
        {"tx-prio 5 tcp", "error: priority must be 2, 4 or 6, not '5'\nusage: tx-prio 2|4|6 RULE [tag]\n"},
        {"lowq tcp tag", "error: 'tag' belongs to tx-prio filters\nusage: lowq RULE\n"},
        {"statis tcp", "error: give the process: statis pid PID ...\nusage: statis pid PID RULE [nic]\n"},
        {"del bogus 1", "error: unknown filter kind 'bogus' (rx, tx-prio, lowq or statis)\n"
                        "usage: del rx|tx-prio|lowq|statis ID\n"},
        {"throttle window=1s budget=10 step=1", "error: step must be at least 2\n"
                                                "usage: throttle window=DURATION budget=BYTES step=N [interval=DURATION] [aux=DURATION]\n"
                                                "         [sample=DURATION] [max=BYTES] [min=BYTES]\n"},
        {"throttle window=1000 budget=10 step=5", "error: '1000' is not a duration; give a unit: 64ms, 500us, 1s, 100ns\n"
                                                  "usage: throttle window=DURATION budget=BYTES step=N [interval=DURATION] [aux=DURATION]\n"
                                                  "         [sample=DURATION] [max=BYTES] [min=BYTES]\n"},
        {"frobnicate", "error: unknown command 'frobnicate'; 'help' lists the commands\n"},
        {"commit", "error: no batch is being collected; start one with 'batch'\nusage: commit\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<Shell::Result> r;
        EXPECT_EQ(run({c.line}, false, &r), c.output);
        EXPECT_EQ(r[0], Shell::Result::Error);
    }
}

TEST_F(ShellTest, BatchSendsOneRequestAndReportsEachFilter) {
    std::string out = run({"batch", "rx tcp remote 203.0.113.5:443", "lowq tcp remote 198.51.100.7:22",
                           "tx-prio 2 udp remote 10.0.0.1", "commit", "list"});
    EXPECT_THAT(out, ::testing::HasSubstr("batch item 3: add tx-prio udp remote 10.0.0.1\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("batch of 3 item(s) processed\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex("lowq filter [0-9]+ added: tcp remote 198.51.100.7:22"));
    EXPECT_THAT(out, ::testing::ContainsRegex("tx-prio filter [0-9]+ added: prio 2 udp remote 10.0.0.1"));
}

TEST_F(ShellTest, ConfigurationThrottleAndCounters) {
    std::string out = run({"rx-cfg set slot_code=3 span_units=255", "tx-cfg set 0x10", "throttle window=500ms budget=250000 step=5",
                           "frames", "nic"});
    EXPECT_EQ(out,
              "rx configuration set:\n"
              "slot_code 3 (32 ms slot), mask_code 1, part_code 1, option_bits 0xb, rate_select 0\n"
              "high_volume 299 (37375 bytes), low_volume 19 (2375 bytes), slot_count 15\n"
              "span_units 255 (510 ms), base_rate 1000000, low_rate 10, high_rate 156\n"
              "tx configuration 0x00000010\n"
              "throttle set: window 500ms, budget 250000 bytes, step 1/5, interval 64ms\n"
              "high queue: 0 frames, 0 bytes\n"
              "low queue:  0 frames, 0 bytes\n"
              "adapter inbound total: 0 bytes\n");
    // The driver logs what it applied: the command sent the record it printed.
    auto lines = pt::DebugLines(0);
    EXPECT_THAT(lines, ::testing::Contains("Threshold shaping set sample 500ms, step 5, max 250000"));
    EXPECT_THAT(lines, ::testing::Contains("Set min 150000, max 522000, sample 3000ms"));
}

TEST_F(ShellTest, JsonOutputOnePerCommand) {
    std::string out = run({"rx udp v6", "del rx 123456", "flows"}, true);
    std::istringstream in(out);
    std::string l1, l2, l3;
    std::getline(in, l1);
    std::getline(in, l2);
    std::getline(in, l3);
    EXPECT_THAT(l1, ::testing::MatchesRegex(R"(\{"command":"rx","ok":true,"filters":\[\{"kind":"rx","id":[0-9]+,"action":"add","rule":"udp v6","outcome":"done"\}\]\})"));
    EXPECT_THAT(l2, ::testing::HasSubstr(R"("ok":false,"error":"deleting the rx filter 123456 failed: STATUS_UNSUCCESSFUL (0xC0000001): the request failed","status":3221225473,"status_name":"STATUS_UNSUCCESSFUL")"));
    EXPECT_EQ(l3, R"({"command":"flows","ok":true,"events":0})");
}

TEST_F(ShellTest, FlowsPrintsEventsAsTheyArrive) {
    std::ostringstream out;
    Shell shell(*ctl, out);
    shell.execute("flows");
    uint64_t f = open_flow(mirlts::net::Direction::In, 17, "192.168.1.10:5353", "198.51.100.9:5353", 31);
    net->advance(1000);
    shell.execute("flows");
    ASSERT_TRUE(net->flow_close(f));
    net->advance(1000);
    shell.execute("flows");
    EXPECT_EQ(out.str(),
              "no flow events\n"
              "start udp 192.168.1.10:5353 pid 31\n"
              "end   udp 192.168.1.10:5353 pid 31\n");
}

TEST_F(ShellTest, QuitWithAnOpenBatchWarns) {
    pt::ExpectAssertion("!d2list_empty(&Tervane_flt.rx_filters_in_use)");
    std::vector<Shell::Result> r;
    std::string out = run({"batch", "rx tcp", "quit"}, false, &r);
    EXPECT_EQ(r[2], Shell::Result::Quit);
    EXPECT_THAT(out, ::testing::HasSubstr("warning: a batch of 1 item(s) was not committed and is dropped\n"));
    EXPECT_TRUE(ctl->list_rx_filters().empty());
}

}  // namespace
}  // namespace ctl_test

namespace ctl_test {
namespace {

TEST_F(ShellTest, StatisticsCountPerProcessAndForTheAdapter) {
    std::ostringstream out;
    Shell shell(*ctl, out);
    EXPECT_EQ(shell.execute("statis pid 1234 tcp remote 203.0.113.5:443 nic"), Shell::Result::Ok);
    uint64_t f = open_flow(mirlts::net::Direction::Out, 6, "192.168.1.10:50000", "203.0.113.5:443", 1234);
    mirlts::net::RecvRequest in;
    in.flow = f;
    in.payload = 980;
    ASSERT_TRUE(net->recv(in));
    mirlts::net::SendRequest sent;
    sent.flow = f;
    sent.payload = 80;
    ASSERT_TRUE(net->send(sent));
    out.str("");
    shell.execute("counters 1234");
    shell.execute("nic");
    EXPECT_EQ(shell.execute("counters 99"), Shell::Result::Error);
    EXPECT_EQ(out.str(),
              "pid 1234: rx 1000 bytes, tx 100 bytes\n"
              "adapter inbound total: 1000 bytes\n"
              "error: reading the counters of the process failed: STATUS_NOT_FOUND (0xC0000225): the object was not found\n");
    out.str("");
    shell.execute("del-all statis");
    shell.execute("filters");
    EXPECT_EQ(out.str(), "all statis filters deleted\nno filters added by this controller\n");
}

}  // namespace
}  // namespace ctl_test
