// The demo plays the shaping cycle: the interval lengthens while the foreground exceeds the
// budget and shortens after, the background's send rate follows, and its files say so.
#include <gmock/gmock.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "demo/demo_shaping.h"
#include "e2e_harness.h"

namespace e2e {
namespace {

using mirlts::demo::DemoOptions;
using mirlts::demo::DemoResult;
using mirlts::demo::WindowRow;

// The middle of a window in seconds: elapsed_ms / 2000 is half its length converted from
// milliseconds. A window of 1000 ms ending at 6 s gives 5.5.
double middle(const WindowRow& w) { return w.end_s - double(w.elapsed_ms) / 2000; }

// The demo runs once for the whole suite and the tests read its result, so none of them may change
// it. The temporary directory has to live as long, because later tests open the CSV and the
// capture inside it.
class DemoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        DemoOptions opt;
        opt.out_dir = dir->file("out");
        opt.plot = false;
        FILE* sink = std::tmpfile();
        result = new DemoResult(mirlts::demo::run_shaping_demo(opt, sink));
        // The same stream was just written to, and C requires a reposition before reading from it.
        // Without it there would be no output to check.
        std::rewind(sink);
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, sink)) text.append(buf, n);
        std::fclose(sink);
    }
    static void TearDownTestSuite() {
        // Pointers are used so that setup and teardown decide the lifetimes, not static
        // initialization, which would run the demo even when its tests are filtered out.
        delete result;
        delete dir;
    }
    static TempDir* dir;
    static DemoResult* result;
    static std::string text;
};
TempDir* DemoTest::dir = nullptr;
DemoResult* DemoTest::result = nullptr;
std::string DemoTest::text;

TEST_F(DemoTest, IntervalAndBackgroundRateFollowTheBudget) {
    ASSERT_EQ(result->exit_status, 0) << text;
    std::vector<const WindowRow*> before, burst, after;
    for (const auto& w : result->windows) (middle(w) < 5 ? before : middle(w) < 15 ? burst : after).push_back(&w);
    ASSERT_GE(before.size(), 3u);
    ASSERT_GE(burst.size(), 8u);
    ASSERT_GE(after.size(), 8u);
    for (size_t i = 0; i < burst.size(); ++i) {
        SCOPED_TRACE(burst[i]->end_s);
        EXPECT_TRUE(burst[i]->over);
        EXPECT_GT(burst[i]->highq_bytes + burst[i]->lowq_bytes, burst[i]->budget_bytes);
        if (i) {
            EXPECT_GT(burst[i]->interval_us, burst[i - 1]->interval_us);
        }
    }
    for (auto* group : {&before, &after}) {
        for (size_t i = 0; i < group->size(); ++i) {
            SCOPED_TRACE((*group)[i]->end_s);
            EXPECT_FALSE((*group)[i]->over);
            if (i) {
                EXPECT_LT((*group)[i]->interval_us, (*group)[i - 1]->interval_us);
            }
        }
    }
    // The background's rate trails its interval by a window; across each phase it moves the other way.
    EXPECT_LT(burst.back()->background_Bps, burst.front()->background_Bps / 3);
    EXPECT_GT(after.back()->background_Bps, after.front()->background_Bps * 3);
    EXPECT_EQ(result->flow_starts, 3u);
    EXPECT_EQ(result->flow_ends, 3u);
    EXPECT_THAT(text, ::testing::HasSubstr("unload: clean"));
}

TEST_F(DemoTest, TimelineCsvHasOneRowPerWindow) {
    std::ifstream f(result->csv_path);
    ASSERT_TRUE(f) << result->csv_path;
    std::string header, line;
    std::getline(f, header);
    EXPECT_EQ(header,
              "window,end_s,elapsed_ms,inbound_bytes,highq_bytes,lowq_bytes,budget_bytes,judgement,interval_us,"
              "background_Bps,foreground_Bps");
    size_t rows = 0;
    while (std::getline(f, line)) {
        ++rows;
        const WindowRow& w = result->windows.at(rows - 1);
        std::string expect_start = std::to_string(w.index) + ",";
        EXPECT_EQ(line.rfind(expect_start, 0), 0u) << line;
        EXPECT_THAT(line, ::testing::HasSubstr(std::string(",") + (w.over ? "over" : "under") + "," +
                                               std::to_string(w.interval_us) + ","));
    }
    EXPECT_EQ(rows, result->windows.size());
}

TEST_F(DemoTest, CaptureCarriesThePrioritiesOfTheWireLog) {
    // These two checks need no external tool, so they stand before the skip.
    EXPECT_GT(result->wire_priorities[7], 0u);  // the foreground's inbound traffic
    EXPECT_GT(result->wire_priorities[6], 0u);  // the tagged call
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    std::string cmd = "tshark -r '" + result->pcap_path + "' -T fields -e vlan.priority 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // Each output line is one packet. A packet without a VLAN tag gives an empty line, which atoi
    // turns into 0, so untagged packets are counted under priority 0.
    std::map<int, uint64_t> seen;
    char buf[64];
    while (std::fgets(buf, sizeof buf, p)) seen[std::atoi(buf)] += 1;
    // pclose returns the exit status of tshark, so a capture it cannot read shows up here.
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(seen, result->wire_priorities);
}

// Read back with tshark's own TCP analysis: each flow numbers its bytes and acknowledges the other
// side's, so nothing looks lost, duplicated or out of order, and the download's bare ACKs leave
// with priority 6 through the foreground's priority-4 tagging filter.
TEST_F(DemoTest, CaptureReadsAsTheFlowsOwnTcp) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    auto run = [](const std::string& cmd) {
        std::string out;
        FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
        if (!p) return out;
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        EXPECT_EQ(::pclose(p), 0) << cmd;
        return out;
    };
    std::string pcap = "'" + result->pcap_path + "'";
    std::string expert = run("tshark -r " + pcap + " -q -z expert");
    EXPECT_THAT(expert, ::testing::Not(::testing::HasSubstr("not captured"))) << expert;
    EXPECT_EQ(run("tshark -r " + pcap + " -Y tcp.analysis.flags -T fields -e frame.number"), "");
    std::istringstream acks(
        run("tshark -r " + pcap +
            " -Y 'ip.src==192.168.1.10 && tcp.srcport==50100 && tcp.len==0' -T fields -e vlan.priority"));
    std::map<std::string, int> priorities;
    for (std::string line; std::getline(acks, line);) priorities[line] += 1;
    ASSERT_EQ(priorities.size(), 1u);
    EXPECT_EQ(priorities.begin()->first, "6");
    EXPECT_GT(priorities.begin()->second, 1000);
}

TEST(DemoCommand, WritesThePlotWhenGnuplotIsThere) {
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) GTEST_SKIP() << "gnuplot is not installed";
    TempDir dir;
    Child demo(MIRLTS_HOST_BIN, {"--demo", "--out", dir.file("o")});
    EXPECT_EQ(demo.finish(60000), 0) << demo.output;
    EXPECT_THAT(demo.output, ::testing::HasSubstr("== the cycle"));
    // file_size throws for a missing file, so this loop covers both absent and empty output.
    for (const char* f : {"timeline.csv", "wire.pcap", "shaping.png"})
        EXPECT_GT(std::filesystem::file_size(dir.file(std::string("o/") + f)), 0u) << f;
    // The --out option does not go with --stdio: the program has to refuse the combination with
    // exit status 2.
    Child bad(MIRLTS_HOST_BIN, {"--stdio", "--out", dir.file("x")});
    EXPECT_EQ(bad.finish(), 2);
}

}  // namespace
}  // namespace e2e
