// mirltsctl against a real mirlts-host over its Unix socket: scripts in, output compared.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "e2e_harness.h"

namespace e2e {
namespace {

// Runs the built mirltsctl against a built mirlts-host and compares exit statuses and output text.
// The fixture starts a host on a socket in a private folder with a virtual clock, and keeps its
// own connection beside the controller to load the driver, open flows, make traffic and move time.
// A test that needs both sides at once waits for a sign that the controller has got far enough,
// acts on the connection, then calls finish(). The tests after the fixture's run the tools
// directly for usage errors, the default socket and the host's log. In these expectations status 1
// means a command failed, and 2 that the controller did not get as far as running its commands.
class MirltsctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        socket = dir.file("host.sock");
        host = std::make_unique<Child>(MIRLTS_HOST_BIN, std::vector<std::string>{"--listen", socket, "--clock", "virtual"});
        // No wait for the host is needed in between: Connection retries while the socket is not
        // there yet.
        conn = std::make_unique<Connection>(socket);
        ASSERT_TRUE(conn->ok()) << host->output;
        Json loaded = conn->call({{"op", "load"}});
        // The default of 1 makes a reply without a status fail as well.
        ASSERT_EQ(loaded.value("status", 1u), 0u);
    }

    Child ctl(std::vector<std::string> args, const std::string& stdin_file = "") {
        // The socket goes in front, so a test's own arguments keep their order and place at the
        // end.
        args.insert(args.begin(), {"--socket", socket});
        // The unnamed return value is built straight into the caller's variable. Child must not be
        // copied: the first copy destroyed would kill the process and close the pipe of the other.
        return Child(MIRLTSCTL_BIN, args, stdin_file);
    }

    // Engine filter ids depend on what the driver added for itself; the tests compare shapes.
    static std::string without_ids(std::string s) {
        // "rx filter 17 added" becomes "rx filter N added", and "rx 17  installed" becomes "rx N
        // installed". Padding between the word and the number shrinks to one space, so the width
        // of an id does not matter either.
        return std::regex_replace(s, std::regex("(filter|rx) +[0-9]+"), "$1 N");
    }

    // Members are destroyed from the last to the first: the connection closes, the host is killed,
    // and only then is the folder with its socket removed.
    TempDir dir;
    std::string socket;
    std::unique_ptr<Child> host;
    std::unique_ptr<Connection> conn;
};

TEST_F(MirltsctlTest, ScriptAddsListsAndReportsErrors) {
    std::string script = dir.file("setup.txt");
    // The rule with "bogus" sits before the last command on purpose: "frames" still has to run
    // under --keep-going, while the exit status keeps the failure.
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
    // The replies are the tool's own wording, not an echo: step=5 comes back as "step 1/5", and
    // the tx-prio rule given without an IP version as "udp v4". The list command shows the rx
    // filter but neither the tx-prio nor the lowq one.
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
    // Zero covers the filters the driver added for itself too, not just the three from the script.
    EXPECT_EQ(engine["filters"].size(), 0u) << engine.dump();
}

TEST_F(MirltsctlTest, AScriptStopsAtTheFirstFailureAndTheHandleClosesWithIt) {
    std::string script = dir.file("stop.txt");
    // The second line is valid and would print an added filter; the exact comparison below shows
    // that it was not reached.
    write_file(script, "del rx 424242\nrx tcp\n");
    Child c = ctl({script});
    EXPECT_EQ(c.finish(), 1);
    EXPECT_EQ(c.output, "rx filter 424242 not deleted\n"
                        "error: no rx filter has the id 424242 (the driver answered STATUS_UNSUCCESSFUL (0xC0000001): "
                        "the request failed); 'filters' lists the ones this controller added, 'list' every rx filter\n");
    // One controller per load: its handle is gone, and with it the driver's filtering work.
    Child again = ctl({"-e", "list"});
    EXPECT_EQ(again.finish(), 2);
    // Only the start of the status name is compared, so the test does not depend on which code the
    // open fails with.
    EXPECT_THAT(again.output, ::testing::HasSubstr("opening \\\\.\\MirlTS failed: STATUS_"));
    EXPECT_THAT(again.output, ::testing::HasSubstr("start with --reload"));
    // A fresh load serves the next controller.
    Child reloaded = ctl({"--reload", "-e", "list"});
    EXPECT_EQ(reloaded.finish(), 0) << reloaded.output;
}

