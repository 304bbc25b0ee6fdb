// The host as its service runs it: with only the capabilities the unit's CapabilityBoundingSet
// leaves (read from the unit itself) and no new privileges, it still starts, names the owner of
// another user's connection, stops with its rules gone, and cleans up after a kill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "tests/host/protocol_harness.h"
#include "tests/linux/netns_harness.h"

namespace linux_test {
namespace {

using protocol_test::HostProcess;
using protocol_test::Json;
using namespace std::chrono_literals;

// setpriv's --bounding-set argument for the unit's CapabilityBoundingSet ("" when it has none).
std::string unit_bounding_set() {
    std::ifstream in(MIRLTS_SERVICE_UNIT);
    std::string line, caps;
    while (std::getline(in, line)) {
        if (line.rfind("CapabilityBoundingSet=", 0) != 0) continue;
        std::istringstream words(line.substr(line.find('=') + 1));
        for (std::string w; words >> w;) {
            std::string name = w.rfind("CAP_", 0) == 0 ? w.substr(4) : w;
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            caps += ",+" + name;
        }
    }
    return caps.empty() ? "" : "-all" + caps;
}

class LinuxServiceCapabilities : public ::testing::Test {
protected:
    void SetUp() override {
        LINUX_TEST_PREREQUISITES();
        if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "setpriv (util-linux) is not installed";
        caps = unit_bounding_set();
        ASSERT_NE(caps, "") << "no CapabilityBoundingSet in " << MIRLTS_SERVICE_UNIT;
        pair.emplace();
    }

    std::vector<std::string> wrapper() const {
        return {"setpriv", "--bounding-set=" + caps, "--inh-caps=-all", "--ambient-caps=-all", "--no-new-privs", "--"};
    }
    std::unique_ptr<HostProcess> start() {
        std::unique_ptr<HostProcess> h;
        {
            InNetns in(pair->a());
            h = std::make_unique<HostProcess>(std::vector<std::string>{"--backend", "linux", "--stdio"}, 0, wrapper());
        }
        bool eof = false;
        EXPECT_EQ(h->err.read_line(&eof, 20000), "mirlts-host: linux backend ready on queue 0");
        return h;
    }

    std::string caps;
    std::optional<NetnsPair> pair;
};

TEST_F(LinuxServiceCapabilities, ServesStopsAndCleansUpWithTheUnitsCapabilities) {
    auto h = start();
    EXPECT_EQ(h->call({{"op", "load"}})["status"], 0);
    // A socket of another user, in a process of its own: its owner is found through /proc.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t owner = ::fork();
    if (owner == 0) {
        InNetns in(pair->a());
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        Fd s = udp_socket(pair->a_v4, 5300);
        (void)!::write(ready[1], "x", 1);
        udp_receive(s, 3, 5000ms);
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    Fd b = [&] {
        InNetns in(pair->b());
        return udp_socket(pair->b_v4, 0);
    }();
    char msg[16] = {};
    for (int i = 0; i < 3; ++i) udp_send(b, pair->a_v4, 5300, msg, sizeof msg);
    int status = 0;
    ::waitpid(owner, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    Json flows = h->call({{"op", "flows"}})["flows"];
    ASSERT_EQ(flows.size(), 1u) << flows.dump();
    EXPECT_EQ(flows[0]["pid"], owner);
    EXPECT_EQ(h->call({{"op", "quit"}})["ok"], true);
    EXPECT_EQ(h->wait_exit(), 0);
    EXPECT_EQ(queue_rules(pair->a()), "");

    auto killed = start();
    killed->signal(SIGKILL);
    EXPECT_EQ(killed->wait_exit(false), 128 + SIGKILL);
    ASSERT_NE(queue_rules(pair->a()), "");
    std::vector<std::string> argv = wrapper();
    argv.insert(argv.end(), {MIRLTS_HOST_BIN, "--backend", "linux", "--cleanup"});
    ToolResult r = NetnsPair::exec(pair->a(), argv);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(queue_rules(pair->a()), "");
}

}  // namespace
}  // namespace linux_test
