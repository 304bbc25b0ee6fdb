// mirltsctl against a real mirlts-host over its Unix socket: scripts in, output compared.
#include <gmock/gmock.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e_harness.h"

namespace e2e {
namespace {

// Gives each test its own host on a socket in a private directory, with the driver already loaded
// and not yet used by a controller. The tests act on two sides: `ctl` runs the tool under test,
// while `conn` plays the machine around it by making processes, flows, packets and time. The
// host's clock is virtual, so a test moves it with the `advance` op.
class MirltsctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        socket = dir.file("host.sock");
        host = std::make_unique<Child>(MIRLTS_HOST_BIN,
                                       std::vector<std::string>{"--listen", socket, "--clock", "virtual"});
        conn = std::make_unique<Connection>(socket);
        // The rest of the setup and the tests talk through this connection, so a host that did not
        // come up stops the test here, with its output as the reason.
        ASSERT_TRUE(conn->ok()) << host->output;
        Json loaded = conn->call({{"op", "load"}});
        // The default of 1 makes a reply without a status fail as well.
        ASSERT_EQ(loaded.value("status", 1u), 0u);
    }

    // Starts the tool against this fixture's host. The socket option goes in front, so that a
    // test's own options and commands follow it unchanged. The Child is built directly in the
    // caller's variable; a copy would kill the process when the first object was destroyed.
    Child ctl(std::vector<std::string> args, const std::string& stdin_file = "") {
        args.insert(args.begin(), {"--socket", socket});
        return Child(MIRLTSCTL_BIN, args, stdin_file);
    }

    // Whether a controller holds the driver: it adds its re-authorization filters when it opens it.
    bool wait_attached() {
        // Polls up to 200 times, 10 ms apart, so a controller has at least 2 s to open the driver.
        // Tests need this before they start a second controller, or the second could get there
        // first.
        for (int i = 0; i < 200; ++i) {
            Json engine = conn->call({{"op", "engine"}});
            for (const auto& f : engine["filters"])
                if (f["layer"] == "ALE_AUTH_CONNECT_V4") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Engine filter ids depend on what the driver added for itself; the tests compare shapes.
    static std::string without_ids(std::string s) {
        // Replaces the number and the run of spaces before it: "rx filter 12 added" becomes "rx
        // filter N added", and "rx 12  installed" becomes "rx N  installed". Other numbers, such
        // as ports and the script's line numbers, stay and are compared.
        return std::regex_replace(s, std::regex("(filter|rx) +[0-9]+"), "$1 N");
    }

    // Members are destroyed in reverse order: the connection closes, then the host is killed, and
    // the directory with its socket goes last.
    TempDir dir;
    std::string socket;
    std::unique_ptr<Child> host;
    std::unique_ptr<Connection> conn;
};

// Runs a script with one bad line under --keep-going and compares the full output. Both output
// streams share one pipe, so this also fixes where the error appears among the replies.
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
    // The `frames` line after the error still ran, yet the failed line decides the exit status.
    EXPECT_EQ(c.finish(), 1);
    EXPECT_EQ(without_ids(c.output),
              "throttle set: window 500ms, budget 250000 bytes, step 1/5, interval 64ms\n"
              "rx filter N added: tcp remote 10.0.0.2:443\n"
              "tx-prio filter N added: prio 6 udp v4 local-port 5353 tag\n"
              "lowq filter N added: tcp remote [2001:db8::2]:80\n"
              "rx N  installed  tcp remote 10.0.0.2:443\n"
              "tx configuration 0x00000000\n" +
                  script +
                  ":8: error: unknown rule word 'bogus' (expected tcp, udp, v4, v6, remote, local, remote-port, "
                  "local-port, tag or nic)\n"
                  "usage: rx RULE\n"
                  "high queue: 0 frames, 0 bytes\n"
                  "low queue:  0 frames, 0 bytes\n");
    // The controller ended, its handle closed, and the driver's filtering work ended with it.
    Json engine = conn->call({{"op", "engine"}});
    // finish() has reaped the controller by now, so whatever remained here would have outlived its
    // process.
    EXPECT_EQ(engine["filters"].size(), 0u) << engine.dump();
}

TEST_F(MirltsctlTest, AScriptStopsAtTheFirstFailureAndTheHandleClosesWithIt) {
    std::string script = dir.file("stop.txt");
    // The second line would add a filter and print a reply; the exact comparison below shows that
    // it was not reached.
    write_file(script, "del rx 424242\nrx tcp\n");
    Child c = ctl({script});
    EXPECT_EQ(c.finish(), 1);
    EXPECT_EQ(c.output,
              "rx filter 424242 not deleted\n" + script +
                  ":1: error: no rx filter has the id 424242 (the driver answered STATUS_UNSUCCESSFUL (0xC0000001): "
                  "the request failed); 'filters' lists the ones this controller added, 'list' every rx filter\n");
    // One controller per load: its handle is gone, and with it the driver's filtering work.
    Child again = ctl({"-e", "list"});
    // In these tests status 2 means that the tool could not start its work, through bad usage or a
    // driver it could not open, and status 1 means that a command failed.
    EXPECT_EQ(again.finish(), 2);
    EXPECT_THAT(again.output,
                ::testing::MatchesRegex("mirltsctl: this load of the driver has served its one controller "
                                        "\\(opening .* answered STATUS_[A-Z_]+ .*\\): start with --reload "
                                        "for a fresh load\n"));
    // A fresh load serves the next controller.
    Child reloaded = ctl({"--reload", "-e", "list"});
    EXPECT_EQ(reloaded.finish(), 0) << reloaded.output;
}

// With `-` the script comes from standard input, which the harness connects to the file. In JSON
// mode each command answers with one object on a line of its own, so two commands must give
// exactly two lines.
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
    // No packet has been received in this host, so the adapter's count is still zero.
    EXPECT_EQ(replies[1]["bytes"], 0);
}

