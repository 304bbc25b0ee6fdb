// The real mirlts-agent against a simulated mirlts-host: processes and flows made through the
// host's protocol, the effect read back from its wire log and the agent's own socket.
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>

#include <functional>

#include "controller/json_lines.h"
#include "controller/status.h"
#include "tests/e2e/e2e_harness.h"

namespace {

using e2e::Child;
using e2e::Json;
using e2e::TempDir;

// Starts a simulated host and the real agent as separate processes and drives both from outside. A
// test makes processes and flows over the host connection, the agent turns its rules into filters
// for the matching flows, and the result is read back as packet priorities on the host's wire log
// and as counts from the agent's socket. The host has to run before the agent, which refuses to
// start without one. The agent works on its own time, so tests poll for an expected state before
// they check what depends on it.
class AgentOnSimHost : public ::testing::Test {
protected:
    void SetUp() override { start_host(); }

    // Also called in the middle of a test to bring a new host up on the same socket path.
    // Processes and flows of the old host are not carried over, so the caller has to add them
    // again.
    void start_host() {
        // The old host goes before the new one is started, since both listen on the same path.
        host.reset();
        conn.reset();
        host = std::make_unique<Child>(MIRLTS_HOST_BIN,
                                       std::vector<std::string>{"--listen", host_sock(), "--clock", "real"});
        conn = std::make_unique<e2e::Connection>(host_sock());
        ASSERT_TRUE(conn->ok());
    }

    // Returns once the agent has printed "ready,", so its socket can be asked straight away. A
    // failed ASSERT here leaves only this helper, not the test that called it.
    void start_agent(const std::string& rules, std::vector<std::string> extra = {}) {
        e2e::write_file(rules_file(), rules);
        std::vector<std::string> args = {"--host-socket", host_sock(), "--rules",
                                         rules_file(),    "--listen",  agent_sock()};
        // Extra options come after the standard ones.
        args.insert(args.end(), extra.begin(), extra.end());
        agent = std::make_unique<Child>(MIRLTS_AGENT_BIN, args);
        ASSERT_TRUE(agent->wait_for("ready,", 10000)) << agent->output;
    }

    // Makes a new connection for each request, so no call depends on an earlier one and a client
    // that was cut off cannot disturb the next.
    Json ask(const std::string& op) {
        mirlts::ctl::JsonLinesClient c(agent_sock(), "agent", "", std::chrono::milliseconds(10000));
        return c.exchange({{"op", op}});
    }

