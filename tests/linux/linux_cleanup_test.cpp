// What mirlts-host --backend linux leaves in the firewall when it cannot start or was killed, and
// --cleanup, which removes a dead run's leftovers by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "tests/host/protocol_harness.h"
#include "tests/linux/netns_harness.h"

namespace linux_test {
namespace {

using protocol_test::HostProcess;
using ::testing::HasSubstr;

class LinuxCleanup : public ::testing::Test {
protected:
    void SetUp() override {
        LINUX_TEST_PREREQUISITES();
        pair.emplace();
    }

    std::unique_ptr<HostProcess> start_host(const std::vector<std::string>& args) {
        InNetns in(pair->a());
        return std::make_unique<HostProcess>(args);
    }

    // A run killed with SIGKILL once it was ready: its rules stay.
    void kill_a_run() {
        auto h = start_host({"--backend", "linux", "--stdio"});
        bool eof = false;
        ASSERT_EQ(h->err.read_line(&eof, 20000), "mirlts-host: linux backend ready on queue 0");
        h->signal(SIGKILL);
        EXPECT_EQ(h->wait_exit(false), 128 + SIGKILL);
    }

    ToolResult cleanup() { return NetnsPair::exec(pair->a(), {MIRLTS_HOST_BIN, "--backend", "linux", "--cleanup"}); }
    // The whole ruleset without its counters, which the namespace's own traffic moves.
    std::string ruleset() {
        static const std::regex counter("counter packets [0-9]+ bytes [0-9]+ ");
        return std::regex_replace(NetnsPair::exec(pair->a(), {"nft", "list", "ruleset"}).output, counter, "");
    }

    std::optional<NetnsPair> pair;
};

TEST_F(LinuxCleanup, RemovesWhatAKilledRunLeftAndSaysWhat) {
    std::string before = ruleset();
    kill_a_run();
    ASSERT_NE(queue_rules(pair->a()), "");
    ToolResult r = cleanup();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("removed "));
    EXPECT_THAT(r.output, HasSubstr("mirlts_ct"));
    EXPECT_THAT(r.output, ::testing::ContainsRegex("MIRLTS_OUT|inet mirlts\n"));
    EXPECT_EQ(queue_rules(pair->a()), "");
    // Filter tables the run made go too; the namespace is as it was before the run.
    EXPECT_EQ(ruleset(), before);
    r = cleanup();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("nothing to remove"));
}

// A chain of someone else's in the same tables is not ours to remove.
TEST_F(LinuxCleanup, LeavesOtherRulesAlone) {
    ASSERT_EQ(NetnsPair::exec(pair->a(), {"iptables", "-w", "-N", "OTHER_CHAIN"}).status, 0);
    ASSERT_EQ(NetnsPair::exec(pair->a(), {"nft", "add", "table", "inet", "mirlts_other"}).status, 0);
    kill_a_run();
    ToolResult r = cleanup();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(NetnsPair::exec(pair->a(), {"iptables", "-w", "-n", "-L", "OTHER_CHAIN"}).status, 0);
    EXPECT_EQ(NetnsPair::exec(pair->a(), {"nft", "list", "table", "inet", "mirlts_other"}).status, 0);
    EXPECT_THAT(r.output, ::testing::Not(HasSubstr("OTHER_CHAIN")));
}

// A record of filter tables made is only acted on in the namespace it was written in, and then
// only on tables left with nothing but empty base chains that let everything pass. The file is
// named by the namespace's inode, which a new namespace inherits once the old one is gone.
TEST_F(LinuxCleanup, AFilterTableRecordRemovesOnlyWhatItsRunLeft) {
    struct Case {
        const char* name;
        const char* record;  // after the first line
        std::vector<std::string> setup;
        bool table_goes;
    } cases[] = {
        {"someone's empty chain", "", {"add chain ip filter OTHER_CHAIN"}, false},
        {"a policy set to drop",
         "",
         {"add chain ip filter INPUT { type filter hook input priority 0; policy drop; }"},
         false},
        {"a record of an earlier namespace",
         "netns 1\n",
         {"add chain ip filter INPUT { type filter hook input priority 0; policy accept; }"},
         false},
        {"empty base chains that pass all",
         "",
         {"add chain ip filter INPUT { type filter hook input priority 0; }"},
         true},
    };
    std::string path = NetnsPair::lock_file(pair->a());
    ASSERT_NE(path, "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(NetnsPair::exec(pair->a(), {"nft", "flush", "ruleset"}).status, 0);
        ASSERT_EQ(NetnsPair::exec(pair->a(), {"nft", "add", "table", "ip", "filter"}).status, 0);
        for (const auto& cmd : c.setup) ASSERT_EQ(NetnsPair::exec(pair->a(), {"nft", cmd}).status, 0) << cmd;
        mkdir(mirlts::linuxhost::kDefaultLockDir, 0755);
        {
            std::ofstream f(path, std::ios::trunc);
            f << "pid 1 queue 0\n" << c.record << "made table ip filter\n";
        }
        ToolResult r = cleanup();
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(NetnsPair::exec(pair->a(), {"nft", "list", "table", "ip", "filter"}).status != 0, c.table_goes)
            << r.output << ruleset();
    }
}

TEST_F(LinuxCleanup, RefusedBesideALiveRunTouchingNothing) {
    auto h = start_host({"--backend", "linux", "--stdio"});
    bool eof = false;
    ASSERT_EQ(h->err.read_line(&eof, 20000), "mirlts-host: linux backend ready on queue 0");
    std::string installed = queue_rules(pair->a());
    ToolResult r = cleanup();
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr("another instance is running"));
    EXPECT_EQ(queue_rules(pair->a()), installed);
    EXPECT_EQ(h->call({{"op", "quit"}})["ok"], true);
    EXPECT_EQ(h->wait_exit(), 0);
}

// An unusable socket path is found before the firewall is touched: a dead run's leftovers are still
// exactly as they were, and no ready line was written.
TEST_F(LinuxCleanup, AnUnusableListenPathFailsBeforeTheFirewallIsTouched) {
    kill_a_run();
    std::string left = ruleset();
    for (std::string path : {"/proc/mirlts-nowhere/host.sock", "/dev/null/host.sock", "/"}) {
        SCOPED_TRACE(path);
        auto h = start_host({"--backend", "linux", "--listen", path});
        bool eof = false;
        std::string all, line;
        while (!(line = h->err.read_line(&eof, 20000)).empty() || !eof) all += line + "\n";
        EXPECT_THAT(all, HasSubstr("--listen"));
        EXPECT_THAT(all, ::testing::Not(HasSubstr("ready")));
        EXPECT_EQ(h->wait_exit(), 2);
        EXPECT_EQ(ruleset(), left);
    }
    EXPECT_EQ(cleanup().status, 0);
}

}  // namespace
}  // namespace linux_test