TEST_F(MirltsctlTest, FlowsWatchPrintsStartsAndEndsWithTheirTimeAndOwner) {
    // The watch takes the owner's name from the host's process table, so the process is there
    // before its flow opens.
    conn->call({{"op", "process_add"}, {"pid", 1200}, {"image", nullptr}, {"short", "viewer.exe"}});
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        if (json) {
            // The text round used up its load of the driver, since a load serves one controller.
            // The JSON round needs a new one.
            conn->call({{"op", "unload"}});
            conn->call({{"op", "load"}});
        }
        // The flow is older than the controller, so the start event checked below is about a
        // connection that was already open when the watch began.
        Json opened = conn->call({{"op", "flow_open"},
                                  {"proto", "tcp"},
                                  {"direction", "out"},
                                  {"local", "192.168.1.10:50100"},
                                  {"remote", "203.0.113.5:443"},
                                  {"pid", 1200}});
        // The count of 2 ends the watch after one start and one end; the timeout only bounds a run
        // in which an event is missing.
        std::vector<std::string> args = {"-e", "flows watch 2 timeout 20"};
        if (json) args.insert(args.begin(), "-j");
        Child c = ctl(args);
        // The open re-authorizes the flows that already exist; the host runs that work as its clock moves.
        bool reported = false;
        // Each turn moves the virtual clock by 1 ms and then gives the controller up to 25 ms of
        // real time to print. 400 turns allow about 10 s in all, and the loop ends at the first
        // sign of the event.
        for (int i = 0; i < 400 && !reported; ++i) {
            conn->call({{"op", "advance"}, {"us", 1000}});
            reported = c.wait_for("start", 25);
        }
        ASSERT_TRUE(reported) << c.output;
        conn->call({{"op", "flow_close"}, {"flow", opened["flow"]}});
        // The clock must move once more after the close, as it did for the start, for the host to
        // run the work that brings the end event.
        conn->call({{"op", "advance"}, {"us", 1000}});
        EXPECT_EQ(c.finish(), 0);
        if (!json) {
            // MatchesRegex has to match the whole output, so exactly these two lines are allowed.
            // "end" is padded to the width of "start" to keep the columns aligned.
            EXPECT_THAT(c.output, ::testing::MatchesRegex(
                                      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} start tcp 192.168.1.10:50100 -> "
                                      "203.0.113.5:443 pid 1200 \\(viewer.exe\\)\n"
                                      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} end   tcp 192.168.1.10:50100 -> "
                                      "203.0.113.5:443 pid 1200 \\(viewer.exe\\)\n"));
            continue;
        }
        std::istringstream lines(c.output);
        std::vector<Json> events;
        // The output may also hold replies that are not events; only objects with an `event` key
        // count here.
        for (std::string l; std::getline(lines, l);)
            if (Json j = Json::parse(l); j.contains("event")) events.push_back(j);
        ASSERT_EQ(events.size(), 2u) << c.output;
        for (const auto& e : events) {
            // Both events must carry the name and pid, the end as well as the start.
            EXPECT_EQ(e["name"], "viewer.exe");
            EXPECT_EQ(e["pid"], 1200);
            EXPECT_THAT(e["time"].get<std::string>(),
                        ::testing::MatchesRegex(
                            "20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}Z"));
        }
        EXPECT_EQ(events[1]["event"], "end");
    }
}

