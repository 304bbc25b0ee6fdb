// The command language in-process: a script in, the printed output compared.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include <nlohmann/json.hpp>

#include "controller/shell.h"
#include "ctl_fixture.h"

namespace ctl_test {
namespace {

// Drives the shell with command lines against the simulated driver and compares the printed text,
// the JSON and the Result of each line. The run helper makes a new Shell for each call, while the
// controller and driver last for the whole test. So filters outlive a run call, but an open batch,
// the list behind 'filters' and the statis handles do not. Tests that need such state over several
// steps, or their own clock or wait function, build a Shell themselves.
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
            // Blank and comment lines give a Result too, so an index into results is the index of
            // the script line.
            if (results) results->push_back(r);
        }
        return out.str();
    }
};

TEST_F(ShellTest, AddsListsAndDeletesFilters) {
    std::vector<Shell::Result> results;
    std::string out =
        run({"rx tcp remote 10.0.0.2:443", "tx-prio 6 udp local-port 5353 tag", "lowq tcp remote [2001:db8::2]:80",
             "# a comment", "", "list", "filters", "del rx 1", "del-all lowq", "filters"},
            false, &results);
    // The engine's ids depend on the filters the driver adds for itself; read them from the output.
    std::istringstream lines(out);
    std::string rx_line;
    std::getline(lines, rx_line);
    ASSERT_THAT(rx_line, ::testing::MatchesRegex("rx filter [0-9]+ added: tcp remote 10.0.0.2:443"));
    // "rx filter " is 10 characters long, so the id runs from there to the next space.
    std::string rx_id = rx_line.substr(10, rx_line.find(' ', 10) - 10);
    EXPECT_THAT(out, ::testing::HasSubstr("added: prio 6 udp v4 local-port 5353 tag\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("added: tcp remote [2001:db8::2]:80\n"));
    EXPECT_THAT(out, ::testing::HasSubstr("installed  tcp remote 10.0.0.2:443\n"));
    EXPECT_THAT(out, ::testing::HasSubstr(
                         "error: no rx filter has the id 1 (the driver answered STATUS_UNSUCCESSFUL (0xC0000001)"));
    EXPECT_THAT(out, ::testing::HasSubstr("all lowq filters deleted\n"));
    // Index 7 is 'del rx 1', counting the comment and the blank line. The script goes on after an
    // error, so the lines after it still run.
    EXPECT_EQ(results[7], Shell::Result::Error);
    // After del-all lowq only rx and tx-prio remain in the bookkeeping.
    std::string tail = out.substr(out.rfind("all lowq filters deleted\n"));
    EXPECT_THAT(tail, ::testing::HasSubstr("rx"));
    EXPECT_THAT(tail, ::testing::HasSubstr("tx-prio"));
    EXPECT_THAT(tail, ::testing::Not(::testing::HasSubstr("lowq  ")));
    // This is a new Shell that did not add the filter; deleting works all the same, because the id
    // goes to the driver and need not be in the shell's own list.
    std::string del = run({"del rx " + rx_id});
    EXPECT_EQ(del, "rx filter " + rx_id + " deleted\n");
}

// The whole output is compared, so nothing may be printed besides the error and the usage. The
// usage belongs to the command at fault; an unknown command has none, and the message points to
// 'help' instead.
TEST_F(ShellTest, BadSyntaxIsExplainedWithTheUsage) {
    struct Case {
        const char* line;
        const char* output;
    } cases[] = {
        {"rx remote 10.0.0.2", "error: an rx filter always matches one protocol: give tcp or udp\nusage: rx RULE\n"},
        {"tx-prio 5 tcp", "error: priority must be 2, 4 or 6, not '5'\nusage: tx-prio 2|4|6 RULE [tag]\n"},
        {"lowq tcp tag", "error: 'tag' belongs to tx-prio filters\nusage: lowq RULE\n"},
        {"statis tcp", "error: give the process: statis pid PID ...\nusage: statis pid PID RULE [nic]\n"},
        {"del bogus 1",
         "error: unknown filter kind 'bogus' (rx, tx-prio, lowq or statis)\n"
         "usage: del rx|tx-prio|lowq|statis ID\n"},
        {"throttle window=1s budget=10 step=1",
         "error: step must be at least 2\n"
         "usage: throttle window=DURATION budget=BYTES|rate=BYTES/s step=N [interval=DURATION] [aux=DURATION]\n"
         "         [sample=DURATION] [max=BYTES] [min=BYTES]\n"},
        {"throttle window=1000 budget=10 step=5",
         "error: '1000' is not a duration; give a unit: 64ms, 500us, 1s, 100ns\n"
         "usage: throttle window=DURATION budget=BYTES|rate=BYTES/s step=N [interval=DURATION] [aux=DURATION]\n"
         "         [sample=DURATION] [max=BYTES] [min=BYTES]\n"},
        {"frobnicate", "error: unknown command 'frobnicate'; 'help' lists the commands\n"},
        {"commit", "error: no batch is being collected; start one with 'batch'\nusage: commit\n"},
        {"help nosuch", "error: there is no command 'nosuch'; 'help' lists them\n"},
        {"help rx lowq", "error: give one command, not 'lowq' too\nusage: help [COMMAND]\n"},
        {"filters all", "error: 'filters' takes only --save, not 'all'\nusage: filters [--save]\n"},
        {"save all", "error: 'save' takes no words; 'all' is one too many\nusage: save\n"},
        {"throttle show all",
         "error: 'throttle show' takes no more words; 'all' is one too many\n"
         "usage: throttle window=DURATION budget=BYTES|rate=BYTES/s step=N [interval=DURATION] [aux=DURATION]\n"
         "         [sample=DURATION] [max=BYTES] [min=BYTES]\n"},
        {"nic 1", "error: 'nic' takes no words; '1' is one too many\nusage: nic\n"},
        {"quit now", "error: 'quit' takes no words; 'now' is one too many\nusage: quit\n"},
        {"del statis s9",
         "error: no statis filter has the handle 's9'; 'filters' lists them\n"
         "usage: del rx|tx-prio|lowq|statis ID\n"},
        {"rx tcp remote 2001:db8::1:443",
         "error: '2001:db8::1:443' is ambiguous: an IPv6 address with a port needs brackets, like "
         "[2001:db8::1]:443 (or [2001:db8::1:443] for the address alone)\nusage: rx RULE\n"},
        {"rx tcp remote 10.0.0.0/8",
         "error: '10.0.0.0/8': rules match one address; prefixes are not supported\n"
         "usage: rx RULE\n"},
        {"top every 1ms",
         "error: '1ms' is not a duration from 10ms to 1h, like 1s or 500ms\n"
         "usage: top [COUNT] [every DURATION]\n"},
    };
    // Each line gets a fresh Shell through run, so 'commit' finds no open batch and 's9' no
    // handle, whatever ran before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<Shell::Result> r;
        EXPECT_EQ(run({c.line}, false, &r), c.output);
        EXPECT_EQ(r[0], Shell::Result::Error);
    }
}

// Between 'batch' and 'commit' each filter is only collected and echoed with its item number.
// After the commit the results use the same numbers, which ties each id from the driver to the
// line that asked for it. The ids vary, hence the regular expressions.
TEST_F(ShellTest, BatchSendsOneRequestAndReportsEachFilter) {
    std::string out = run({"batch", "rx tcp remote 203.0.113.5:443", "lowq tcp remote 198.51.100.7:22",
                           "tx-prio 2 udp remote 10.0.0.1", "commit", "list"});
    // The echo shows every field, the priority too, and the results name their items.
    EXPECT_THAT(out, ::testing::HasSubstr("batch item 3: add tx-prio prio 2 udp remote 10.0.0.1\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex("item 2: lowq filter [0-9]+ added: tcp remote 198.51.100.7:22"));
    EXPECT_THAT(out, ::testing::HasSubstr("batch of 3 item(s) processed\n"));
    EXPECT_THAT(out, ::testing::ContainsRegex("lowq filter [0-9]+ added: tcp remote 198.51.100.7:22"));
    EXPECT_THAT(out, ::testing::ContainsRegex("tx-prio filter [0-9]+ added: prio 2 udp remote 10.0.0.1"));
}

// The output also checks the derived values. Volumes are in units of 125 bytes, so 299 gives 37375
// and 19 gives 2375; span_units counts 2 ms each, so 255 is 510 ms. The throttle rate of 500000
// bytes/s over 500 ms becomes a budget of 250000. Fields not given, such as the 64 ms interval,
// show their defaults.
TEST_F(ShellTest, ConfigurationThrottleAndCounters) {
    std::string out = run({"rx-cfg set slot_code=3 span_units=255", "tx-cfg set 0x10",
                           "throttle window=500ms rate=500k/s step=5", "frames", "nic"});
    EXPECT_EQ(out,
              "rx configuration set:\n"
              "slot_code 3 (32 ms slot), mask_code 1, part_code 1, option_bits 0xb, rate_select 0\n"
              "high_volume 299 (37375 bytes), low_volume 19 (2375 bytes), slot_count 15\n"
              "span_units 255 (510 ms), base_rate 1000000, low_rate 10, high_rate 156\n"
              "tx configuration 0x00000010\n"
              "throttle set: window 500ms, budget 250000 bytes (500000 bytes/s), step 1/5, interval 64ms\n"
              "high queue: 0 frames, 0 bytes\n"
              "low queue:  0 frames, 0 bytes\n"
              "adapter inbound total: 0 bytes\n");
    // The driver logs what it applied: the command sent the record it printed.
    auto lines = pt::DebugLines(0);
    // The printed text comes from the controller's side; these log lines show that the values
    // reached the driver. The second one holds the default limits, as the command gave neither max
    // nor min.
    EXPECT_THAT(lines, ::testing::Contains("Threshold shaping set sample 500ms, step 5, max 250000"));
    EXPECT_THAT(lines, ::testing::Contains("Set min 150000, max 522000, sample 3000ms"));
}

// With JSON on, each command gives exactly one line, whether it succeeds or fails. Warnings sit in
// the same object and leave "ok" true. The status appears as a plain number beside its name:
// 3221225473 is 0xC0000001.
TEST_F(ShellTest, JsonOutputOnePerCommand) {
    std::string out = run({"rx udp v6", "del rx 123456", "flows"}, true);
    std::istringstream in(out);
    std::string l1, l2, l3;
    std::getline(in, l1);
    std::getline(in, l2);
    std::getline(in, l3);
    EXPECT_THAT(
        l1,
        ::testing::MatchesRegex(
            R"(\{"command":"rx","ok":true,"filters":\[\{"kind":"rx","id":[0-9]+,"action":"add","rule":"udp v6","outcome":"done"\}\],"warnings":\["the rule names no address or port: this filter matches every UDP IPv6 packet"\]\})"));
    EXPECT_THAT(
        l2,
        ::testing::HasSubstr(
            R"("ok":false,"error":"no rx filter has the id 123456 (the driver answered STATUS_UNSUCCESSFUL (0xC0000001): the request failed); 'filters' lists the ones this controller added, 'list' every rx filter","status":3221225473,"status_name":"STATUS_UNSUCCESSFUL")"));
    EXPECT_EQ(l3, R"({"command":"flows","ok":true,"events":0})");
}

TEST_F(ShellTest, FlowsPrintsEventsAsTheyArriveWithTheirTimeAndOwner) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::ostringstream out;
    ShellOptions opt;
    auto t0 =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1799998201123));  // 2027-01-15 07:30:01.123
    // The lambda holds t0 by reference, so changing t0 further down moves the shell's clock. The
    // printed times come from here and not from the simulated host, which is advanced separately;
    // TZ is set to UTC above because they are shown as local time.
    opt.now = [&] { return t0; };
    Shell shell(*ctl, out, opt);
    ASSERT_TRUE(net->process_add(31, std::nullopt, "resolver.exe"));
    // Nothing is open yet, and without 'watch' the command returns at once, saying that there are
    // no events.
    shell.execute("flows");
    uint64_t f = open_flow(mirlts::net::Direction::In, 17, "192.168.1.10:5353", "198.51.100.9:5353", 31);
    // A process the host does not know is shown by its id alone.
    uint64_t g = open_flow(mirlts::net::Direction::Out, 6, "192.168.1.10:50000", "203.0.113.5:443", 4040);
    net->advance(1000);
    // Two events are waiting, so the count of 2 is reached and the timeout does not come into
    // play.
    shell.execute("flows watch 2 timeout 5");
    ASSERT_TRUE(net->flow_close(f));
    ASSERT_TRUE(net->flow_close(g));
    net->advance(1000);
    // The end events carry the moved clock, two seconds later, although the host advanced by its
    // own step of 1000.
    t0 += std::chrono::seconds(2);
    shell.execute("flows watch 2 timeout 5");
    EXPECT_EQ(out.str(),
              "no flow events\n"
              "07:30:01.123 start udp 192.168.1.10:5353 pid 31 (resolver.exe)\n"
              "07:30:01.123 start tcp 192.168.1.10:50000 -> 203.0.113.5:443 pid 4040\n"
              "07:30:03.123 end   udp 192.168.1.10:5353 pid 31 (resolver.exe)\n"
              "07:30:03.123 end   tcp 192.168.1.10:50000 -> 203.0.113.5:443 pid 4040\n");
}

