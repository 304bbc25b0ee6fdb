// `mirlts-host --listen PATH --traffic demo`: the demo's programs run on the real clock, so a
// controller that connects finds flows to watch, counters that grow and a download to shape.
#include <gmock/gmock.h>

#include <chrono>
#include <regex>
#include <thread>

#include "e2e_harness.h"

namespace e2e {
namespace {

uint64_t number_after(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return 0;
    return std::stoull(m[1].str());
}

TEST(TrafficDemo, AControllerSeesTheProgramsFlowsAndCounters) {
    TempDir dir;
    std::string sock = dir.file("run/host.sock");
    Child host(MIRLTS_HOST_BIN, {"--listen", sock, "--traffic", "demo"});
    ASSERT_TRUE(host.wait_for("listening on")) << host.output;
    // The watch waits a second for a fourth event that does not come: traffic meanwhile.
    Child ctl(MIRLTSCTL_BIN, {"--socket", sock, "--load", "-e", "rx tcp remote 203.0.113.5:443", "-e",
                              "statis pid 1200 tcp remote 203.0.113.5:443 nic", "-e", "flows watch 4 timeout 1", "-e",
                              "frames", "-e", "counters 1200"});
    ASSERT_EQ(ctl.finish(), 0) << ctl.output;
    const std::string& out = ctl.output;
    EXPECT_THAT(out, ::testing::HasSubstr("start tcp 192.168.1.10:50100 -> 203.0.113.5:443 pid 1200"));
    EXPECT_THAT(out, ::testing::HasSubstr("start tcp 192.168.1.10:50200 -> 198.51.100.7:22 pid 1300"));
    EXPECT_THAT(out, ::testing::HasSubstr("start udp 192.168.1.10:50300 pid 1400"));
    // 150 kB/s for about a second, in 1468-byte segments, each pair acknowledged with 20 bytes.
    uint64_t high = number_after(out, "high queue: \\d+ frames, (\\d+) bytes");
    EXPECT_GT(high, 50000u) << out;
    EXPECT_LT(high, 600000u) << out;
    EXPECT_GT(number_after(out, "low queue: +\\d+ frames, (\\d+) bytes"), 0u) << out;  // the call's frames
    uint64_t rx = number_after(out, "pid 1200: rx (\\d+) bytes"),
             tx = number_after(out, "pid 1200: rx \\d+ bytes, tx (\\d+)");
    // The statistics filter came a request after the rx filter: a few segments later.
    EXPECT_NEAR(double(rx), double(high), 8 * 1468) << out;
    EXPECT_NEAR(double(tx), double(rx) / 1468 / 2 * 20, 200) << out;
    EXPECT_EQ(host.output.find("demo traffic:"), std::string::npos) << host.output;
}

// A reload lets go of the packets the old load's low queue held: the upload's program must not wait
// for them for ever, as a sender whose packets were lost does not.
TEST(TrafficDemo, AReloadLeavesTheUploadRunning) {
    TempDir dir;
    std::string sock = dir.file("run/host.sock");
    Child host(MIRLTS_HOST_BIN, {"--listen", sock, "--traffic", "demo"});
    ASSERT_TRUE(host.wait_for("listening on")) << host.output;
    // Paced and over its budget at once: the low queue keeps the upload's packets.
    Child first(MIRLTSCTL_BIN, {"--socket", sock, "--load", "-e", "rx tcp remote 203.0.113.5:443", "-e",
                                "lowq tcp remote 198.51.100.7:22", "-e", "throttle window=100ms budget=1000 step=2",
                                "-e", "flows watch 100 timeout 20"});
    ASSERT_TRUE(first.wait_for("start tcp 192.168.1.10:50200")) << first.output;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Child second(MIRLTSCTL_BIN,
                 {"--socket", sock, "--reload", "--force", "-e", "statis pid 1300 tcp remote 198.51.100.7:22", "-e",
                  "flows watch 100 timeout 5", "-e", "counters 1300"});
    ASSERT_EQ(second.finish(), 0) << second.output;
    EXPECT_GT(number_after(second.output, "pid 1300: rx \\d+ bytes, tx (\\d+)"), 100000u) << second.output;
    EXPECT_EQ(host.output.find("demo traffic:"), std::string::npos) << host.output;
}

// The debugger log outlives a load; `top` after a reload shows none of the old load's windows.
TEST(TrafficDemo, TopAfterAReloadShowsNoJudgementOfTheOldLoad) {
    TempDir dir;
    std::string sock = dir.file("run/host.sock");
    Child host(MIRLTS_HOST_BIN, {"--listen", sock, "--traffic", "demo"});
    ASSERT_TRUE(host.wait_for("listening on")) << host.output;
    Child first(MIRLTSCTL_BIN, {"--socket", sock, "--load", "-e", "rx tcp remote 203.0.113.5:443", "-e",
                                "throttle window=100ms budget=1000 step=2", "-j", "-e", "top 3 every 200ms"});
    ASSERT_EQ(first.finish(), 0) << first.output;
    EXPECT_THAT(first.output, ::testing::HasSubstr("\"judgement\":{\"over\":true"));
    Child second(MIRLTSCTL_BIN, {"--socket", sock, "--reload", "--force", "-j", "-e", "top 1 every 100ms"});
    ASSERT_EQ(second.finish(), 0) << second.output;
    EXPECT_THAT(second.output, ::testing::HasSubstr("\"judgement\":null"));
}

TEST(TrafficDemo, GoesOnlyWithListeningOnTheSimulatedHost) {
    TempDir dir;
    const std::vector<std::vector<std::string>> refused = {
        {"--stdio", "--traffic", "demo"},
        {"--listen", dir.file("s"), "--traffic", "nosuch"},
        {"--listen", dir.file("s"), "--traffic", "demo", "--backend", "linux"},
        {"--listen", dir.file("s"), "--traffic", "demo", "--clock", "virtual"},
        {"--listen", dir.file("s"), "--duration", "10"},
        {"--demo", "--duration", "10"},
        {"--demo", "--backend", "linux", "--duration", "2"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Child c(MIRLTS_HOST_BIN, args);
        EXPECT_EQ(c.finish(), 2) << c.output;
        EXPECT_THAT(c.output, ::testing::HasSubstr("mirlts-host: "));
    }
}

}  // namespace
}  // namespace e2e