// Walks one host through the states a new controller can meet: driver held by another, taken over,
// used up, not loaded, and loaded but unused. The order matters, because each step leaves the
// state that the next one needs.
TEST_F(MirltsctlTest, AdviceForEachWayTheDriverCannotServe) {
    // Attached: a second controller on the same load would end both when either closes.
    Child first = ctl({"-e", "flows watch timeout 20"});
    // Without this wait one of the refused controllers below could open the driver before `first`
    // and become its holder.
    ASSERT_TRUE(wait_attached());
    struct Case {
        std::vector<std::string> args;
        const char* advice;
    } cases[] = {
        {{"-e", "list"},
         "another controller is attached to the driver. The driver serves one controller per load: "
         "quit the other one first, or take over with --reload --force, which cuts it off\n"},
        {{"--reload", "-e", "list"},
         "another controller is attached to the driver. The driver serves one controller "
         "per load: --reload would cut the other one off; add --force to do that\n"},
        {{"--load", "-e", "list"},
         "another controller is attached to the driver. The driver serves one controller "
         "per load: quit the other one first, or take over with --reload --force, which cuts it off\n"},
    };
    // The three refusals differ in their advice: a plain start and --load point to --reload
    // --force, while --reload alone asks for --force. The exact comparison keeps them from being
    // mixed up.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Child second = ctl(c.args);
        EXPECT_EQ(second.finish(), 2);
        EXPECT_EQ(second.output, std::string("mirltsctl: ") + c.advice);
    }
    // The refusals left the first one alone; --force takes over.
    Child forced = ctl({"--reload", "--force", "-e", "filters"});
    EXPECT_EQ(forced.finish(), 0) << forced.output;
    // The takeover works on a fresh load, so the new controller has no filters of its own yet.
    EXPECT_EQ(forced.output, "no filters added by this controller\n");

    // Loaded already and used: one message, naming the option that works (no circle through --load).
    Child reload_twice = ctl({"--load", "-e", "list"});
    EXPECT_EQ(reload_twice.finish(), 2);
    // `forced` has ended, so nobody holds the driver, but its load has served its one controller.
    // --load finds the driver loaded and cannot open it, which leaves --reload as the only way on.
    EXPECT_THAT(reload_twice.output,
                ::testing::MatchesRegex("mirltsctl: the driver is loaded in this host already, and this "
                                        "load of the driver has served its one controller \\(.*\\): "
                                        "start with --reload for a fresh load\n"));
    Child used = ctl({"-e", "list"});
    EXPECT_EQ(used.finish(), 2);
    EXPECT_THAT(used.output, ::testing::EndsWith(": start with --reload for a fresh load\n"));
    // Not loaded: --load.
    conn->call({{"op", "unload"}});
    Child unloaded = ctl({"-e", "list"});
    EXPECT_EQ(unloaded.finish(), 2);
    EXPECT_THAT(unloaded.output, ::testing::MatchesRegex("mirltsctl: the driver is not loaded in this host \\(.*\\): "
                                                         "start with --load\n"));
    // Loaded and not used yet: --load goes on with that load.
    Child loaded = ctl({"--load", "list"});
    // --load loads the driver and then serves this same controller, so one command is enough after
    // an unload.
    EXPECT_EQ(loaded.finish(), 0) << loaded.output;
    // Loading through the test's own connection does not use the load up, because `conn` never
    // opens the driver as a controller does.
    conn->call({{"op", "unload"}});
    conn->call({{"op", "load"}});
    Child unused = ctl({"--load", "-e", "nic"});
    EXPECT_EQ(unused.finish(), 0) << unused.output;
}

// Checks what `top` reports about a throttle window. The first screen must come before any
// traffic, and the last one after a window has been judged over its budget.
TEST_F(MirltsctlTest, TopShowsTheDriversJudgementFromTheHostsLog) {
    conn->call({{"op", "process_add"}, {"pid", 1200}, {"image", nullptr}, {"short", "viewer.exe"}});
    Json flow = conn->call({{"op", "flow_open"},
                            {"proto", "tcp"},
                            {"direction", "out"},
                            {"local", "192.168.1.10:50100"},
                            {"remote", "203.0.113.5:443"},
                            {"pid", 1200}});
    // All commands run in one controller, because the throttle and the filters belong to its load.
    // Four screens leave time for the test to send its traffic between the first and the last.
    Child c = ctl({"-j", "-e", "throttle window=1s budget=5000 step=5", "-e", "rx tcp remote 203.0.113.5:443", "-e",
                   "statis pid 1200 tcp remote 203.0.113.5:443", "-e", "top 4 every 400ms"});
    // The traffic comes while top runs, so the judgement is a fresh one.
    ASSERT_TRUE(c.wait_for("\"screen\":1")) << c.output;
    // Over the budget in the first window, judged when the next packet comes after its end.
    conn->call({{"op", "recv"}, {"flow", flow["flow"]}, {"payload", 1428}, {"count", 10}});
    // The window is 1 s long, so 1.1 s puts the next packet after its end.
    conn->call({{"op", "advance"}, {"us", 1100000}});
    conn->call({{"op", "recv"}, {"flow", flow["flow"]}, {"payload", 1428}});
    EXPECT_EQ(c.finish(), 0) << c.output;
    std::istringstream lines(c.output);
    std::vector<Json> screens;
    for (std::string l; std::getline(lines, l);) {
        Json j = Json::parse(l);
        if (j.contains("screen")) screens.push_back(j);
    }
    ASSERT_EQ(screens.size(), 4u) << c.output;
    // A null judgement on the first screen shows that the later one comes from this traffic and is
    // not left from something earlier.
    EXPECT_TRUE(screens[0]["judgement"].is_null()) << "no window was judged before";
    Json last = screens.back();
    ASSERT_TRUE(last["judgement"].is_object()) << c.output;
    EXPECT_EQ(last["judgement"]["over"], true);
    // The packet that ends the window is counted in it.
    EXPECT_EQ(last["judgement"]["highq_bytes"], 14480 + 1448);
    EXPECT_EQ(last["judgement"]["budget"], 5000);
    EXPECT_EQ(last["processes"][0]["name"], "viewer.exe");
    // The statis rule for pid 1200 counts the same eleven packets, so the process total equals the
    // window's.
    EXPECT_EQ(last["processes"][0]["rx_bytes"], 14480 + 1448);
}

