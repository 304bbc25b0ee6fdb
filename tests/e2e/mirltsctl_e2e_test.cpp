// mirltsctl against a real mirlts-host over its Unix socket: scripts in, output compared.
#include <gmock/gmock.h>

#include <regex>

#include "e2e_harness.h"

namespace e2e {
namespace {

class MirltsctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        socket = dir.file("host.sock");
        host = std::make_unique<Child>(MIRLTS_HOST_BIN, std::vector<std::string>{"--listen", socket, "--clock", "virtual"});
        conn = std::make_unique<Connection>(socket);
        ASSERT_TRUE(conn->ok()) << host->output;
        Json loaded = conn->call({{"op", "load"}});
        ASSERT_EQ(loaded.value("status", 1u), 0u);
    }

    Child ctl(std::vector<std::string> args, const std::string& stdin_file = "") {
        args.insert(args.begin(), {"--socket", socket});
        return Child(MIRLTSCTL_BIN, args, stdin_file);
    }

    // Engine filter ids depend on what the driver added for itself; the tests compare shapes.
    static std::string without_ids(std::string s) {
        return std::regex_replace(s, std::regex("(filter|rx) +[0-9]+"), "$1 N");
    }

    TempDir dir;
    std::string socket;
    std::unique_ptr<Child> host;
    std::unique_ptr<Connection> conn;
};

TEST_F(MirltsctlTest, ScriptAddsListsAndReportsErrors) {
    std::string script = dir.file("setup.txt");
    write_file(script,
               "# a controller's setup\n"
               "throttle window=500ms budget=250000 step=5 interval=64ms\n"
               "rx tcp remote 10.0.0.2:443\n"
               "tx-prio 6 udp local-port 5353 tag\n"
               "lowq tcp remote [2001:db8::2]:80\n"
               "list\n"
               "tx-cfg\n"
               "rx v4 udp remote 10.0.0.3 bogus\n"
               "frames\n");
    Child c = ctl({"--keep-going", script});
    EXPECT_EQ(c.finish(), 1);
    EXPECT_EQ(without_ids(c.output),
              "throttle set: window 500ms, budget 250000 bytes, step 1/5, interval 64ms\n"
              "rx filter N added: tcp remote 10.0.0.2:443\n"
              "tx-prio filter N added: prio 6 udp v4 local-port 5353 tag\n"
              "lowq filter N added: tcp remote [2001:db8::2]:80\n"
              "rx N  installed  tcp remote 10.0.0.2:443\n"
              "tx configuration 0x00000000\n"
              "error: unknown rule word 'bogus' (expected tcp, udp, v4, v6, remote, local, remote-port, local-port, tag or nic)\n"
              "usage: rx RULE\n"
              "high queue: 0 frames, 0 bytes\n"
              "low queue:  0 frames, 0 bytes\n");
    // The controller ended, its handle closed, and the driver's filtering work ended with it.
    Json engine = conn->call({{"op", "engine"}});
    EXPECT_EQ(engine["filters"].size(), 0u) << engine.dump();
}

TEST_F(MirltsctlTest, AScriptStopsAtTheFirstFailureAndTheHandleClosesWithIt) {
    std::string script = dir.file("stop.txt");
    write_file(script, "del rx 424242\nrx tcp\n");
    Child c = ctl({script});
    EXPECT_EQ(c.finish(), 1);
    EXPECT_EQ(c.output, "rx filter 424242 not deleted\n"
                        "error: deleting the rx filter 424242 failed: STATUS_UNSUCCESSFUL (0xC0000001): the request failed\n");
    // One controller per load: its handle is gone, and with it the driver's filtering work.
    Child again = ctl({"-e", "list"});
    EXPECT_EQ(again.finish(), 2);
    EXPECT_THAT(again.output, ::testing::HasSubstr("opening \\\\.\\MirlTS failed: STATUS_"));
    EXPECT_THAT(again.output, ::testing::HasSubstr("start with --reload"));
    // A fresh load serves the next controller.
    Child reloaded = ctl({"--reload", "-e", "list"});
    EXPECT_EQ(reloaded.finish(), 0) << reloaded.output;
}

TEST_F(MirltsctlTest, JsonFromStandardInput) {
    std::string script = dir.file("json.txt");
    write_file(script, "rx udp v6 local-port 53\nnic\n");
    Child c = ctl({"--json", "-"}, script);
    EXPECT_EQ(c.finish(), 0);
    std::istringstream in(c.output);
    std::string line;
    std::vector<Json> replies;
    while (std::getline(in, line)) replies.push_back(Json::parse(line));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["command"], "rx");
    EXPECT_EQ(replies[0]["filters"][0]["rule"], "udp v6 local-port 53");
    EXPECT_EQ(replies[1]["bytes"], 0);
}

TEST_F(MirltsctlTest, FlowsWatchPrintsStartsAndEnds) {
    conn->call({{"op", "process_add"}, {"pid", 1200}, {"image", nullptr}, {"short", "viewer.exe"}});
    Json opened = conn->call({{"op", "flow_open"}, {"proto", "tcp"}, {"direction", "out"},
                              {"local", "192.168.1.10:50100"}, {"remote", "203.0.113.5:443"}, {"pid", 1200}});
    Child c = ctl({"-e", "flows watch 2 timeout 20"});
    // The open re-authorizes the flows that already exist; the host runs that work as its clock moves.
    bool reported = false;
    for (int i = 0; i < 400 && !reported; ++i) {
        conn->call({{"op", "advance"}, {"us", 1000}});
        reported = c.wait_for("start tcp", 25);
    }
    ASSERT_TRUE(reported) << c.output;
    conn->call({{"op", "flow_close"}, {"flow", opened["flow"]}});
    conn->call({{"op", "advance"}, {"us", 1000}});
    EXPECT_EQ(c.finish(), 0);
    EXPECT_EQ(c.output,
              "start tcp 192.168.1.10:50100 -> 203.0.113.5:443 pid 1200\n"
              "end   tcp 192.168.1.10:50100 -> 203.0.113.5:443 pid 1200\n");
}

TEST(MirltsctlCli, HelpAndUsageErrors) {
    Child help(MIRLTSCTL_BIN, {"--help"});
    EXPECT_EQ(help.finish(), 0);
    EXPECT_THAT(help.output, ::testing::HasSubstr("Usage: mirltsctl --socket PATH"));
    Child none(MIRLTSCTL_BIN, {});
    EXPECT_EQ(none.finish(), 2);
    EXPECT_THAT(none.output, ::testing::HasSubstr("no host given"));
    TempDir dir;
    Child absent(MIRLTSCTL_BIN, {"--socket", dir.file("nothing.sock"), "-e", "list"});
    EXPECT_EQ(absent.finish(), 2);
    EXPECT_THAT(absent.output, ::testing::HasSubstr("cannot connect to"));
}

}  // namespace
}  // namespace e2e