TEST_F(MirltsctlTest, JsonFromStandardInput) {
    std::string script = dir.file("json.txt");
    write_file(script, "rx udp v6 local-port 53\nnic\n");
    // The "-" makes the tool read its script from standard input, which Child opens from the file.
    Child c = ctl({"--json", "-"}, script);
    EXPECT_EQ(c.finish(), 0);
    std::istringstream in(c.output);
    std::string line;
    std::vector<Json> replies;
    while (std::getline(in, line)) replies.push_back(Json::parse(line));
    // With --json each command answers on one line, so two commands give two objects in script
    // order.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]["command"], "rx");
    EXPECT_EQ(replies[0]["filters"][0]["rule"], "udp v6 local-port 53");
    EXPECT_EQ(replies[1]["bytes"], 0);
}

TEST_F(MirltsctlTest, FlowsWatchPrintsStartsAndEnds) {
    // The process is added before the flow that names its pid 1200.
    conn->call({{"op", "process_add"}, {"pid", 1200}, {"image", nullptr}, {"short", "viewer.exe"}});
    Json opened = conn->call({{"op", "flow_open"}, {"proto", "tcp"}, {"direction", "out"},
                              {"local", "192.168.1.10:50100"}, {"remote", "203.0.113.5:443"}, {"pid", 1200}});
    // The watch ends by itself after 2 events, here one start and one end, so finish() returns
    // without a signal. The timeout bounds the wait if an event does not come.
    Child c = ctl({"-e", "flows watch 2 timeout 20"});
    // The open re-authorizes the flows that already exist; the host runs that work as its clock moves.
    bool reported = false;
    // Each round moves the virtual clock by 1 ms and then gives the controller a moment of real
    // time to print. All 400 rounds together are 0.4 s of virtual time.
    for (int i = 0; i < 400 && !reported; ++i) {
        conn->call({{"op", "advance"}, {"us", 1000}});
        reported = c.wait_for("start tcp", 25);
    }
    ASSERT_TRUE(reported) << c.output;
    // The close alone is not enough: the clock has to move once more, as for the start, before the
    // end event is expected.
    conn->call({{"op", "flow_close"}, {"flow", opened["flow"]}});
    conn->call({{"op", "advance"}, {"us", 1000}});
    EXPECT_EQ(c.finish(), 0);
    EXPECT_EQ(c.output,
              "start tcp 192.168.1.10:50100 -> 203.0.113.5:443 pid 1200\n"
              "end   tcp 192.168.1.10:50100 -> 203.0.113.5:443 pid 1200\n");
}