TEST_F(ShellTest, QuitWithAnOpenBatchWarns) {
    // TearDown demands that no unexpected assertion was raised, so this one has to be announced
    // before the code that may raise it. Since the batch is dropped, no rx filter is in use when
    // the list is read.
    pt::ExpectAssertion("!d2list_empty(&Tervane_flt.rx_filters_in_use)");
    std::vector<Shell::Result> r;
    std::string out = run({"batch", "rx tcp", "quit"}, false, &r);
    // An open batch does not hold up quitting: the result is Quit, and the loss is reported as a
    // warning.
    EXPECT_EQ(r[2], Shell::Result::Quit);
    EXPECT_THAT(out, ::testing::HasSubstr("warning: a batch of 1 item(s) was not committed and is dropped\n"));
    // Asks the driver itself, to show that a collected filter had not been added before a commit.
    EXPECT_TRUE(ctl->list_rx_filters().empty());
}

}  // namespace
}  // namespace ctl_test

namespace ctl_test {
namespace {

// The filter has to be in place before the traffic, as its counters start with it. Every packet
// counts 20 bytes more than its payload: 980 received gives 1000, and 80 sent gives 100. The
// adapter total covers inbound bytes only, so the sent packet is missing from it.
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
    // A process without a statistics filter is an error and not a count of zero, which could be
    // mistaken for a silent process.
    EXPECT_EQ(shell.execute("counters 99"), Shell::Result::Error);
    EXPECT_EQ(out.str(),
              "pid 1234: rx 1000 bytes, tx 100 bytes\n"
              "adapter inbound total: 1000 bytes\n"
              "error: no statistics filter counts for process 99: add one with 'statis pid 99 RULE'\n");
    // Clears the text so far, so that the next comparison covers only the two commands below.
    out.str("");
    shell.execute("del-all statis");
    shell.execute("filters");
    EXPECT_EQ(out.str(), "all statis filters deleted\nno filters added by this controller\n");
}

}  // namespace
}  // namespace ctl_test

