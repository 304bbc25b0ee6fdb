// mirlts-agent on the real host: mirlts-host --backend linux in a namespace pair of the test's own,
// and real processes of chosen names (copies of the shell) opening real connections.
#include <gmock/gmock.h>

#include <filesystem>

#include "controller/json_lines.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/linux/netns_harness.h"

namespace {

using e2e::Child;
using e2e::Json;
using e2e::TempDir;
using linux_test::InNetns;
using linux_test::NetnsPair;

class LinuxAgent : public ::testing::Test {
protected:
    void SetUp() override {
        LINUX_TEST_PREREQUISITES();
        pair.emplace();
        // Others may walk to the programs' copies.
        std::filesystem::permissions(dir.path, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                   std::filesystem::perms::others_exec);
        {
            InNetns in(pair->a());
            host = std::make_unique<Child>(
                MIRLTS_HOST_BIN, std::vector<std::string>{"--backend", "linux", "--listen", dir.file("host.sock")});
        }
        ASSERT_TRUE(host->wait_for("ready", 20000)) << host->output;
        InNetns in(pair->b());
        listener = linux_test::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(7000);
        ::inet_pton(AF_INET, pair->b_v4, &a.sin_addr);
        int one = 1;
        ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener.get(), 64), 0);
    }

    void TearDown() override {
        programs.clear();  // killed before the host goes
        agent.reset();
        host.reset();
    }

    // A program called `name` (a copy of the shell) in ns a that holds a TCP connection to b.
    Child& program(const std::string& name) {
        std::string bin = dir.file(name);
        if (!std::filesystem::exists(bin)) std::filesystem::copy_file("/bin/bash", bin);
        InNetns in(pair->a());
        std::string script =
            "exec 3<>/dev/tcp/" + std::string(pair->b_v4) + "/7000 && echo connected && read -t 60 -u 3; true";
        programs.push_back(std::make_unique<Child>(bin, std::vector<std::string>{"-c", script}));
        EXPECT_TRUE(programs.back()->wait_for("connected", 5000)) << programs.back()->output;
        return *programs.back();
    }

    void start_agent(const std::string& rules) {
        e2e::write_file(dir.file("rules.conf"), rules);
        agent = std::make_unique<Child>(
            MIRLTS_AGENT_BIN, std::vector<std::string>{"--host-socket", dir.file("host.sock"), "--rules",
                                                       dir.file("rules.conf"), "--listen", dir.file("agent.sock")});
        ASSERT_TRUE(agent->wait_for("ready,", 10000)) << agent->output;
    }

    Json ask(const std::string& op) {
        mirlts::ctl::JsonLinesClient c(dir.file("agent.sock"), "agent", "", std::chrono::milliseconds(10000));
        return c.exchange({{"op", op}});
    }

    // The flows of process `pid` the agent knows, with the lines that hold filters for them.
    std::vector<Json> flows_of(pid_t pid) {
        std::vector<Json> out;
        Json flows = ask("flows");
        for (const auto& f : flows["flows"])
            if (f["pid"] == pid) out.push_back(f);
        return out;
    }

    static bool eventually(const std::function<bool()>& fn, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!fn()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    TempDir dir;
    std::optional<NetnsPair> pair;
    std::unique_ptr<Child> host, agent;
    std::vector<std::unique_ptr<Child>> programs;
    linux_test::Fd listener;
};

TEST_F(LinuxAgent, NamesAndExecutablesOfRealProcessesGetTheirFilters) {
    Child& early = program("viewer");  // older than the agent
    start_agent("app name=viewer rx\napp exe=" + dir.file("backup") + " lowq\napp name=nothing* tx-prio 6\n");
    std::vector<Json> f;
    ASSERT_TRUE(eventually([&] {
        f = flows_of(early.pid());
        return f.size() == 1 && f[0]["lines"] == Json::array({1});
    })) << ask("flows").dump();
    EXPECT_EQ(f[0]["name"], "viewer");
    EXPECT_EQ(f[0]["protocol"], "tcp");
    EXPECT_EQ(f[0]["remote"], std::string(pair->b_v4) + ":7000");

    Child& backup = program("backup");
    Child& other = program("other");
    ASSERT_TRUE(eventually([&] {
        f = flows_of(backup.pid());
        return f.size() == 1 && f[0]["lines"] == Json::array({2});
    })) << ask("flows").dump();
    ASSERT_TRUE(eventually([&] { return flows_of(other.pid()).size() == 1; }));
    EXPECT_EQ(flows_of(other.pid())[0]["lines"], Json::array());
    Json status = ask("status");
    EXPECT_EQ(status["filters"], 2);
    EXPECT_EQ(status["host"], "connected");

    // The program ends and the far end closes too: its flow's filter goes with the flow.
    ::kill(early.pid(), SIGKILL);
    ::close(::accept(listener.get(), nullptr, nullptr));  // the first in the queue is its connection
    EXPECT_TRUE(eventually([&] { return ask("status")["filters"] == 1; }, 10000)) << ask("flows").dump();
    EXPECT_TRUE(ask("quit")["ok"]);
    EXPECT_EQ(agent->finish(), 0);
}

// The filter is in force on the real packets: what the far end sends to the program is delivered
// with the rx line's priority 7, as the host's wire log shows, with the host's defaults.
TEST_F(LinuxAgent, TheFarEndsPacketsToAProgramArriveWithItsLinesPriority) {
    start_agent("app name=viewer rx\n");
    Child& viewer = program("viewer");
    ASSERT_TRUE(eventually([&] {
        auto f = flows_of(viewer.pid());
        return f.size() == 1 && f[0]["lines"] == Json::array({1});
    })) << ask("flows").dump();
    linux_test::Fd peer(::accept(listener.get(), nullptr, nullptr));
    ASSERT_GE(peer.get(), 0);
    mirlts::ctl::JsonLinesClient host_conn(dir.file("host.sock"), "host", "", std::chrono::milliseconds(10000));
    uint64_t flow = UINT64_MAX;
    Json flows = host_conn.request({{"op", "flows"}});
    for (const auto& f : flows["flows"])
        if (f["pid"] == viewer.pid()) flow = f["flow"];
    ASSERT_NE(flow, UINT64_MAX) << flows.dump();
    uint64_t since = 0;
    int priority = -1;
    EXPECT_TRUE(eventually(
        [&] {
            (void)!::send(peer.get(), "x", 1, MSG_NOSIGNAL);  // no line end: the program keeps reading
            Json wire = host_conn.request({{"op", "wire"}, {"since", since}});
            since = wire["next"];
            for (const auto& p : wire["packets"])
                if (p["flow"] == flow && p["dir"] == "in" && p.value("verdict", "") == "accept")
                    priority = p["priority"];
            return priority == 7;
        },
        10000))
        << "last inbound priority " << priority;
}

}  // namespace