TEST_F(MirltsctlTest, AdviceForEachWayTheDriverCannotServe) {
    // Attached: a second controller on the same load would end both when either closes.
    Child first = ctl({"-e", "flows watch timeout 20"});
    bool attached = false;
    // The first controller counts as attached once a filter at ALE_AUTH_CONNECT_V4 shows in the
    // engine. Without this wait the cases below could run first and find the driver free.
    for (int i = 0; i < 200 && !attached; ++i) {
        Json engine = conn->call({{"op", "engine"}});
        for (const auto& f : engine["filters"]) attached |= f["layer"] == "ALE_AUTH_CONNECT_V4";
        if (!attached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(attached);
    // Plain use and --load get the same advice; --reload alone is told only to add --force, since
    // the rest is already on its command line.
    struct Case {
        std::vector<std::string> args;
        const char* advice;
    } cases[] = {
        {{"-e", "list"}, "another controller is attached to the driver. The driver serves one controller per load: "
                         "quit the other one first, or take over with --reload --force, which cuts it off\n"},
        {{"--reload", "-e", "list"}, "another controller is attached to the driver. The driver serves one controller "
                                     "per load: --reload would cut the other one off; add --force to do that\n"},
        {{"--load", "-e", "list"}, "another controller is attached to the driver. The driver serves one controller "
                                   "per load: quit the other one first, or take over with --reload --force, which cuts it off\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Child second = ctl(c.args);
        EXPECT_EQ(second.finish(), 2);
        // The whole output is compared, so a refusal prints its advice and nothing from the
        // command itself.
        EXPECT_EQ(second.output, std::string("mirltsctl: ") + c.advice);
    }
    // The refusals left the first one alone; --force takes over.
    Child forced = ctl({"--reload", "--force", "-e", "filters"});
    EXPECT_EQ(forced.finish(), 0) << forced.output;
    // The controller that takes over starts with an empty list; the filters of the one it cut off
    // are not counted as its own.
    EXPECT_EQ(forced.output, "no filters added by this controller\n");

    // Loaded already: --load is refused with the way on.
    Child reload_twice = ctl({"--load", "-e", "list"});
    // The forced controller has ended, but its load remains, and that is what --load runs into
    // here.
    EXPECT_EQ(reload_twice.finish(), 2);
    EXPECT_THAT(reload_twice.output, ::testing::HasSubstr("the driver is already loaded in this host: leave out --load "
                                                          "to use this load, or start a fresh one with --reload\n"));
    // Not loaded: --load.
    conn->call({{"op", "unload"}});
    Child unloaded = ctl({"-e", "list"});
    EXPECT_EQ(unloaded.finish(), 2);
    // Only the end is compared, which leaves room for other lines before the message.
    EXPECT_THAT(unloaded.output, ::testing::EndsWith("mirltsctl: the driver is not loaded in this host: start with --load\n"));
    // Here the command stands without -e, in the place where other tests put a script path, and
    // must work there too.
    Child loaded = ctl({"--load", "list"});
    EXPECT_EQ(loaded.finish(), 0) << loaded.output;
}

TEST_F(MirltsctlTest, TopShowsTheDriversJudgementFromTheHostsLog) {
    conn->call({{"op", "process_add"}, {"pid", 1200}, {"image", nullptr}, {"short", "viewer.exe"}});
    Json flow = conn->call({{"op", "flow_open"}, {"proto", "tcp"}, {"direction", "out"},
                            {"local", "192.168.1.10:50100"}, {"remote", "203.0.113.5:443"}, {"pid", 1200}});
    // The budget of 5000 bytes is less than four of the packets sent below, so ten of them are
    // well over it. The statis command is what gives top a process to show.
    Child c = ctl({"-j", "-e", "throttle window=1s budget=5000 step=5", "-e", "rx tcp remote 203.0.113.5:443",
                   "-e", "statis pid 1200 tcp remote 203.0.113.5:443", "-e", "top 4 every 400ms"});
    // The traffic comes while top runs, so the judgement is a fresh one.
    ASSERT_TRUE(c.wait_for("\"screen\":1")) << c.output;
    // Over the budget in the first window, judged when the next packet comes after its end.
    conn->call({{"op", "recv"}, {"flow", flow["flow"]}, {"payload", 1428}, {"count", 10}});
    // 1.1 s takes the clock past the 1 s window, so the packet after it arrives late enough to
    // bring on the judgement.
    conn->call({{"op", "advance"}, {"us", 1100000}});
    conn->call({{"op", "recv"}, {"flow", flow["flow"]}, {"payload", 1428}});
    EXPECT_EQ(c.finish(), 0) << c.output;
    std::istringstream lines(c.output);
    std::vector<Json> screens;
    for (std::string l; std::getline(lines, l);) {
        Json j = Json::parse(l);
        // The replies to throttle, rx and statis are in the same output; the "screen" field tells
        // top's lines from them.
        if (j.contains("screen")) screens.push_back(j);
    }
    ASSERT_EQ(screens.size(), 4u) << c.output;
    EXPECT_TRUE(screens[0]["judgement"].is_null()) << "no window was judged before";
    // Which of the middle screens first shows the judgement depends on timing, so only the first
    // and the last are checked.
    Json last = screens.back();
    ASSERT_TRUE(last["judgement"].is_object()) << c.output;
    EXPECT_EQ(last["judgement"]["over"], true);
    // The packet that ends the window is counted in it.
    EXPECT_EQ(last["judgement"]["highq_bytes"], 14480 + 1448);
    EXPECT_EQ(last["judgement"]["budget"], 5000);
    // The name is the "short" given in process_add, found through the pid.
    EXPECT_EQ(last["processes"][0]["name"], "viewer.exe");
    EXPECT_EQ(last["processes"][0]["rx_bytes"], 14480 + 1448);
}

TEST(MirltsctlCli, HelpVersionAndUsageErrors) {
    Child help(MIRLTSCTL_BIN, {"--help"});
    EXPECT_EQ(help.finish(), 0);
    EXPECT_THAT(help.output, ::testing::HasSubstr("Usage: mirltsctl [OPTIONS]"));
    for (const char* v : {"--version", "-V"}) {
        Child version(MIRLTSCTL_BIN, {v});
        EXPECT_EQ(version.finish(), 0);
        // The pattern must match the entire output. "mirltsctl 1.2.3" and "mirltsctl 1.2.3 (git
        // abc)" both fit, each with a single newline at the end.
        EXPECT_THAT(version.output, ::testing::MatchesRegex("mirltsctl [0-9]+\\.[0-9]+\\.[0-9]+( \\(git [^)]+\\))?\n"));
    }
    TempDir dir;
    // --opt=value reads as --opt value.
    for (auto args : {std::vector<std::string>{"--socket", dir.file("nothing.sock"), "-e", "list"},
                      std::vector<std::string>{"--socket=" + dir.file("nothing.sock"), "--execute=list"}}) {
        // Nothing listens on this path, so the path in the message proves that the option's value
        // was read in both spellings.
        Child absent(MIRLTSCTL_BIN, args);
        EXPECT_EQ(absent.finish(), 2);
        EXPECT_THAT(absent.output, ::testing::HasSubstr("cannot connect to " + dir.file("nothing.sock")));
    }
    Child bad(MIRLTSCTL_BIN, {"--jsn"});
    EXPECT_EQ(bad.finish(), 2);
    EXPECT_EQ(bad.output, "mirltsctl: unknown option '--jsn'\nTry 'mirltsctl --help'.\n");
    Child force(MIRLTSCTL_BIN, {"--force", "list"});
    EXPECT_EQ(force.finish(), 2);
    EXPECT_THAT(force.output, ::testing::HasSubstr("--force goes with --reload"));
}

// Whether uid 65534 may run the built tools (a build below a private home folder is closed to it).
bool nobody_can_run_the_tools() {
    for (const char* bin : {MIRLTS_HOST_BIN, MIRLTSCTL_BIN}) {
        // The test command runs under the other uid, so it fails for a closed parent folder as
        // well as for the file's own mode. Callers look for setpriv first; without it the probe
        // would exit with 127 and look like a closed folder.
        Child probe("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/test", "-x", bin});
        if (probe.finish() != 0) return false;
    }
    return true;
}

// Without root and without XDG_RUNTIME_DIR there is no place both tools would agree on.
TEST(MirltsctlCli, NoDefaultSocketWithoutARuntimeDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux) to drop to another user";
    if (!nobody_can_run_the_tools())
        GTEST_SKIP() << "the build folder is closed to uid 65534, which the tools must run as here";
    // mkdtemp makes the folder for its owner alone, which is root here, so it is opened up before
    // uid 65534 gets it as HOME.
    TempDir dir;
    ::chmod(dir.path.c_str(), 0777);
    // env -u drops the variable even when the environment of the test run has it set.
    Child c("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "-u",
                                 "XDG_RUNTIME_DIR", "HOME=" + dir.path, MIRLTSCTL_BIN, "-e", "list"});
    EXPECT_EQ(c.finish(), 2);
    EXPECT_EQ(c.output, "mirltsctl: XDG_RUNTIME_DIR is not set, so there is no default socket path: set "
                        "XDG_RUNTIME_DIR to your runtime directory (usually /run/user/65534) or give --socket PATH\n"
                        "Try 'mirltsctl --help'.\n");
    // The host says the same, for its own flag, and makes nothing either.
    Child host("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "-u",
                                    "XDG_RUNTIME_DIR", "HOME=" + dir.path, MIRLTS_HOST_BIN, "--listen"});
    EXPECT_EQ(host.finish(), 2);
    EXPECT_EQ(host.output, "mirlts-host: XDG_RUNTIME_DIR is not set, so there is no default socket path: set "
                           "XDG_RUNTIME_DIR to your runtime directory (usually /run/user/65534) or give --listen PATH\n"
                           "Try 'mirlts-host --help'.\n");
    // The default path is mirlts/host.sock below the runtime directory; with an empty directory
    // name it would begin at /mirlts.
    EXPECT_FALSE(std::filesystem::exists("/mirlts"));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Both tools find the same socket without being told, and the listening host says what it serves.