namespace ctl_test {
namespace {

// Two warnings are covered: a rule so wide that it names no address or port, and a lowq filter
// with no rx filter to give way to. 'lowq v6' earns both, in that order. The tagged tx-prio rule
// earns none, as a port alone is narrow enough.
TEST_F(ShellTest, WarnsAboutFiltersThatWorkButLikelyNotAsMeant) {
    struct Case {
        std::vector<std::string> lines;
        std::vector<std::string> warnings;  // of the last line
    } cases[] = {
        {{"lowq tcp remote 10.0.0.3:80"},
         {"nothing is held until an inbound high-queue filter exists (add one with 'rx')"}},
        {{"rx tcp remote 10.0.0.2:443", "lowq tcp remote 10.0.0.3:80"}, {}},
        // In a batch, the rx filter collected before it counts.
        {{"batch", "rx tcp remote 10.0.0.2:443", "lowq tcp remote 10.0.0.3:80"}, {}},
        {{"tx-prio 4"}, {"the rule names no address or port: this filter matches every IPv4 packet"}},
        {{"lowq v6"},
         {"the rule names no address or port: this filter matches every IPv6 packet",
          "nothing is held until an inbound high-queue filter exists (add one with 'rx')"}},
        {{"statis pid 7 udp"}, {"the rule names no address or port: this filter matches every UDP IPv4 packet"}},
        {{"tx-prio 6 udp local-port 5353 tag"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.back());
        std::ostringstream out;
        ShellOptions opt;
        opt.json = true;
        Shell shell(*ctl, out, opt);
        // Starts as Error so that a case without any lines could not pass by accident.
        Shell::Result last = Shell::Result::Error;
        for (const auto& l : c.lines) {
            // Keeps only the reply of the last line; otherwise the parser below would meet several
            // JSON objects in one text.
            out.str("");
            last = shell.execute(l);
        }
        // A warning never refuses: the filter is added (or collected).
        EXPECT_EQ(last, Shell::Result::Ok);
        nlohmann::json j = nlohmann::json::parse(out.str());
        // The "warnings" key may be absent when there are none, and then counts as an empty list.
        std::vector<std::string> got = j.value("warnings", std::vector<std::string>{});
        // Must stop the test when the counts differ, as the loop below indexes both lists.
        ASSERT_EQ(got.size(), c.warnings.size()) << out.str();
        for (size_t i = 0; i < got.size(); ++i) EXPECT_THAT(got[i], ::testing::StartsWith(c.warnings[i]));
        shell.execute("abort");
        // The Shell is new for each case but the driver is not, so its filters are cleared here.
        // Otherwise an rx filter from one case would still be in force for a later lowq case that
        // expects a warning.
        ctl->delete_all_rx();
        ctl->delete_all_tx_prio();
        ctl->delete_all_tx_lowq();
        ctl->delete_all_statis();
    }
    // In text, each warning has a line of its own after what was done.
    EXPECT_THAT(run({"lowq tcp remote 10.0.0.4:80"}),
                ::testing::MatchesRegex(
                    "lowq filter [0-9]+ added: tcp remote 10.0.0.4:80\n"
                    "warning: nothing is held until an inbound high-queue filter exists \\(add one with 'rx'\\)\n"));
    EXPECT_THAT(run({"lowq tcp remote 10.0.0.5:80"}),
                ::testing::EndsWith(
                    "\nwarning: nothing is held until an inbound high-queue filter exists (add one with 'rx')\n"));
}

// A statis filter gets a short handle, s1, s2 and so on, which the shell prints in place of the
// long id. The handle belongs to the Shell object, while the id comes from the driver; both are
// accepted by 'del'.
TEST_F(ShellTest, StatisticsFiltersGoByShortHandles) {
    std::ostringstream out;
    Shell shell(*ctl, out);
    shell.execute("statis pid 1200 tcp remote 203.0.113.5:443");
    shell.execute("statis pid 1300 udp remote 198.51.100.9:3478 nic");
    shell.execute("filters");
    EXPECT_EQ(out.str(),
              "statis filter s1 added: pid 1200 tcp remote 203.0.113.5:443\n"
              "statis filter s2 added: pid 1300 udp remote 198.51.100.9:3478 nic\n"
              "statis pid 1200 tcp remote 203.0.113.5:443  # s1\n"
              "statis pid 1300 udp remote 198.51.100.9:3478 nic  # s2\n");
    ASSERT_EQ(shell.held().size(), 2u);
    // The ids have to be read now, since deleting a filter removes its entry from held().
    uint64_t id1 = shell.held()[0].id, id2 = shell.held()[1].id;
    // The handle and the full id name the same filter.
    out.str("");
    EXPECT_EQ(shell.execute("del statis s1"), Shell::Result::Ok);
    // Although deleted by its full id, the filter is reported by its handle, so the output names
    // it as before.
    EXPECT_EQ(shell.execute("del statis " + std::to_string(id2)), Shell::Result::Ok);
    EXPECT_EQ(out.str(), "statis filter s1 deleted\nstatis filter s2 deleted\n");
    // A handle is not given out again for another filter.
    out.str("");
    // No filter is left at this point, yet the next handle is s3. Starting again at s1 would let
    // an old note or script delete the wrong filter.
    shell.execute("statis pid 1200 tcp remote 203.0.113.5:443");
    EXPECT_EQ(out.str(), "statis filter s3 added: pid 1200 tcp remote 203.0.113.5:443\n");
    EXPECT_NE(shell.held()[0].id, 0u);
    (void)id1;

    // -v and --json show the id itself.
    std::ostringstream vout;
    ShellOptions verbose;
    verbose.verbose = true;
    // A second Shell on the same controller numbers from s1 again, although the first one's s3 is
    // still in force. Its 'filters' lists only what it added itself.
    Shell vshell(*ctl, vout, verbose);
    vshell.execute("statis pid 1400 tcp remote 203.0.113.6:443");
    uint64_t id4 = vshell.held()[0].id;
    vshell.execute("filters");
    EXPECT_EQ(vout.str(), "statis filter s1 (id " + std::to_string(id4) +
                              ") added: pid 1400 tcp remote 203.0.113.6:443\n"
                              "statis pid 1400 tcp remote 203.0.113.6:443  # s1 (id " +
                              std::to_string(id4) + ")\n");
    std::string json = run({"statis pid 1500 tcp remote 203.0.113.7:443"}, true);
    EXPECT_THAT(json, ::testing::ContainsRegex(R"("kind":"statis","id":[0-9]+,"handle":"s1")"));
    // In JSON the listing gives each filter as a complete command, which can be entered again as
    // it stands.
    std::string listed = run({"statis pid 1600 tcp remote 203.0.113.8:443", "filters"}, true);
    EXPECT_THAT(listed, ::testing::HasSubstr(R"("command":"statis pid 1600 tcp remote 203.0.113.8:443")"));
}

// A batch is not all or nothing. Item 2 names an id that does not exist, yet item 3 after it is
// still added, and item 1 is not undone. The commit as a whole counts as failed, so the caller has
// to read the item lists to learn what is in force.
TEST_F(ShellTest, ABatchThatPartlyFailedSaysWhichItemsWereApplied) {
    std::vector<Shell::Result> r;
    std::string out = run({"batch", "rx tcp remote 203.0.113.5:443", "del rx 424242", "lowq tcp remote 198.51.100.7:22",
                           "commit", "list"},
                          false, &r);
    // Index 4 is 'commit'; collecting the bad delete at index 2 gives no sign of trouble.
    EXPECT_EQ(r[4], Shell::Result::Error);
    EXPECT_THAT(out, ::testing::ContainsRegex("item 1: rx filter [0-9]+ added: tcp remote 203.0.113.5:443\n"
                                              "item 2: rx filter 424242 not deleted\n"
                                              "item 3: lowq filter [0-9]+ added: tcp remote 198.51.100.7:22\n"
                                              "batch of 3 item\\(s\\) processed\n"
                                              "applied: item 1, 3; not applied: item 2\n"
                                              "error: the batch request failed: STATUS_UNSUCCESSFUL"));
    // What was applied is there.
    EXPECT_THAT(out, ::testing::HasSubstr("installed  tcp remote 203.0.113.5:443\n"));
    // Item numbers count from 1 in JSON as well. The three lists are present even when empty.
    std::string json = run({"batch", "del rx 424242", "commit"}, true);
    EXPECT_THAT(json, ::testing::HasSubstr(R"("applied":[],"not_applied":[1],"unknown":[])"));
}

// Shell::complete is called without a Shell object, so no controller or driver is needed. The
// trailing space in most inputs matters: it ends the previous word, so the offers are for a new
// one.
TEST(ShellCompletion, OffersCommandsAndRuleWords) {
    using ::testing::Contains;
    using ::testing::Not;
    // Each row names one word that must be offered and one that must not. The second shows that
    // offers depend on the command: 'tag' goes with tx-prio and 'nic' with statis, and neither is
    // offered after 'rx'.
    struct Case {
        const char* before;
        const char* offered;
        const char* not_offered;
    } cases[] = {
        {"", "top", "tcp"},
        {"", "del-all", "remote"},
        {"rx ", "remote", "tag"},
        {"rx tcp ", "local-port", "nic"},
        // Words already given, and the other word of a pair, are not offered again.
        {"rx tcp ", "v4", "udp"},
        {"rx tcp ", "remote", "tcp"},
        {"rx udp v6 remote 10.0.0.1 ", "local", "remote"},
        {"rx udp v6 ", "local-port", "v4"},
        {"tx-prio 6 udp tag ", "remote", "tag"},
        {"tx-prio ", "6", "tcp"},
        {"tx-prio 6 udp ", "tag", "nic"},
        {"statis ", "pid", "tcp"},
        {"statis pid 12 ", "nic", "tag"},
        {"del ", "statis", "tcp"},
        {"help ", "throttle", "tcp"},
        {"throttle window=1s ", "budget=", "tcp"},
        {"flows ", "watch", "tcp"},
        {"rx-cfg set ", "slot_code=", "set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.before + "'");
        auto words = Shell::complete(c.before);
        EXPECT_THAT(words, Contains(c.offered));
        EXPECT_THAT(words, Not(Contains(c.not_offered)));
    }
    // After a word that takes a value, nothing is guessed.
    EXPECT_THAT(Shell::complete("rx tcp remote "), ::testing::IsEmpty());
}

// The traffic is injected from the wait function, which top calls before each screen. Wait 1 leads
// to screen 0, wait 2 brings the packets that screen 1 reports, wait 3 leads to an idle screen 2,
// and wait 4 returns true and ends the command. So four waits give three screens.
TEST_F(ShellTest, TopShowsInboundBytesCountersAndFlowsEachScreen) {
    std::ostringstream out;
    ShellOptions opt;
    opt.json = true;
    uint64_t flow = 0;
    int waits = 0;
    // Between screens the host carries traffic: the second screen sees a flow and its bytes.
    opt.wait_quit = [&](std::chrono::milliseconds) {
        if (++waits == 2) {
            flow = open_flow(mirlts::net::Direction::Out, 6, "192.168.1.10:50100", "203.0.113.5:443", 1200);
            mirlts::net::RecvRequest in;
            in.flow = flow;
            in.payload = 1428;
            in.count = 10;
            EXPECT_TRUE(net->recv(in));
            net->advance(1000);
        }
        return waits > 3;  // 'q' before the fourth screen
    };
    Shell shell(*ctl, out, opt);
    ASSERT_EQ(shell.execute("rx tcp remote 203.0.113.5:443"), Shell::Result::Ok);
    ASSERT_EQ(shell.execute("statis pid 1200 tcp remote 203.0.113.5:443"), Shell::Result::Ok);
    // Drops the replies of the two setup commands, so that the first line left is the first
    // screen.
    out.str("");
    EXPECT_EQ(shell.execute("top"), Shell::Result::Ok);
    std::istringstream lines(out.str());
    std::vector<nlohmann::json> screens;
    for (std::string l; std::getline(lines, l);) screens.push_back(nlohmann::json::parse(l));
    ASSERT_EQ(screens.size(), 4u);  // three screens, then the command's reply
    EXPECT_EQ(screens[0]["inbound"]["high_bytes"], 0);
    // Ten packets of 1428 + 20 bytes give 14480. They count as high-queue bytes because the rx
    // filter matches the flow.
    EXPECT_EQ(screens[1]["inbound"]["high_bytes"], 14480);
    EXPECT_EQ(screens[1]["inbound"]["low_bytes"], 0);
    // The figure covers one screen's interval and not the total since the start, so it falls back
    // to zero once the traffic stops.
    EXPECT_EQ(screens[2]["inbound"]["high_bytes"], 0);
    ASSERT_EQ(screens[1]["processes"].size(), 1u);
    EXPECT_EQ(screens[1]["processes"][0]["pid"], 1200);
    EXPECT_EQ(screens[1]["processes"][0]["rx_bytes"], 14480);
    // The interval is one second, so the rate equals the bytes received in it.
    EXPECT_EQ(screens[1]["processes"][0]["rx_per_s"], 14480.0);
    EXPECT_EQ(screens[2]["processes"][0]["rx_per_s"], 0.0);
    ASSERT_EQ(screens[1]["flows"].size(), 1u);
    EXPECT_EQ(screens[1]["flows"][0]["event"], "start");
    EXPECT_EQ(screens[1]["flows"][0]["remote"], "203.0.113.5:443");
    // In-process the debugger log is not the host's to give: no judgement rather than a made-up one.
    EXPECT_TRUE(screens[1]["judgement"].is_null());
    // The closing reply counts the screens shown, not the waits.
    EXPECT_EQ(screens[3], nlohmann::json::parse(R"({"command":"top","ok":true,"screens":3})"));
}

}  // namespace
}  // namespace ctl_test

namespace ctl_test {
namespace {

TEST_F(ShellTest, MissingThingsAreNamed) {
    // A process that never ran (or has exited): what is missing, not a bare status.
    std::string out = run({"proc 4242"});
    EXPECT_EQ(out, "error: no process 4242 exists in the host: it has exited, or never ran\n");
    // Registering the process with the host is enough for 'proc' to find it; it needs no flow and
    // no filter. Only the start of the answer is checked.
    ASSERT_TRUE(net->process_add(77, std::nullopt, "viewer.exe"));
    EXPECT_THAT(run({"proc 77"}), ::testing::HasSubstr("pid 77: "));
}

// The optional second argument of execute says where the line came from, such as a file and line
// number. In text it stands in front of errors and warnings alike; in JSON it is a field of its
// own, so the message need not be taken apart.
TEST_F(ShellTest, ErrorsAndWarningsCarryTheirPlace) {
    std::ostringstream out;
    Shell shell(*ctl, out);
    shell.execute("rx tcp bogus", "setup.txt:3");
    shell.execute("tx-prio 2 udp", "setup.txt:4");
    EXPECT_THAT(out.str(), ::testing::StartsWith("setup.txt:3: error: unknown rule word 'bogus'"));
    // The leading line break in the expected text proves that the place opens the warning's own
    // line.
    EXPECT_THAT(out.str(), ::testing::HasSubstr("\nsetup.txt:4: warning: the rule names no address or port"));
    std::ostringstream jout;
    ShellOptions opt;
    opt.json = true;
    Shell jshell(*ctl, jout, opt);
    jshell.execute("rx tcp bogus", "setup.txt:9");
    EXPECT_EQ(nlohmann::json::parse(jout.str())["where"], "setup.txt:9");
}

// A caller can ask whether a batch is open and how many items it holds. 'abort' closes it with its
// items, and the test ends with no filter added.
TEST_F(ShellTest, BatchStateIsVisibleToTheCaller) {
    std::ostringstream out;
    Shell shell(*ctl, out);
    EXPECT_FALSE(shell.batch_open());
    shell.execute("batch");
    shell.execute("rx tcp remote 10.0.0.2:443");
    EXPECT_TRUE(shell.batch_open());
    EXPECT_EQ(shell.batch_size(), 1u);
    shell.execute("abort");
    EXPECT_FALSE(shell.batch_open());
}

}  // namespace
}  // namespace ctl_test

namespace ctl_test {
namespace {

// Every filter kind and option, and the settings: saved, applied to a fresh load, saved again.
TEST_F(ShellTest, SaveGivesTheSameFiltersOnAFreshLoad) {
    const std::vector<std::string>& setup = every_filter_kind_and_setting();
    std::ostringstream first_out;
    Shell first(*ctl, first_out);
    // The check is for anything but Error, with the failing line and all output so far in the
    // message, since each later step relies on the complete setup.
    for (const auto& l : setup) ASSERT_NE(first.execute(l), Shell::Result::Error) << l << "\n" << first_out.str();
    first_out.str("");
    ASSERT_EQ(first.execute("save"), Shell::Result::Ok);
    std::string saved = first_out.str();
    first_out.str("");
    // Both commands must write the same text, so either can be used to make a rules file.
    first.execute("filters --save");
    EXPECT_EQ(first_out.str(), saved);
    // Kind and rule are copied without the id, because a new load gives out new ids and comparing
    // them would fail.
    std::vector<std::pair<uint32_t, Rule>> held;
    for (const auto& h : first.held()) held.emplace_back(h.kind, h.rule);
    std::vector<RX_FILTER_RECORD> rx_before = ctl->list_rx_filters();
    // One field set by the user makes the whole record appear: mask_code, part_code and
    // option_bits were not given, yet are written with the values in force. In the same way the
    // throttle rate of 500k/s is saved as the budget it came to, 250000.
    EXPECT_THAT(saved,
                ::testing::HasSubstr("\nrx-cfg set slot_code=3 mask_code=1 part_code=1 option_bits=11 rate_select=1 "));
    EXPECT_THAT(saved, ::testing::HasSubstr("\ntx-cfg set 0x00000010\n"));
    EXPECT_THAT(saved,
                ::testing::HasSubstr("\nthrottle window=500ms budget=250000 step=5 interval=32ms aux=1ms sample=2s "
                                     "max=9000 min=100\n"));
    EXPECT_THAT(saved, ::testing::HasSubstr("\nstatis pid 1300 udp v6 local-port 5060 nic\n"));

    // A fresh load, as a rules file applied at start would have it.
    RX_SHAPING_CFG rx_cfg = ctl->get_rx_cfg();
    // The controller has to go before the driver it is connected to. Everything needed from the
    // first shell was gathered above, as it was built on the controller that ends here.
    ctl.reset();
    pt::UnloadDriver();
    ASSERT_EQ(pt::LoadDriver(DriverEntry), 0);
    ctl.emplace(make_local_transport());
    std::ostringstream second_out;
    Shell second(*ctl, second_out);
    std::istringstream lines(saved);
    // The saved text is replayed line by line, its comment lines too, and none of them may count
    // as an error.
    for (std::string l; std::getline(lines, l);)
        ASSERT_NE(second.execute(l), Shell::Result::Error) << l << "\n" << second_out.str();
    second_out.str("");
    second.execute("save");
    // Saving what was restored must give the same text again, so repeated saves and loads do not
    // drift.
    EXPECT_EQ(second_out.str(), saved);
    std::vector<std::pair<uint32_t, Rule>> again;
    for (const auto& h : second.held()) again.emplace_back(h.kind, h.rule);
    // rx filters come back first (as the driver lists them), the others in the order they were added.
    std::stable_partition(held.begin(), held.end(), [](const auto& h) { return h.first == FLT_KIND_RX; });
    EXPECT_EQ(again, held);
    std::vector<RX_FILTER_RECORD> rx_after = ctl->list_rx_filters();
    // Stops on a difference in number, as the loop below uses one index for both lists.
    ASSERT_EQ(rx_after.size(), rx_before.size());
    // Only the rule bytes are compared; the ids in the records belong to one load of the driver.
    for (size_t i = 0; i < rx_after.size(); ++i)
        EXPECT_EQ(to_bytes(rx_after[i].rule), to_bytes(rx_before[i].rule)) << i;
    EXPECT_EQ(to_bytes(ctl->get_rx_cfg()), to_bytes(rx_cfg));
    EXPECT_EQ(ctl->get_tx_cfg(), 0x10u);
    EXPECT_THAT(pt::DebugLines(0), ::testing::Contains("Threshold shaping set sample 500ms, step 5, max 250000"));
    EXPECT_THAT(pt::DebugLines(0), ::testing::Contains("Set min 100, max 9000, sample 2000ms"));
}

// The driver does have a receive configuration after loading, but settings left at their defaults
// are not written. The result is a file with just its heading comment, which would change nothing
// when replayed.
TEST_F(ShellTest, SaveOfAFreshLoadHoldsNoSettingsOrFilters) {
    EXPECT_EQ(run({"save"}), "# the filters and settings in force, as mirltsctl save wrote them\n");
}

}  // namespace
}  // namespace ctl_test