// These runs need no host: each one ends with help, a version, a usage error or a failed
// connection.
TEST(MirltsctlCli, HelpVersionAndUsageErrors) {
    Child help(MIRLTSCTL_BIN, {"--help"});
    EXPECT_EQ(help.finish(), 0);
    EXPECT_THAT(help.output, ::testing::HasSubstr("Usage: mirltsctl [OPTIONS]"));
    for (const char* v : {"--version", "-V"}) {
        Child version(MIRLTSCTL_BIN, {v});
        EXPECT_EQ(version.finish(), 0);
        EXPECT_THAT(version.output, ::testing::MatchesRegex("mirltsctl [0-9]+\\.[0-9]+\\.[0-9]+( \\(git [^)]+\\))?\n"));
    }
    TempDir dir;
    // --opt=value reads as --opt value.
    for (auto args : {std::vector<std::string>{"--socket", dir.file("nothing.sock"), "-e", "list"},
                      std::vector<std::string>{"--socket=" + dir.file("nothing.sock"), "--execute=list"}}) {
        // Nothing ever listens on this path, so the socket name in the error shows that both
        // spellings of the option were read alike.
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
        // setpriv drops the ids and then runs `test -x` as that user, so closed directories on the
        // way to the binary count as well as its own mode. If setpriv itself cannot be started,
        // the status is 127 and the answer is no.
        Child probe("/usr/bin/setpriv",
                    {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/test", "-x", bin});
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
    TempDir dir;
    ::chmod(dir.path.c_str(), 0777);
    // setpriv, env and the tool replace one another by exec in a single process, so the status and
    // output collected are the tool's own. The runtime variable is removed explicitly because the
    // test program may have inherited one.
    Child c("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "-u",
                                 "XDG_RUNTIME_DIR", "HOME=" + dir.path, MIRLTSCTL_BIN, "-e", "list"});
    EXPECT_EQ(c.finish(), 2);
    EXPECT_EQ(c.output,
              "mirltsctl: XDG_RUNTIME_DIR is not set, so there is no default socket path: set "
              "XDG_RUNTIME_DIR to your runtime directory (usually /run/user/65534) or give --socket PATH\n"
              "Try 'mirltsctl --help'.\n");
    // The host says the same, for its own flag, and makes nothing either.
    Child host("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "-u",
                                    "XDG_RUNTIME_DIR", "HOME=" + dir.path, MIRLTS_HOST_BIN, "--listen"});
    EXPECT_EQ(host.finish(), 2);
    EXPECT_EQ(host.output,
              "mirlts-host: XDG_RUNTIME_DIR is not set, so there is no default socket path: set "
              "XDG_RUNTIME_DIR to your runtime directory (usually /run/user/65534) or give --listen PATH\n"
              "Try 'mirlts-host --help'.\n");
    // The default path is mirlts/host.sock below the runtime directory, so a path built without
    // that directory would begin at /mirlts.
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
    // mkdtemp made the directory for root alone, and the host has to create its socket below it as
    // uid 65534.
    ASSERT_EQ(::chown(runtime.path.c_str(), 65534, 65534), 0);
    // Gives both tools the same user and the same runtime directory, which is all they share:
    // neither is told a socket path.
    auto as_nobody = [&](const std::string& bin, std::vector<std::string> args) {
        std::vector<std::string> all = {"--reuid=65534",
                                        "--regid=65534",
                                        "--clear-groups",
                                        "/usr/bin/env",
                                        "XDG_RUNTIME_DIR=" + runtime.path,
                                        "HOME=" + runtime.path,
                                        bin};
        all.insert(all.end(), args.begin(), args.end());
        return Child("/usr/bin/setpriv", all);
    };
    Child host = as_nobody(MIRLTS_HOST_BIN, {"--listen", "--clock=virtual", "--verbose"});
    std::string socket = runtime.file("mirlts/host.sock");
    // The announced path is compared in full, so this checks the host's choice of default and also
    // holds the controller back until the socket is there.
    ASSERT_TRUE(host.wait_for("listening on " + socket)) << host.output;
    // `nic` succeeds and `bogus` fails, which gives status 1; the adapter line in the output shows
    // that the controller did reach the driver.
    Child ctl = as_nobody(MIRLTSCTL_BIN, {"--load", "-e", "nic", "-e", "bogus"});
    EXPECT_EQ(ctl.finish(), 1) << ctl.output;
    EXPECT_THAT(ctl.output, ::testing::HasSubstr("adapter inbound total: 0 bytes\n"));
    // Waiting for each close keeps the connection numbers and the order of the log fixed. The
    // controllers are then connections 1 and 2, and the test's own is 3.
    ASSERT_TRUE(host.wait_for("connection 1 closed")) << host.output;
    Child again = as_nobody(MIRLTSCTL_BIN, {"--load", "-e", "nic"});
    // The driver is still loaded but has served its one controller, so the host refuses the load
    // and the tool ends with status 2.
    EXPECT_EQ(again.finish(), 2) << again.output;
    ASSERT_TRUE(host.wait_for("connection 2 closed")) << host.output;
    {
        Connection conn(socket);
        // Asking the host to quit lets it end by itself, so its log can be read to the end; a kill
        // would cut it short.
        conn.call({{"op", "quit"}});
    }
    host.finish();
    // Process ids change from run to run, so they are masked before the log is compared.
    std::string told = std::regex_replace(host.output, std::regex("pid [0-9]+"), "pid P");
    // One string spanning four lines also requires that nothing is logged between them: the
    // controller asks about the engine, loads the driver and then opens it.
    EXPECT_THAT(told, ::testing::HasSubstr("mirlts-host: connection 1 from pid P, uid 65534\n"
                                           "mirlts-host: connection 1: engine -> ok\n"
                                           "mirlts-host: connection 1: load -> ok\n"
                                           "mirlts-host: connection 1: open -> ok\n"));
    EXPECT_THAT(told, ::testing::HasSubstr("mirlts-host: connection 1: ioctl -> ok\n"));
    EXPECT_THAT(told, ::testing::HasSubstr("mirlts-host: connection 1 closed"));
    // A request the host refuses is told with its reason.
    EXPECT_THAT(told,
                ::testing::HasSubstr("mirlts-host: connection 2: load -> refused: the driver is already loaded\n"));
    EXPECT_THAT(told, ::testing::HasSubstr("mirlts-host: connection 3: quit -> ok\n"));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The first controller has two more commands waiting when it loses the driver. Its whole output
// must be the one error, so neither `nic` nor `list` may run or repeat the complaint.
TEST_F(MirltsctlTest, CutOffByAnotherReloadForceSaysSoOnceAndEndsWithStatus1) {
    Child first = ctl({"-e", "flows watch timeout 20", "-e", "nic", "-e", "list"});
    ASSERT_TRUE(wait_attached());
    // The 2 s watch keeps the new controller attached while the first one finds out why it was cut
    // off; its message says that the other holds the driver now.
    Child forced = ctl({"--reload", "--force", "-e", "flows watch timeout 2"});
    EXPECT_EQ(first.finish(), 1);
    EXPECT_THAT(first.output,
                ::testing::MatchesRegex("error: this controller was cut off from the driver: another controller "
                                        "took the driver over \\(mirltsctl --reload --force, or mirlts-agent "
                                        "--force\\) and holds it now \\(.* answered STATUS_[A-Z_]+ .*\\); "
                                        "its commands end here\n"));
    // A watch that reaches its timeout without an event counts as success.
    EXPECT_EQ(forced.finish(), 0) << forced.output;
}

TEST_F(MirltsctlTest, ABatchLeftOpenWarnsAndFails) {
    // One rule is collected after `batch`, hence "1 item(s)". No commit follows, so the run warns
    // and fails even though no single command did.
    Child c = ctl({"-e", "batch", "-e", "rx tcp remote 10.0.0.2:443"});
    EXPECT_EQ(c.finish(), 1);
    EXPECT_THAT(c.output,
                ::testing::EndsWith("warning: a batch of 1 item(s) was still being collected when the commands "
                                    "ended; it was not sent ('commit' sends it)\n"));
    std::string script = dir.file("open-batch.txt");
    write_file(script, "batch\nlowq tcp remote 10.0.0.3:80\n");
    // The controllers before this one used up their loads, so the script runs start with --reload.
    Child s = ctl({"--reload", script});
    EXPECT_EQ(s.finish(), 1);
    EXPECT_THAT(s.output, ::testing::HasSubstr("it was not sent ('commit' sends it)\n"));
    // A batch committed in the script is fine.
    write_file(script, "batch\nrx tcp remote 10.0.0.3:80\ncommit\n");
    Child ok = ctl({"--reload", script});
    EXPECT_EQ(ok.finish(), 0) << ok.output;
}

// A bare first word may name a command or a script file. The socket path leads nowhere, so getting
// this message and no connection error shows that the word is checked before the tool connects.
TEST(MirltsctlCli, AnUnknownFirstWordIsAnUnknownCommandWithTheNearestNamed) {
    TempDir dir;
    struct Case {
        const char* word;
        const char* nearest;
    } cases[] = {
        {"fliters", "filters"}, {"trottle", "throttle"}, {"agnet", "agent"}, {"lits", "list"}, {"show", "save"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        Child u(MIRLTSCTL_BIN, {"--socket", dir.file("none.sock"), c.word});
        EXPECT_EQ(u.finish(), 2);
        EXPECT_EQ(u.output, std::string("mirltsctl: unknown command '") + c.word +
                                "' (no script file of that name either); the nearest command is '" + c.nearest +
                                "', and 'mirltsctl help' lists them all\nTry 'mirltsctl --help'.\n");
    }
}

// A stand-in for mirlts-agent's socket: canned replies per op, the requests it saw kept.
class FakeAgent {
public:
    // The socket is bound and listening before the thread starts, so a client started right after
    // construction can connect and waits in the queue until it is accepted.
    explicit FakeAgent(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listening socket down ends the blocked accept, after which serve() returns and
    // can be joined. serve() stays with a client until that client closes, so clients should have
    // finished before the agent goes.
    ~FakeAgent() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    // Maps an op to the whole reply sent for it. The serving thread reads it, so a test fills it
    // before it starts a client and makes later changes from `on_request`, which runs on that same
    // thread.
    std::map<std::string, Json> replies;
    std::function<void(const std::string& op)> on_request;

private:
    void serve() {
        // Serves one client at a time; others wait in the listen queue until the current one
        // closes its connection.
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string buf;
            char chunk[4096];
            for (ssize_t n; (n = ::read(c, chunk, sizeof chunk)) > 0;) {
                buf.append(chunk, static_cast<size_t>(n));
                // One read may bring several requests or only part of one. Complete lines are
                // answered in order, and the rest stays in `buf` for the next read.
                for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
                    std::string op = Json::parse(buf.substr(0, nl)).value("op", "");
                    buf.erase(0, nl + 1);
                    // The hook runs before the reply is looked up, so a change it makes to
                    // `replies` already shows in the answer to this very request.
                    if (on_request) on_request(op);
                    Json reply =
                        replies.count(op) ? replies[op] : Json{{"ok", false}, {"error", "unknown op '" + op + "'"}};
                    std::string line = reply.dump() + "\n";
                    if (::write(c, line.data(), line.size()) < 0) break;
                }
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    std::thread thread_;
};

// Each key is an op and each value its complete reply. The entries cover the cases that print
// differently: null counters, a flow without a remote end, a flow that no rule line applies to,
// and a refused reload.
Json agent_replies_fixture() {
    return Json::parse(R"({
      "status": {"ok": true, "rules": 3, "filters": 4, "flows": 2, "interval_us": 26214, "judged": "over", "host": "connected",
                 "waiting": [{"protocol": "tcp", "local": "192.168.1.10:50300", "remote": "203.0.113.9:443",
                              "pid": 1400, "line": 4, "kind": "lowq"}]},
      "rules": {"ok": true, "rules": [{"line": 2, "text": "app name=viewer rx", "filters": 1},
                                       {"line": 5, "text": "throttle window=1s rate=500k/s step=5", "filters": 0}]},
      "apps": {"ok": true, "apps": [{"line": 2, "text": "app name=viewer rx", "flows": 1, "rx_bytes": null, "tx_bytes": null},
                                     {"line": 3, "text": "app name=backup statis", "flows": 1, "rx_bytes": 1000, "tx_bytes": 52000}]},
      "flows": {"ok": true, "flows": [{"protocol": "tcp", "local": "192.168.1.10:50100", "remote": "203.0.113.5:443",
                                        "pid": 1200, "name": "viewer", "lines": [2]},
                                       {"protocol": "udp", "local": "192.168.1.10:5060", "remote": null,
                                        "pid": 1300, "name": "voice", "lines": []}]},
      "reload": {"ok": false, "error": "rules.conf:7: unknown word 'rxx'"}
    })");
}

// Feeds canned replies to `mirltsctl agent` and compares the output exactly, as text and as JSON.
// No host runs here, so whatever is printed comes from the agent alone.
TEST(MirltsctlAgent, PrintsEachOpAsTextAndAsJson) {
    TempDir dir;
    std::string path = dir.file("agent.sock");
    FakeAgent agent(path);
    Json canned = agent_replies_fixture();
    for (auto& [op, reply] : canned.items()) agent.replies[op] = reply;
    struct Case {
        const char* op;
        int status;
        const char* text;
    } cases[] = {
        {"status", 0,
         "host: connected\nrules in force: 3\ndriver filters held: 4\nflows known: 2\n"
         "low-queue interval: 26.21 ms\nlast window: over budget\nwaiting for room in the driver: 1\n"
         "  lowq filter of line 4 for tcp 192.168.1.10:50300 -> 203.0.113.9:443 pid 1400\n"},
        {"rules", 0,
         "  line  filters  rule\n     2        1  app name=viewer rx\n"
         "     5        0  throttle window=1s rate=500k/s step=5\n"},
        {"apps", 0,
         "  line  flows      rx bytes      tx bytes  rule\n"
         "     2      1             -             -  app name=viewer rx\n"
         "     3      1          1000         52000  app name=backup statis\n"},
        {"flows", 0,
         "tcp 192.168.1.10:50100 -> 203.0.113.5:443 pid 1200 (viewer), lines 2\n"
         "udp 192.168.1.10:5060 pid 1300 (voice), no line applied\n"},
        {"reload", 1, "mirltsctl: the agent refused 'reload': rules.conf:7: unknown word 'rxx'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        Child text(MIRLTSCTL_BIN, {"--agent-socket", path, "agent", c.op});
        EXPECT_EQ(text.finish(), c.status);
        EXPECT_EQ(text.output, c.text);
        // A refused op ends with status 1 and an error message, so there is no reply to compare as
        // JSON.
        if (c.status) continue;
        Child json(MIRLTSCTL_BIN, {"--agent-socket=" + path, "-j", "agent", c.op});
        EXPECT_EQ(json.finish(), 0);
        // In JSON mode the agent's reply must come through unchanged, including the nulls that the
        // text form shows as dashes.
        EXPECT_EQ(Json::parse(json.output), canned[c.op]);
    }
    Child bad(MIRLTSCTL_BIN, {"--agent-socket", path, "agent", "stop"});
    EXPECT_EQ(bad.finish(), 2);
    EXPECT_THAT(bad.output,
                ::testing::StartsWith("mirltsctl: 'agent' takes one of: status rules apps flows reload top\n"));
    // `agent top` asks the agent alone, whoever holds the driver.
    Child top(MIRLTSCTL_BIN, {"--agent-socket", path, "-j", "agent", "top", "1", "every", "100ms"});
    // With `top` the agent's op is followed by a screen count and a period, here one screen after
    // 100 ms.
    EXPECT_EQ(top.finish(), 0) << top.output;
    EXPECT_EQ(Json::parse(top.output)["apps"][1]["text"], "app name=backup statis");
    Child absent(MIRLTSCTL_BIN, {"--agent-socket", dir.file("none.sock"), "agent", "status"});
    EXPECT_EQ(absent.finish(), 2);
    EXPECT_THAT(absent.output,
                ::testing::HasSubstr("is mirlts-agent running? --agent-socket PATH names another socket"));
}

// While an agent holds the driver, top shows its application lines, their rates and the flows that come and go.
TEST_F(MirltsctlTest, TopShowsTheAgentsApplicationsWhileAnAgentHoldsTheDriver) {
    Child holder = ctl({"-e", "flows watch timeout 20"});  // holds the driver, as the agent would
    ASSERT_TRUE(wait_attached());
    std::string path = dir.file("agent.sock");
    FakeAgent agent(path);
    Json canned = agent_replies_fixture();
    for (auto& [op, reply] : canned.items()) agent.replies[op] = reply;
    // Each round of requests, backup's counters rise and the voice flow ends after the first screen.
    std::atomic<int> rounds{0};
    agent.on_request = [&](const std::string& op) {
        if (op != "flows") return;
        // `flows` is asked once a round, so it serves as the round counter. Rounds 0, 1 and 2 set
        // tx_bytes to 72000, 92000 and 112000, a rise of 20000 each time.
        int r = rounds++;
        agent.replies["apps"]["apps"][1]["tx_bytes"] = 52000 + 20000 * (r + 1);
        // The third `flows` reply is the first without the voice flow. Two screens take three
        // rounds, since the first round is only the base to compare with, so the end falls on the
        // second screen. Erasing in one round only matters because one entry is left afterwards.
        if (r == 2) agent.replies["flows"]["flows"].erase(1);
    };
    Child top = ctl({"--agent-socket", path, "-j", "top", "2", "every", "100ms"});
    EXPECT_EQ(top.finish(), 0) << top.output;
    std::istringstream lines(top.output);
    std::vector<Json> screens;
    for (std::string l; std::getline(lines, l);) screens.push_back(Json::parse(l));
    ASSERT_EQ(screens.size(), 2u) << top.output;
    EXPECT_EQ(screens[0]["status"]["judged"], "over");
    EXPECT_EQ(screens[0]["apps"][1]["text"], "app name=backup statis");
    // 20000 bytes in a 100 ms period make 200000 bytes per second. The exact value is expected, so
    // the rate goes by the period asked for and not by the time measured.
    EXPECT_DOUBLE_EQ(screens[0]["apps"][1]["tx_per_s"].get<double>(), 200000.0);
    // A counter that is null has no rate either, and must not be shown as zero.
    EXPECT_TRUE(screens[0]["apps"][0]["tx_per_s"].is_null());
    // Flows that were there from the first round are not events, so the first screen lists none.
    EXPECT_TRUE(screens[0]["flows"].empty());
    ASSERT_EQ(screens[1]["flows"].size(), 1u);
    EXPECT_EQ(screens[1]["flows"][0]["event"], "end");
    EXPECT_EQ(screens[1]["flows"][0]["name"], "voice");
    Child text = ctl({"--agent-socket", path, "top", "1", "every", "100ms"});
    EXPECT_EQ(text.finish(), 0) << text.output;
    EXPECT_THAT(text.output, ::testing::HasSubstr("  line  flows        rx/s        tx/s  rule\n"));
    // This run goes on with the same round counter, so tx_bytes still rises by 20000 a round.
    // rx_bytes stays at 1000, which gives a rate of zero.
    EXPECT_THAT(text.output, ::testing::HasSubstr("     3      1    0.0 kB/s  200.0 kB/s  app name=backup statis\n"));
    ::kill(holder.pid(), SIGINT);  // ends its watch
    // Interrupting a watch is a normal way to end it, so the status is 0.
    EXPECT_EQ(holder.finish(), 0) << holder.output;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// `throttle show` is read in three states: never set, set but not judged yet, and after one window
// over the budget.
TEST_F(MirltsctlTest, ThrottleShowReadsBackWhatTheDriverApplied) {
    Child none = ctl({"-e", "throttle show"});
    EXPECT_EQ(none.finish(), 0);
    EXPECT_EQ(none.output, "throttle: not set since the driver was loaded (no window is judged until it is)\n");
    // The first controller used up the load that the fixture made.
    conn->call({{"op", "unload"}});
    conn->call({{"op", "load"}});
    conn->call({{"op", "process_add"}, {"pid", 1200}, {"image", nullptr}, {"short", "viewer.exe"}});
    Json flow = conn->call({{"op", "flow_open"},
                            {"proto", "tcp"},
                            {"direction", "out"},
                            {"local", "192.168.1.10:50100"},
                            {"remote", "203.0.113.5:443"},
                            {"pid", 1200}});
    std::string script = dir.file("throttle.txt");
    // The watch in the middle holds the script between the two shows. It lasts until the flow has
    // started and ended, which leaves the test in control of when the second show runs.
    write_file(script,
               "throttle window=1s rate=5k/s step=5 sample=0s\nthrottle show\nrx tcp remote 203.0.113.5:443\n"
               "flows watch 2 timeout 20\nthrottle show\n");
    Child c = ctl({"-j", script});
    // The reply to `rx` shows that the throttle and the filter are in place; packets sent earlier
    // would not be counted.
    ASSERT_TRUE(c.wait_for("\"command\":\"rx\"")) << c.output;
    // One window over the budget, judged by the packet after its end.
    conn->call({{"op", "recv"}, {"flow", flow["flow"]}, {"payload", 1428}, {"count", 10}});
    conn->call({{"op", "advance"}, {"us", 1100000}});
    conn->call({{"op", "recv"}, {"flow", flow["flow"]}, {"payload", 1428}});
    // The flow's end (its second event) lets the script go on to the second show.
    conn->call({{"op", "flow_close"}, {"flow", flow["flow"]}});
    conn->call({{"op", "advance"}, {"us", 1000}});
    EXPECT_EQ(c.finish(), 0) << c.output;
    std::istringstream lines(c.output);
    std::vector<Json> shows;
    for (std::string l; std::getline(lines, l);) {
        Json j = Json::parse(l);
        // Setting the throttle answers with the same command name, so the `applied` key picks out
        // the shows.
        if (j.value("command", "") == "throttle" && j.contains("applied")) shows.push_back(j);
    }
    ASSERT_EQ(shows.size(), 2u) << c.output;
    // The rate comes back as a budget per window: 5k/s over 1 s is 5000 bytes.
    EXPECT_EQ(shows[0]["applied"],
              Json::parse(R"({"window_ms":1000,"budget":5000,"step":5,"sample_ms":0,"max":0,"min":0})"));
    EXPECT_TRUE(shows[0]["interval_us"].is_null());
    // Over the budget: the 64 ms interval grew by a quarter.
    EXPECT_EQ(shows[1]["interval_us"], 80000);
}

// Saves a set of filters, runs the saved text on a fresh load and saves again. Equal texts mean
// that `save` writes rules the tool reads back to the same meaning.
TEST_F(MirltsctlTest, SaveAppliedToAFreshLoadGivesTheSameFilters) {
    Child first = ctl({"-e", "throttle window=500ms budget=250000 step=5", "-e", "rx tcp remote 203.0.113.5:443", "-e",
                       "tx-prio 4 udp remote-port 3478 tag", "-e", "lowq tcp remote 198.51.100.7:22", "-e",
                       "statis pid 1200 tcp nic", "-e", "save"});
    EXPECT_EQ(first.finish(), 0) << first.output;
    // The replies to the earlier commands come first in the output, so the saved text is cut out
    // from its heading onwards. A missing heading makes substr throw, which fails the test.
    std::string saved = first.output.substr(first.output.find("# the filters"));
    // `save` spells out what was left to defaults, such as the interval and the max and min
    // limits, and adds v4 to rules that carry no address to tell the version. The saved text is
    // therefore longer than what was typed.
    EXPECT_EQ(saved,
              "# the filters and settings in force, as mirltsctl save wrote them\n"
              "throttle window=500ms budget=250000 step=5 interval=64ms aux=2ms sample=3s max=522000 min=150000\n"
              "rx tcp remote 203.0.113.5:443\n"
              "tx-prio 4 udp v4 remote-port 3478 tag\n"
              "lowq tcp remote 198.51.100.7:22\n"
              "statis pid 1200 tcp v4 nic\n");
    std::string script = dir.file("saved.conf");
    // The heading starts with `#`, which a script takes as a comment, so the saved text runs as it
    // stands. The added `save` prints the result for the comparison below.
    write_file(script, saved + "save\n");
    Child second = ctl({"--reload", script});
    EXPECT_EQ(second.finish(), 0) << second.output;
    EXPECT_THAT(second.output, ::testing::EndsWith(saved));
}

}  // namespace
}  // namespace e2e
