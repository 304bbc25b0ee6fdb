// The real host under abuse: stops under load, a second instance, rules deleted behind its back,
// and what a crash leaves.
#include <sys/wait.h>

#include "tests/linux/linux_host_fixture.h"
#include "tests/linux/stream.h"

namespace linux_test {
namespace {

using ::testing::HasSubstr;

// The host's own stop under a stream: nothing that was queued, held or in flight is lost, and
// nothing leaves twice. With some packets held when it comes, the unload lets go of them.
TEST_F(LinuxHostFixture, AStopUnderAStreamLosesNothing) {
    struct Case {
        const char* name;
        bool quiesce_first;  // as the server does: rules out and the queue drained before the unload
        uint32_t held;
    } cases[] = {{"unload, then stop", false, 0}, {"quiesce, unload, stop", true, 0}, {"with packets held", true, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!host) {
            start_host();
        }
        load();
        set_interval(1000ms);
        ctl->add_filter(FLT_KIND_RX, rule({"tcp", "local-port", "1"}));
        ctl->add_filter(FLT_KIND_TX_LOWQ, rule({"udp", "remote-port", "7000"}));
        Fd a = socket_in(pair->a(), pair->a_v4, 0), b = socket_in(pair->b(), pair->b_v4, 7000);
        for (uint32_t i = 0; i < c.held; ++i) ASSERT_TRUE(udp_send(a, pair->b_v4, 7000, &i, sizeof i));
        ASSERT_TRUE(eventually([&] { return host->counters().held_now + 1 >= c.held; }));
        auto held = host->counters().held_now;
        Stream stream(*pair, 7100);
        std::this_thread::sleep_for(300ms);
        if (c.quiesce_first) {
            EXPECT_EQ(host->quiesce(), "");
        }
        unload();
        EXPECT_EQ(host->stop(), "");
        std::this_thread::sleep_for(200ms);
        stream.finish();
        host.reset();
        EXPECT_GT(stream.sent(), 10000u);
        EXPECT_EQ(stream.received(), stream.sent());
        EXPECT_EQ(stream.duplicates(), 0u);
        // Every packet held when the stop came left, once.
        EXPECT_EQ(udp_receive(b, c.held + 1, 500ms).size(), c.held);
        EXPECT_GE(held + 1, c.held);
    }
}

// A reader that falls behind a short queue: what passes unexamined is counted, from the rules' own
// counters, and said at most once a second.
TEST_F(LinuxHostFixture, OverflowIsCountedAndSaid) {
    ASSERT_EQ(host->stop(), "");
    host.reset();
    LinuxHostOptions o;
    o.queue_maxlen = 8;
    o.fast_path = false;  // every packet of the flow queued, as a flow a filter can touch is
    start_host(o);
    Fd a = socket_in(pair->a(), pair->a_v4, 5600), b = socket_in(pair->b(), pair->b_v4, 0);
    int size = 64 << 20;
    setsockopt(a.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    constexpr uint32_t kSent = 20000;
    for (uint32_t i = 0; i < kSent; ++i) ASSERT_TRUE(udp_send(b, pair->a_v4, 5600, &i, sizeof i));
    EXPECT_EQ(udp_receive(a, kSent, 1000ms).size(), kSent);
    // Every packet the rules queued was examined or counted as passing unexamined.
    EXPECT_TRUE(eventually([&] {
        auto c = host->counters();
        return c.examined + c.passed_unexamined == kSent;
    })) << host->counters().examined
        << " + " << host->counters().passed_unexamined;
    auto c = host->counters();
    ASSERT_GT(c.passed_unexamined, 0u);
    std::vector<std::string> said;
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lk(log_mu);
        said.clear();
        for (const auto& l : log)
            if (l.find("packets passed the queue unexamined") != std::string::npos) said.push_back(l);
        uint64_t total = 0;
        for (const auto& l : said) total += std::strtoull(l.c_str() + l.find(": ") + 2, nullptr, 10);
        return total == c.passed_unexamined;
    })) << ::testing::PrintToString(said);
}

// A second instance in the same namespace refuses to start and changes nothing: the first keeps its
// rules, its queue and its traffic.
TEST_F(LinuxHostFixture, ASecondInstanceIsRefusedAndTheFirstGoesOn) {
    std::string rules_before = queue_rules(pair->a());
    for (uint16_t queue : {0, 5}) {
        SCOPED_TRACE(queue);
        LinuxHostOptions o;
        o.queue = queue;
        std::string error;
        InNetns in(pair->a());
        auto second = LinuxHost::start(o, nullptr, error);
        EXPECT_FALSE(second);
        EXPECT_THAT(error, HasSubstr("another instance is running in this network namespace"));
    }
    EXPECT_EQ(queue_rules(pair->a()), rules_before);
    Fd a = socket_in(pair->a(), pair->a_v4, 5400), b = socket_in(pair->b(), pair->b_v4, 5400);
    char msg[16] = {};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(udp_send(b, pair->a_v4, 5400, msg, sizeof msg));
    EXPECT_EQ(udp_receive(a, 3, 2000ms).size(), 3u);
    EXPECT_EQ(host->counters().examined, 3u);
}