    // Tries the condition every 10 ms until it holds or the time is up. The condition runs before
    // the clock is looked at, so it is tried at least once, and once more after the last sleep. It
    // may be called many times and should only read state.
    static bool eventually(const std::function<bool()>& fn, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!fn()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    void process(uint64_t pid, const std::string& image, const std::string& short_name) {
        conn->call({{"op", "process_add"}, {"pid", pid}, {"image", image}, {"short", short_name}});
    }
    uint64_t open(const std::string& proto, const std::string& local, const std::string& remote, uint64_t pid) {
        return conn->call({{"op", "flow_open"},
                           {"proto", proto},
                           {"direction", "out"},
                           {"local", local},
                           {"remote", remote},
                           {"pid", pid}})["flow"];
    }
    // The 802.1Q priority the last inbound packet of `flow` arrived with.
    int inbound_priority(uint64_t flow) {
        // Delivers one packet on the flow, then walks the whole log from its start and lets later
        // entries overwrite earlier ones, so the packet just delivered decides. The result is -1
        // if the log has no inbound packet of this flow, which differs from the 0 of a packet
        // without priority.
        conn->call({{"op", "recv"}, {"flow", flow}, {"payload", 100}});
        Json wire = conn->call({{"op", "wire"}, {"since", 0}});
        int prio = -1;
        for (const auto& p : wire["packets"])
            if (p["flow"] == flow && p["dir"] == "in") prio = p["priority"];
        return prio;
    }
    // Looks a rule up by its line number in the rules file, counted from 1, not by its place in
    // the reply. A line without a rule gives UINT64_MAX, so it cannot be taken for a rule that
    // holds 0 filters.
    uint64_t filters_of_line(uint32_t line) {
        Json rules = ask("rules");
        for (const auto& r : rules["rules"])
            if (r["line"] == line) return r["filters"];
        return UINT64_MAX;
    }

    std::string host_sock() const { return dir.file("host.sock"); }
    std::string agent_sock() const { return dir.file("agent.sock"); }
    std::string rules_file() const { return dir.file("rules.conf"); }

    // Members are destroyed in reverse order: the connection, the agent, the host and last the
    // directory that holds their sockets and rules file. Keep the directory first.
    TempDir dir;
    std::unique_ptr<Child> host, agent;
    std::unique_ptr<e2e::Connection> conn;
};

TEST_F(AgentOnSimHost, ApplicationLinesFollowTheFlowsOfTheirProcesses) {
    process(100, "\\Device\\HarddiskVolume1\\apps\\viewer", "viewer");
    process(200, "\\Device\\HarddiskVolume1\\apps\\backup", "backup");
    process(300, "\\Device\\HarddiskVolume1\\apps\\other", "other");
    // Older than the agent: reported through re-authorization when it opens the driver.
    uint64_t early = open("tcp", "10.0.0.1:40000", "10.0.0.2:443", 100);
    start_agent("app name=viewer rx\napp exe=*\\apps\\backup lowq\n");
    // Only the flow opened before the agent started can account for this one filter.
    EXPECT_TRUE(eventually([&] { return filters_of_line(1) == 1; }));
    EXPECT_EQ(inbound_priority(early), 7);

    uint64_t late = open("tcp", "10.0.0.1:40001", "10.0.0.2:443", 100);
    uint64_t other = open("tcp", "10.0.0.1:40002", "10.0.0.2:443", 300);
    uint64_t backup = open("tcp", "10.0.0.1:40003", "10.0.0.3:22", 200);
    EXPECT_TRUE(eventually([&] { return filters_of_line(1) == 2 && filters_of_line(2) == 1; }));
    EXPECT_EQ(inbound_priority(late), 7);
    EXPECT_EQ(inbound_priority(other), 0);  // exactly the flows of the application, not its peers
    (void)backup;

    Json flows = ask("flows");
    ASSERT_TRUE(flows["ok"]);
    std::map<std::string, Json> by_local;
    // Keyed by local address, which differs for each flow here, so the checks do not depend on the
    // order of the reply.
    for (const auto& f : flows["flows"]) by_local[f["local"]] = f;
    EXPECT_EQ(by_local["10.0.0.1:40001"]["name"], "viewer");
    EXPECT_EQ(by_local["10.0.0.1:40001"]["lines"], Json::array({1}));
    // A flow that no line matches is still listed, with an empty array of lines.
    EXPECT_EQ(by_local["10.0.0.1:40002"]["lines"], Json::array());
    EXPECT_EQ(by_local["10.0.0.1:40003"]["lines"], Json::array({2}));
    EXPECT_EQ(by_local["10.0.0.1:40003"]["remote"], "10.0.0.3:22");

    // The flow ends: its filter goes. A process started again is matched by its new flows.
    conn->call({{"op", "flow_close"}, {"flow", early}});
    EXPECT_TRUE(eventually([&] { return filters_of_line(1) == 1; }));
    process(101, "\\Device\\HarddiskVolume1\\apps\\viewer", "viewer");
    uint64_t again = open("udp", "10.0.0.1:5000", "10.0.0.9:5000", 101);
    EXPECT_TRUE(eventually([&] { return filters_of_line(1) == 2; }));
    EXPECT_EQ(inbound_priority(again), 7);
    Json apps = ask("apps");
    // The late TCP flow and the new UDP flow, which belong to two pids of the same application;
    // the early one has ended.
    EXPECT_EQ(apps["apps"][0]["flows"], 2);
    // These rules have no statis line, and the byte count is then null and not 0.
    EXPECT_TRUE(apps["apps"][0]["rx_bytes"].is_null());
    Json status = ask("status");
    EXPECT_EQ(status["rules"], 2);
    EXPECT_EQ(status["filters"], 3);
    EXPECT_EQ(status["host"], "connected");
    EXPECT_EQ(status["interval_us"], 64000);
}

TEST_F(AgentOnSimHost, ReloadChangesOnlyTheLinesThatChanged) {
    process(100, "\\Device\\HarddiskVolume1\\apps\\viewer", "viewer");
    process(200, "\\Device\\HarddiskVolume1\\apps\\backup", "backup");
    uint64_t v = open("tcp", "10.0.0.1:40000", "10.0.0.2:443", 100);
    open("tcp", "10.0.0.1:40001", "10.0.0.3:22", 200);
    start_agent("app name=viewer rx\napp name=backup lowq\nrx udp remote 10.0.0.7:53\n");
    ASSERT_TRUE(eventually([&] { return filters_of_line(1) == 1 && filters_of_line(2) == 1; }));
    // Taken only after both application lines have their filter; requests still under way would
    // otherwise be counted as part of the reload.
    uint64_t before = ask("status")["driver_requests"];

    // One line changed (and the kept ones moved): the driver sees that line's delete and the new
    // line's add, nothing for the others, whose packets never lose their priority.
    e2e::write_file(rules_file(),
                    "# moved down\napp name=viewer rx\nrx udp remote 10.0.0.7:53\napp name=backup tx-prio 4\n");
    Json reply = ask("reload");
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    EXPECT_EQ(reply["rules"][0]["line"], 2);
    EXPECT_EQ(reply["rules"][0]["filters"], 1);
    EXPECT_EQ(reply["rules"][2]["filters"], 1);
    Json status = ask("status");
    EXPECT_EQ(status["driver_requests"].get<uint64_t>() - before, 2u);
    EXPECT_EQ(inbound_priority(v), 7);

    // A file with errors changes nothing and says where.
    e2e::write_file(rules_file(), "app name=viewer rx\napp name=backup bogus\n");
    reply = ask("reload");
    EXPECT_FALSE(reply["ok"]);
    EXPECT_EQ(reply["error"], rules_file() + ":2: unknown action 'bogus' (rx, lowq, tx-prio or statis)");
    EXPECT_EQ(ask("status")["driver_requests"], status["driver_requests"]);
    EXPECT_EQ(ask("rules")["rules"].size(), 3u);

    // SIGHUP reads it too.
    e2e::write_file(rules_file(), "app name=viewer rx\n");
    ::kill(agent->pid(), SIGHUP);
    // A signal brings no reply to wait for, so the new rule count is polled for.
    EXPECT_TRUE(eventually([&] { return ask("rules")["rules"].size() == 1; }));
    EXPECT_EQ(ask("status")["filters"], 1);
}

TEST_F(AgentOnSimHost, HostGoneAndBackRulesInForceAgain) {
    process(100, "\\Device\\HarddiskVolume1\\apps\\viewer", "viewer");
    open("tcp", "10.0.0.1:40000", "10.0.0.2:443", 100);
    start_agent("app name=viewer rx\n");
    ASSERT_TRUE(eventually([&] { return filters_of_line(1) == 1; }));
    host.reset();  // killed: the agent's connection breaks
    EXPECT_TRUE(eventually([&] { return ask("status")["host"] == "reconnecting"; }));
    // The filters went with the host, so the agent must not go on counting them while it
    // reconnects.
    EXPECT_EQ(ask("status")["filters"], 0);
    start_host();
    // The new host knows nothing yet. The same pid, image and addresses are given again, so the
    // rule has a flow to match once the agent is back.
    process(100, "\\Device\\HarddiskVolume1\\apps\\viewer", "viewer");
    uint64_t flow = open("tcp", "10.0.0.1:40000", "10.0.0.2:443", 100);
    // The backoff is at most a second between tries.
    EXPECT_TRUE(eventually([&] { return ask("status")["host"] == "connected" && filters_of_line(1) == 1; }, 4000));
    // Read from the new host's wire log, this shows that the filter works there and is not just
    // counted by the agent.
    EXPECT_EQ(inbound_priority(flow), 7);
    EXPECT_TRUE(agent->wait_for("lost the host", 2000)) << agent->output;
}

// The host loses a flow's end (the driver never hears of it): the agent's comparison with the host's
// flow list ends it, and the pid, reused by another program, is looked up afresh.
TEST_F(AgentOnSimHost, AFlowWhoseEndWasLostLosesItsFilter) {
    process(100, "\\Device\\HarddiskVolume1\\apps\\viewer", "viewer");
    start_agent("app name=viewer rx\n");
    // The baseline is read with the agent attached but no flow open, so whatever the engine holds
    // at that point is left out of the later comparison.
    size_t engine_filters = conn->call({{"op", "engine"}})["filters"].size();
    uint64_t lost = open("tcp", "10.0.0.1:40000", "10.0.0.2:443", 100);
    uint64_t kept = open("tcp", "10.0.0.1:40001", "10.0.0.2:443", 100);
    ASSERT_TRUE(eventually([&] { return filters_of_line(1) == 2; }));
    // With notify false the flow ends without the driver being told, so no end event reaches the
    // agent.
    conn->call({{"op", "flow_close"}, {"flow", lost}, {"notify", false}});
    // No event prompts the agent here; it finds out by its own comparison, hence a limit of 30
    // seconds instead of the usual 5.
    EXPECT_TRUE(eventually([&] { return filters_of_line(1) == 1; }, 30000));
    Json status = ask("status");
    EXPECT_EQ(status["stale_ends"], 1);
    EXPECT_EQ(status["flow_ends"], 0);  // the driver said nothing
    // One more than the baseline, for the flow that was kept: the lost flow's filter has left the
    // engine too, not only the agent's count.
    EXPECT_EQ(conn->call({{"op", "engine"}})["filters"].size(), engine_filters + 1);
    EXPECT_EQ(inbound_priority(kept), 7);

    conn->call({{"op", "flow_close"}, {"flow", kept}});
    // Waits for the flow count as well as the filters, so the agent has let go of the last flow of
    // pid 100 before that pid gets another program.
    ASSERT_TRUE(eventually([&] { return filters_of_line(1) == 0 && ask("status")["flows"] == 0; }));
    process(100, "\\Device\\HarddiskVolume1\\apps\\other", "other");
    uint64_t reused = open("tcp", "10.0.0.1:40002", "10.0.0.2:443", 100);
    ASSERT_TRUE(eventually([&] { return ask("status")["flows"] == 1; }));
    // Had the agent kept the old name for pid 100, this would say "viewer" and the new flow would
    // get a filter.
    EXPECT_EQ(ask("flows")["flows"][0]["name"], "other");
    EXPECT_EQ(inbound_priority(reused), 0);
}

TEST_F(AgentOnSimHost, SocketServesEveryoneDespiteBadClients) {
    start_agent("");
    // Sends the bytes as they are and collects the answer until it has as many lines as were sent,
    // the agent closes, or 3 seconds pass in silence. Input without a newline asks for 0 lines, so
    // the first piece read ends the wait. The descriptor is returned open, and the caller closes
    // it.
    auto raw = [&](const std::string& bytes, bool read_reply = true) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        // Copies at most one byte less than the field; the structure was zeroed, so the path stays
        // terminated.
        std::strncpy(a.sun_path, agent_sock().c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        std::string got;
        if (read_reply) {
            char buf[4096];
            pollfd p = {fd, POLLIN, 0};
            while (::poll(&p, 1, 3000) > 0) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
                if (std::count(got.begin(), got.end(), '\n') >= std::count(bytes.begin(), bytes.end(), '\n')) break;
            }
        }
        return std::make_pair(fd, got);
    };
    // Four bad requests and a good one on a single connection: each bad one gets its own error,
    // and the connection is still served afterwards.
    auto [fd1, garbage] =
        raw("not json\n[1]\n{\"id\":7}\n{\"op\":\"nope\",\"id\":\"x\"}\n{\"op\":\"status\",\"id\":3}\n");
    // The status reply has values that vary, so its text is taken from the answer itself. This
    // pins the first four replies exactly, their order, and the id handed back with its type, 7 as
    // a number and "x" as a string.
    EXPECT_EQ(
        garbage,
        "{\"ok\":false,\"error\":\"the request is not JSON\"}\n"
        "{\"ok\":false,\"error\":\"a request is a JSON object\"}\n"
        "{\"ok\":false,\"id\":7,\"error\":\"the request has no string field 'op'\"}\n"
        "{\"ok\":false,\"id\":\"x\",\"error\":\"unknown op 'nope' (status, rules, apps, flows, reload or quit)\"}\n" +
            garbage.substr(garbage.find("{\"ok\":true,\"id\":3")));
    ::close(fd1);
    // A line without end, too long: an error reply, then that client is dropped.
    auto [fd2, long_reply] = raw(std::string(70000, 'x'));
    // The 70000 bytes sent are above the limit of 65536, and the error comes although no newline
    // was ever sent.
    EXPECT_THAT(long_reply, ::testing::HasSubstr("request line longer than 65536 bytes"));
    ::close(fd2);
    // A client that asks and never reads is dropped once its replies pile up; the others go on.
    std::string many;
    for (int i = 0; i < 200; ++i) many += "{\"op\":\"rules\"}\n";
    auto [fd3, none] = raw("", false);
    // Up to 400 batches of 200 requests, 80,000 in all, with no reply ever read. MSG_DONTWAIT
    // keeps the test from blocking once the socket buffers are full, and MSG_NOSIGNAL keeps a
    // dropped connection from killing it with SIGPIPE.
    for (int i = 0; i < 400; ++i) ::send(fd3, many.data(), many.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Asked while the silent client is still connected, so an agent stuck on writing to it would
    // run into the client's 10 second limit.
    EXPECT_TRUE(ask("status")["ok"]);
    ::close(fd3);
    // Mode 0600: only its user.
    struct stat st;
    ASSERT_EQ(::stat(agent_sock().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The skip returns from the test here; what was checked above has already run.
    if (::geteuid() != 0) GTEST_SKIP() << "the other-user check needs root (to connect as another user)";
    // Another user is not served, even with the file's mode opened up.
    ::chmod(agent_sock().c_str(), 0666);
    ::chmod(dir.path.c_str(), 0755);
    // Changing the user cannot be undone in this process, so a child does it. It leaves through
    // _exit, which runs none of the test's destructors and so leaves the parent's processes and
    // directory alone.
    pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first: once the user is no longer root, setgid would be refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, agent_sock().c_str(), sizeof a.sun_path - 1);
        // The exit status tells the parent how far the child got: 3 if it could not change user, 4
        // if it could not connect, 1 if it received a reply and 0 if it received none. The mode
        // was opened up above so that connecting works and the refusal has to come from the agent.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
        const char req[] = "{\"op\":\"status\"}\n";
        ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
        char buf[64];
        ::_exit(::read(fd, buf, sizeof buf) > 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked apart from the status, since WEXITSTATUS means something only for a child that
    // exited normally.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another user got a reply";
}

TEST_F(AgentOnSimHost, StartRefusals) {
    struct Case {
        std::string rules;
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {"app name=viewer rx\nrx bogus\n", {}, ":2: rx: unknown rule word 'bogus'"},
        {"", {"--host-socket", dir.file("nohost.sock")}, "cannot use the host at " + dir.file("nohost.sock")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        e2e::write_file(rules_file(), c.rules);
        std::vector<std::string> args = {"--host-socket", host_sock(), "--rules",
                                         rules_file(),    "--listen",  agent_sock()};
        // The second case gives --host-socket twice. The later one wins, as the path in the
        // expected message shows.
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child a(MIRLTS_AGENT_BIN, args);
        EXPECT_EQ(a.finish(), 2);
        EXPECT_THAT(a.output, ::testing::HasSubstr(c.output));
    }
    // Nothing was applied: the driver was not even loaded.
    Json engine = conn->call({{"op", "engine"}});
    // Reads the engine on the host that the first case pointed at, so bad rules are shown to stop
    // the agent before it touches the driver.
    EXPECT_TRUE(engine["callouts"].empty()) << engine.dump();
    Child missing(MIRLTS_AGENT_BIN,
                  {"--host-socket", host_sock(), "--rules", dir.file("none.conf"), "--listen", agent_sock()});
    EXPECT_EQ(missing.finish(), 2);
    EXPECT_THAT(missing.output, ::testing::HasSubstr("none.conf: cannot read it"));
    // A controller attached: refused without --force, cut off with it.
    start_agent("");
    // It gets a socket path of its own, so the refusal can only come from the driver already being
    // in use and not from a clash over the listening path.
    Child second(MIRLTS_AGENT_BIN,
                 {"--host-socket", host_sock(), "--rules", rules_file(), "--listen", dir.file("b.sock")});
    EXPECT_EQ(second.finish(), 2);
    EXPECT_THAT(second.output, ::testing::HasSubstr("a controller is attached to the driver; --force cuts it off"));
    // quit ends it with 0.
    EXPECT_TRUE(ask("quit")["ok"]);
    // finish() collects the exit status, so a crash after the reply to quit would show here.
    EXPECT_EQ(agent->finish(), 0);
}

}  // namespace

namespace {

#if MIRLTS_AGENT_LIVE
// Returns the raw response with status line and headers, read until the server closes or 3 seconds
// pass in silence. A failed connection gives an empty string, so a polling caller finds no match
// and tries again.
std::string http_get(uint16_t port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "";
    }
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    pollfd p = {fd, POLLIN, 0};
    while (::poll(&p, 1, 3000) > 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
}

// Binds to port 0, which makes the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed before the return so that the agent can bind the port itself.
uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The kernel fills in the port in network byte order, while http_get and the command line want
    // host order.
    return ntohs(a.sin_port);
}

TEST_F(AgentOnSimHost, MetricsShowWhatTheAgentHolds) {
    process(100, "\\Device\\HarddiskVolume1\\apps\\viewer", "viewer");
    open("tcp", "10.0.0.1:40000", "10.0.0.2:443", 100);
    uint16_t port = free_port();
    // Both lines match the same single flow, so each holds one filter and the page has to show 2.
    start_agent("app name=viewer rx\napp name=viewer statis\n", {"--metrics", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(eventually([&] { return filters_of_line(1) == 1 && filters_of_line(2) == 1; }));
    std::string page;
    // The byte counter of the statis line may appear on the page later than its filter does, so
    // the page is fetched again until it is there. The checks below use the last page fetched.
    EXPECT_TRUE(eventually(
        [&] {
            page = http_get(port, "/metrics");
            return page.find("mirlts_app_bytes_total{line=\"2\"") != std::string::npos;
        },
        4000))
        << page;
    EXPECT_THAT(page, ::testing::HasSubstr("mirlts_agent_filters 2\n"));
    EXPECT_THAT(page, ::testing::HasSubstr("mirlts_flow_events_total{event=\"start\"} 1\n"));
    EXPECT_THAT(page, ::testing::HasSubstr("mirlts_app_flows{line=\"1\",app=\"app name=viewer rx\"} 1\n"));
    EXPECT_THAT(http_get(port, "/other"), ::testing::StartsWith("HTTP/1.1 404"));
}
#endif

}  // namespace

namespace {

// Opens `n` flows of `pid` from consecutive local ports, the requests sent ahead of their replies.
void open_many(const std::string& sock, uint64_t pid, int first_port, int n, std::vector<uint64_t>* flows) {
    mirlts::ctl::JsonLinesClient c(sock, "host", "", std::chrono::milliseconds(60000));
    for (int i = 0; i < n; ++i) {
        int port = first_port + i;
        std::string local = "10.0." + std::to_string(port / 60000) + ".1:" + std::to_string(1024 + port % 60000);
        Json r = c.exchange({{"op", "flow_open"},
                             {"proto", "tcp"},
                             {"direction", "out"},
                             {"local", local},
                             {"remote", "10.9.0.2:443"},
                             {"pid", pid}});
        // Ends the helper at the first refusal, and the caller's list then holds just the flows
        // opened so far.
        ASSERT_EQ(r["ok"], true) << r.dump();
        flows->push_back(r["flow"]);
    }
}

TEST_F(AgentOnSimHost, DriverLimitsLeaveFlowsWaitingUntilRoomFrees) {
    process(100, "\\Device\\HarddiskVolume1\\apps\\viewer", "viewer");
    start_agent("app name=viewer rx\n");
    // Read with the agent attached and no flow open, so the end of the test can ask for exactly
    // this state again.
    Json pool_before = conn->call({{"op", "pool"}})["tags"];
    // The driver holds 10,240 rx filters: 10,300 flows at once leave 60 waiting, listed, none lost.
    std::vector<uint64_t> flows;
    open_many(host_sock(), 100, 0, 10300, &flows);
    Json status;
    // Both numbers must hold in the same reply: all 10,300 flows are known and the driver is full.
    ASSERT_TRUE(eventually(
        [&] {
            status = ask("status");
            return status["flows"] == 10300 && status["filters"] == 10240;
        },
        // Minutes under the sanitizers on a loaded machine; seconds otherwise.
        400000))
        << status.dump().substr(0, 400);
    // 10,300 flows less 10,240 filters leaves 60, and each is listed with its line and kind.
    EXPECT_EQ(status["waiting"].size(), 60u);
    EXPECT_EQ(status["waiting"][0]["line"], 1);
    EXPECT_EQ(status["waiting"][0]["kind"], "rx");
    EXPECT_TRUE(agent->wait_for("wait for room in the driver", 7000)) << agent->output;
    // Room frees as flows end: the waiting flows get their filter.
    for (int i = 0; i < 100; ++i) conn->call({{"op", "flow_close"}, {"flow", flows[static_cast<size_t>(i)]}});
    // Closing 100 leaves 10,200 flows, below the limit of 10,240, so every remaining flow can have
    // its filter and nothing waits. This holds whether or not the closed flows were among the
    // waiting ones.
    EXPECT_TRUE(eventually(
        [&] {
            status = ask("status");
            return status["waiting"].empty() && status["filters"] == 10200;
        },
        200000))
        << status["filters"];
    // All gone: nothing held, the driver's pool back where it was.
    for (size_t i = 100; i < flows.size(); ++i) conn->call({{"op", "flow_close"}, {"flow", flows[i]}});
    EXPECT_TRUE(eventually([&] { return ask("status")["filters"] == 0; }, 200000));
    // The agent counts a filter gone when it sends the delete; the driver frees it as it serves it.
    Json pool;
    EXPECT_TRUE(eventually(
        [&] {
            pool = conn->call({{"op", "pool"}})["tags"];
            // Compares the figures of all tags at once, so something left behind under any one of
            // them fails the test.
            return pool == pool_before;
        },
        10000))
        << pool.dump() << " against " << pool_before.dump();
}

}  // namespace
