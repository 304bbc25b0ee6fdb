// The real-socket demo's network: namespaces that go away with their children, the tc program that
// writes priorities into 802.1Q tags, the far end's capture, and the programs that make the traffic.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "demo/capture.h"
#include "demo/netns.h"
#include "demo/traffic.h"
#include "demo/vlan_tagger.h"
#include "e2e_harness.h"

namespace e2e {
namespace {

using namespace mirlts::demo;
using namespace std::chrono_literals;

// Tries the parts of the socket demo one by one in real network namespaces, and skips where
// netns_unavailable_reason() gives a reason. A Topology holds a host side and a far side; tests
// spawn programs into either and judge them by exit status, by a capture file or by the counters
// in a shared TrafficState. Because spawned programs start in no fixed order, the traffic tests
// wait on the shared flags with eventually() before they send or measure.
bool ns_exists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

// Tries pred every 10 ms. It runs before the clock is looked at, so it is tried at least once even
// with a zero timeout.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

uint32_t v4(const char* a) {
    in_addr x{};
    ::inet_pton(AF_INET, a, &x);
    return ntohl(x.s_addr);
}

class LinuxDemoNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = netns_unavailable_reason();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

TEST_F(LinuxDemoNetwork, NamespacesGoAwayWithTheirChildren) {
    // Names and pid live outside the block because they are checked after the Topology is
    // destroyed.
    std::string host, far;
    pid_t child = -1;
    {
        Topology t("gone");
        host = t.host_ns();
        far = t.far_ns();
        EXPECT_TRUE(ns_exists(host));
        EXPECT_TRUE(ns_exists(far));
        // pause() returns only after a signal handler, so the sleeper does not end by itself and
        // its end must come from the teardown.
        child = t.spawn(t.far_ns(), "sleeper", [] {
            ::pause();
            return 0;
        });
    }
    EXPECT_FALSE(ns_exists(host));
    EXPECT_FALSE(ns_exists(far));
    // Signal 0 only asks whether the pid exists. A zombie still answers, so the child must have
    // been reaped as well as killed.
    EXPECT_NE(::kill(child, 0), 0) << "the child outlived its topology";
}

TEST_F(LinuxDemoNetwork, AKilledRunsNamespacesAreRemovedByTheNext) {
    // The pipe brings the names out of the forked process, which dies before it could report them
    // otherwise.
    int names[2];
    ASSERT_EQ(::pipe(names), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        Topology t("killed");
        std::string both = t.host_ns() + "\n" + t.far_ns() + "\n";
        (void)!::write(names[1], both.data(), both.size());
        ::raise(SIGKILL);  // no destructor runs
    }
    ::close(names[1]);
    std::string text;
    char buf[256];
    // The loop ends at end of file, which needs both write ends closed: the parent's above, the
    // child's by its death.
    for (ssize_t n; (n = ::read(names[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(names[0]);
    ::waitpid(pid, nullptr, 0);
    std::string host = text.substr(0, text.find('\n'));
    // The text is host, newline, far, newline. With a host name of 5 characters and 11 in all, far
    // starts at 6 and has 11 - 5 - 2 = 4.
    std::string far = text.substr(host.size() + 1, text.size() - host.size() - 2);
    // If the namespaces were not there now, their absence after remove_stale() would prove
    // nothing.
    ASSERT_TRUE(ns_exists(host)) << text;
    ASSERT_TRUE(ns_exists(far)) << text;
    Topology::remove_stale();
    EXPECT_FALSE(ns_exists(host));
    EXPECT_FALSE(ns_exists(far));
}

// Datagrams sent with a socket priority leave the shaped host with that priority in a tag, the far
// end's capture shows it, and the far end's stack still takes the tagged frames (the echoes return).
TEST_F(LinuxDemoNetwork, CaptureShowsThePriorityEachPacketLeftWith) {
    TempDir dir;
    std::string pcap = dir.file("tags.pcap");
    // Declared after dir, so it is torn down first, while the capture's folder still exists.
    Topology t("tags");
    SharedTraffic st;
    TrafficState& s = *st;
    pid_t cap = t.spawn(t.far_ns(), "capture", [&] { return capture_to_file(Topology::kFarIf, pcap, s); });
    t.spawn(t.far_ns(), "peer", [&] { return call_peer(s); });
    // A datagram sent before the capture is ready would be missing from the counts of three below.
    ASSERT_TRUE(eventually([&] { return s.capture_ready.load() && s.listening.load(); }));
    const int priorities[] = {0, 2, 4, 6, 7};
    pid_t sender = t.spawn(t.host_ns(), "tagged", [&] {
        std::string err = attach_priority_tagger(Topology::kHostIf);
        if (!err.empty()) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 2;
        }
        for (int prio : priorities) {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            ::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio);
            // The receive timeout turns a lost echo into exit status 1 instead of a hang.
            timeval tv = {2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            sockaddr_in local = {}, peer = {};
            local.sin_family = peer.sin_family = AF_INET;
            // One source port per priority lets the capture be sorted later: priority 6 sends from
            // 40006.
            local.sin_port = htons(static_cast<uint16_t>(40000 + prio));
            peer.sin_port = htons(DemoPorts::kCallPeer);
            ::inet_pton(AF_INET, DemoAddresses::kCallPeer, &peer.sin_addr);
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
            for (int i = 0; i < 3; ++i) {
                char b[64] = "x";
                ::sendto(fd, b, 32, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
                // The buffer is larger than the 32 bytes sent, so a longer echo shows up instead
                // of being cut to fit.
                if (::recv(fd, b, sizeof b, 0) != 32) return 1;  // the tagged frame did not get through
            }
            ::close(fd);
        }
        return 0;
    });
    EXPECT_EQ(t.wait(sender, 20000), 0);
    std::this_thread::sleep_for(200ms);  // the last frames reach the capture
    // The capture is stopped before its file is read.
    EXPECT_EQ(t.stop(cap), 0);
    std::map<int, std::map<int, int>> seen;  // source port -> priority -> frames
    int from_far_tagged = 0;
    for (const auto& f : read_capture(pcap)) {
        if (f.src == v4(DemoAddresses::kHost) && f.protocol == IPPROTO_UDP) seen[f.sport][f.priority] += 1;
        if (f.src == v4(DemoAddresses::kCallPeer) && f.priority >= 0) ++from_far_tagged;
    }
    for (int prio : priorities) {
        SCOPED_TRACE(prio);
        // The whole map is compared: port 40006 must give {6: 3}, so a single frame under another
        // priority fails.
        EXPECT_EQ(seen[40000 + prio], (std::map<int, int>{{prio, 3}}));
    }
    EXPECT_EQ(from_far_tagged, 0) << "the capture sees the far end's own frames untagged";
}

TEST_F(LinuxDemoNetwork, ProgramsMakeTheDemosTraffic) {
    Topology t("traffic");
    SharedTraffic st;
    TrafficState& s = *st;
    s.download_rate = 400000;
    t.spawn(t.far_ns(), "server", [&] { return download_server(s); });
    t.spawn(t.far_ns(), "sink", [&] { return upload_sink(s); });
    t.spawn(t.far_ns(), "peer", [&] { return call_peer(s); });
    ASSERT_TRUE(eventually([&] { return s.listening.load() == 3; }));
    pid_t view = t.spawn(t.host_ns(), "viewer", [&] { return viewer(s); });
    t.spawn(t.host_ns(), "backup", [&] { return backup(s); });
    t.spawn(t.host_ns(), "voice", [&] { return voice(s); });
    ASSERT_TRUE(eventually([&] { return s.connected.load() == 3; }));
    // The programs are already running, so the rates come from differences over the second, not
    // from totals.
    uint64_t down0 = s.download_received, up0 = s.upload_received, calls0 = s.call_received;
    std::this_thread::sleep_for(1000ms);
    double down = double(s.download_received - down0), up = double(s.upload_received - up0);
    // The server paces in 10 ms steps; over a second it lands near its rate.
    EXPECT_GT(down, 400000 * 0.8);
    // Together with the line above this allows 320000 to 480000 bytes.
    EXPECT_LT(down, 400000 * 1.2);
    EXPECT_GT(up, 10e6) << "nothing shapes the upload here: it runs at the link's speed";
    EXPECT_GE(s.call_received - calls0, 40u);  // 50 a second, echoed
    EXPECT_LE(s.call_received.load(), s.call_sent.load());
    s.download_finish = 1;
    EXPECT_EQ(t.wait(view, 5000), 0) << "the viewer ends when the server closes the download";
    // Compared only after the viewer has ended, when nothing is left in transit.
    EXPECT_EQ(s.download_received.load(), s.download_sent.load());
}

}  // namespace
}  // namespace e2e