// Rules deleted behind its back are noticed and put back, or the host is told to stop.
TEST_F(LinuxHostFixture, RulesDeletedBehindItsBackArePutBackOrStopTheHost) {
    struct Case {
        const char* name;
        bool iptables;
        std::vector<std::vector<std::string>> deletion;
        bool restore;
    } cases[] = {
        {"nft flush ruleset", false, {{"nft", "flush", "ruleset"}}, true},
        {"jump deleted", true, {{"iptables-nft", "-D", "INPUT", "-j", "MIRLTS_IN"}}, true},
        {"chain emptied", true, {{"ip6tables-nft", "-F", "MIRLTS_OUT"}}, true},
        {"stop instead", false, {{"nft", "flush", "ruleset"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(host->stop(), "");
        host.reset();
        {
            std::lock_guard lk(log_mu);
            log.clear();
        }
        std::atomic<int> told{0};
        LinuxHostOptions o = queued();  // the packets after the put-back are counted as examined
        o.iptables_only = c.iptables;
        o.restore_rules = c.restore;
        o.rules_gone = [&told] { ++told; };
        start_host(o);
        std::string installed = queue_rules(pair->a());
        for (const auto& argv : c.deletion) {
            auto r = NetnsPair::exec(pair->a(), argv);
            ASSERT_EQ(r.status, 0) << r.output << queue_rules(pair->a());
        }
        // Checked every second; the wait is longer only for a loaded machine's sake, where putting
        // iptables-nft's chains back takes some thirty tool runs.
        bool noticed = eventually(
            [&] {
                std::lock_guard lk(log_mu);
                for (const auto& l : log)
                    if (l.find("the queue rules were removed") != std::string::npos) return true;
                return false;
            },
            30000ms);
        ASSERT_TRUE(noticed);
        if (!c.restore) {
            EXPECT_EQ(told.load(), 1);
            continue;
        }
        EXPECT_EQ(queue_rules(pair->a()), installed);
        Fd a = socket_in(pair->a(), pair->a_v4, 5500), b = socket_in(pair->b(), pair->b_v4, 5500);
        char msg[16] = {};
        uint64_t examined = host->counters().examined;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(udp_send(b, pair->a_v4, 5500, msg, sizeof msg));
        EXPECT_EQ(udp_receive(a, 3, 10000ms).size(), 3u);
        EXPECT_EQ(host->counters().examined - examined, 3u);
        EXPECT_EQ(told.load(), 0);
    }
}

// start, kill -9, start, stop: the filter tables iptables-nft made for the first run go with the
// second, and a table that was there before stays.
TEST_F(LinuxHostFixture, FilterTablesACrashedRunMadeGoWithTheNextRun) {
    ASSERT_EQ(host->stop(), "");
    host.reset();
    auto tables = [&] { return NetnsPair::exec(pair->a(), {"nft", "list", "tables"}).output; };
    ASSERT_THAT(tables(), ::testing::Not(HasSubstr("table ip filter")));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        InNetns in(pair->a());
        LinuxHostOptions o;
        o.iptables_only = true;
        o.rules_check_interval = 0ms;
        std::string error;
        auto crashing = LinuxHost::start(o, nullptr, error);
        char byte = crashing ? 1 : 0;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(byte, 1);
    EXPECT_THAT(tables(), HasSubstr("table ip filter"));
    EXPECT_THAT(tables(), HasSubstr("table ip6 filter"));

    LinuxHostOptions o;
    o.iptables_only = true;
    start_host(o);
    ASSERT_EQ(host->stop(), "");
    host.reset();
    EXPECT_THAT(tables(), ::testing::Not(HasSubstr("table ip filter")));
    EXPECT_THAT(tables(), ::testing::Not(HasSubstr("table ip6 filter")));

    // Made by someone else: kept.
    ASSERT_EQ(NetnsPair::exec(pair->a(), {"nft", "add", "table", "ip", "filter"}).status, 0);
    start_host(o);
    ASSERT_EQ(host->stop(), "");
    host.reset();
    EXPECT_THAT(tables(), HasSubstr("table ip filter"));
    start_host();
}

}  // namespace
}  // namespace linux_test