TEST(HostAndController, AgreeOnTheDefaultSocketAndTheHostTellsWhatItServes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run both tools as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux) to drop to another user";
    if (!nobody_can_run_the_tools())
        GTEST_SKIP() << "the build folder is closed to uid 65534, which the tools must run as here";
    TempDir runtime;
    // The host runs as uid 65534 and has to create the mirlts folder in here, so the directory
    // must belong to that user.
    ASSERT_EQ(::chown(runtime.path.c_str(), 65534, 65534), 0);
    // Both tools get the same XDG_RUNTIME_DIR and no socket path, so they can meet only if they
    // derive the same default from it.
    auto as_nobody = [&](const std::string& bin, std::vector<std::string> args) {
        std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
                                        "XDG_RUNTIME_DIR=" + runtime.path, "HOME=" + runtime.path, bin};
        all.insert(all.end(), args.begin(), args.end());
        return Child("/usr/bin/setpriv", all);
    };
    Child host = as_nobody(MIRLTS_HOST_BIN, {"--listen", "--clock=virtual", "--verbose"});
    std::string socket = runtime.file("mirlts/host.sock");
    // A controller started before the host listens could fail to connect, so the log line is
    // awaited first.
    ASSERT_TRUE(host.wait_for("listening on " + socket)) << host.output;
    // "nic" succeeds and "bogus" fails, which gives status 1 and still leaves a successful ioctl
    // in the host's log.
    Child ctl = as_nobody(MIRLTSCTL_BIN, {"--load", "-e", "nic", "-e", "bogus"});
    EXPECT_EQ(ctl.finish(), 1) << ctl.output;
    EXPECT_THAT(ctl.output, ::testing::HasSubstr("adapter inbound total: 0 bytes\n"));
    // Waiting for the close keeps the connections apart and their numbers fixed: 1 and 2 are the
    // controllers, 3 is the test's own.
    ASSERT_TRUE(host.wait_for("connection 1 closed")) << host.output;
    Child again = as_nobody(MIRLTSCTL_BIN, {"--load", "-e", "nic"});
    // The first controller has gone but the driver stays loaded, so a second --load is refused.
    EXPECT_EQ(again.finish(), 2) << again.output;
    ASSERT_TRUE(host.wait_for("connection 2 closed")) << host.output;
    {
        Connection conn(socket);
        conn.call({{"op", "quit"}});
    }
    // Collects the rest of the log after quit; the host's output is complete only from here on.
    host.finish();
    // Only the pid changes from run to run; the uid stays in the text and is compared.
    std::string told = std::regex_replace(host.output, std::regex("pid [0-9]+"), "pid P");
    // One joined string means that these four lines must follow each other directly, in this
    // order: engine, load and open come before any other request.
    EXPECT_THAT(told, ::testing::HasSubstr("mirlts-host: connection 1 from pid P, uid 65534\n"
                                           "mirlts-host: connection 1: engine -> ok\n"
                                           "mirlts-host: connection 1: load -> ok\n"
                                           "mirlts-host: connection 1: open -> ok\n"));
    EXPECT_THAT(told, ::testing::HasSubstr("mirlts-host: connection 1: ioctl -> ok\n"));
    EXPECT_THAT(told, ::testing::HasSubstr("mirlts-host: connection 1 closed"));
    // A request the host refuses is told with its reason.
    EXPECT_THAT(told, ::testing::HasSubstr("mirlts-host: connection 2: load -> refused: the driver is already loaded\n"));
    EXPECT_THAT(told, ::testing::HasSubstr("mirlts-host: connection 3: quit -> ok\n"));
}

}  // namespace
}  // namespace e2e
