// The shaping cycle on real sockets, a short run: while the download is over the budget the upload
// slows and the interval lengthens, afterwards both recover, and the download itself keeps the rate
// it was sent at. Then the refusal without root, which must leave the machine as it was.
#include <gmock/gmock.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "demo/linux_demo.h"
#include "demo/netns.h"
#include "e2e_harness.h"

namespace e2e {
namespace {

using mirlts::demo::LinuxDemoOptions;
using mirlts::demo::LinuxDemoResult;
using mirlts::demo::WindowRow;

// The namespaces a demo run by process `pid` made (other tests make theirs at the same time).
std::set<std::string> demo_namespaces(pid_t pid) {
    std::set<std::string> names;
    std::string prefix = "mirlts-demo-" + std::to_string(pid) + "-";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) names.insert(e.path().filename().string());
    return names;
}

std::string why_not_here() {
#ifndef MIRLTS_HAVE_LINUX_BACKEND
    return "this build has no linux backend";
#else
    return mirlts::demo::netns_unavailable_reason();
#endif
}

// One short run for the suite; each test reads what it showed.
class LinuxDemo : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        why = new std::string(why_not_here());
        if (!why->empty()) return;
        dir = new TempDir;
        LinuxDemoOptions opt;
        opt.out_dir = dir->file("out");
        opt.plot = false;
        opt.duration_s = 15;
        opt.host_binary = MIRLTS_HOST_BIN;
        FILE* sink = std::tmpfile();
        result = new LinuxDemoResult(mirlts::demo::run_linux_demo(opt, sink));
        std::rewind(sink);
        char buf[4096];
        while (size_t n = std::fread(buf, 1, sizeof buf, sink)) text.append(buf, n);
        std::fclose(sink);
        left_behind = demo_namespaces(::getpid());
    }
    static void TearDownTestSuite() {
        delete result;
        delete dir;
        delete why;
    }
    void SetUp() override {
        if (!why->empty()) GTEST_SKIP() << *why;
        ASSERT_EQ(result->exit_status, 0) << text;
    }
    static std::string* why;
    static TempDir* dir;
    static LinuxDemoResult* result;
    static std::string text;
    static std::set<std::string> left_behind;
};
std::string* LinuxDemo::why = nullptr;
TempDir* LinuxDemo::dir = nullptr;
LinuxDemoResult* LinuxDemo::result = nullptr;
std::string LinuxDemo::text;
std::set<std::string> LinuxDemo::left_behind;

TEST_F(LinuxDemo, ShortRunShowsTheDirections) {
    const LinuxDemoResult& r = *result;
    EXPECT_TRUE(left_behind.empty()) << "the demo left its namespaces";
    // A window belongs to the phase it lies in wholly; the ones across a change tell nothing.
    std::vector<const WindowRow*> burst, after;
    for (const auto& w : r.windows) {
        double from = w.end_s - double(w.elapsed_ms) / 1000;
        if (from >= r.burst_from_s + 0.2 && w.end_s <= r.burst_to_s)
            burst.push_back(&w);
        else if (from >= r.burst_to_s + 1.0)
            after.push_back(&w);
    }
    ASSERT_GE(burst.size(), 3u) << text;
    ASSERT_GE(after.size(), 4u) << text;
    for (size_t i = 0; i < burst.size(); ++i) {
        SCOPED_TRACE(burst[i]->end_s);
        EXPECT_TRUE(burst[i]->over) << text;
        if (i) {
            EXPECT_GT(burst[i]->interval_us, burst[i - 1]->interval_us) << text;
        }
    }
    for (size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(after[i]->end_s);
        EXPECT_FALSE(after[i]->over) << text;
        if (i) {
            EXPECT_LT(after[i]->interval_us, after[i - 1]->interval_us) << text;
        }
    }
    // The upload follows its interval: slower through the burst, faster again after it.
    EXPECT_LT(burst.back()->background_Bps, burst.front()->background_Bps) << text;
    EXPECT_GT(after.back()->background_Bps, after.front()->background_Bps) << text;
    // The download is not what the driver slows down.
    EXPECT_GT(r.download_burst_Bps, 0.85 * r.download_asked_Bps) << text;
    for (const auto& f : {r.csv_path, r.pcap_path}) EXPECT_GT(std::filesystem::file_size(f), 0u) << f;
}

TEST_F(LinuxDemo, CaptureShowsThePrioritiesThatLeft) {
    const LinuxDemoResult& r = *result;
    auto only = [](int prio) { return ::testing::ElementsAre(::testing::Pair(prio, ::testing::Gt(0u))); };
    EXPECT_THAT(r.captured_priorities.at("backup"), only(0)) << text;
    EXPECT_THAT(r.captured_priorities.at("voice"), only(6)) << text;
    // The download's ACKs carry timestamp options: not bare, so they keep their filter's 4.
    EXPECT_THAT(r.captured_priorities.at("viewer"), only(4)) << text;
    // ... from a rule about the application, not its addresses; the label says what leaves.
    EXPECT_THAT(text, ::testing::HasSubstr("app name=viewer tx-prio 4 tag\n"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("bare ACKs -> priority 6")));
}

TEST_F(LinuxDemo, FlowEventsNameTheRealProcesses) {
    const LinuxDemoResult& r = *result;
    if (r.owned_flows == 0) GTEST_SKIP() << "the linux backend of this build finds no connection's owning process";
    for (const char* p : {"viewer", "backup", "voice"}) EXPECT_GT(r.flow_pids.count(p), 0u) << p << "\n" << text;
    EXPECT_EQ(r.flow_starts, 3u) << text;
    EXPECT_EQ(r.flow_ends, 3u) << text;
}

// Runs `binary` as nobody with `args`, its output and exit status. The child runs a copy in a
// directory anyone may enter, so the answer does not depend on who may enter the checkout.
struct Unprivileged {
    int exit_status = -1;
    pid_t pid = 0;
    std::string output;
};
Unprivileged run_as_nobody(const std::string& binary, const std::vector<std::string>& args) {
    Unprivileged r;
    TempDir place;
    std::string copy = place.file("mirlts-host");
    std::error_code ec;
    std::filesystem::copy_file(binary, copy, ec);
    if (ec) {
        r.output = "cannot copy " + binary + ": " + ec.message();
        return r;
    }
    ::chmod(place.path.c_str(), 0755);
    ::chmod(copy.c_str(), 0755);
    int out[2];
    if (::pipe(out) != 0) return r;
    r.pid = ::fork();
    if (r.pid == 0) {
        ::dup2(out[1], 2);
        ::dup2(out[1], 1);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            std::perror("cannot become nobody");
            ::_exit(99);
        }
        std::vector<char*> argv{copy.data()};
        std::vector<std::string> words = args;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ::execv(copy.c_str(), argv.data());
        std::fprintf(stderr, "cannot run %s as nobody: %s\n", copy.c_str(), std::strerror(errno));
        ::_exit(98);
    }
    ::close(out[1]);
    char buf[1024];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.output.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(r.pid, &status, 0);
    r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Also from a checkout that only its owner may enter, such as one made by mktemp -d.
TEST(LinuxDemoCommand, RefusedWithoutRootAndChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
#ifndef MIRLTS_HAVE_LINUX_BACKEND
    GTEST_SKIP() << "this build has no linux backend";
#endif
    TempDir closed;  // mode 0700, as mkdtemp makes it
    std::string inside = closed.file("mirlts-host");
    std::filesystem::copy_file(MIRLTS_HOST_BIN, inside);
    for (const std::string& binary : {std::string(MIRLTS_HOST_BIN), inside}) {
        SCOPED_TRACE(binary);
        Unprivileged r = run_as_nobody(binary, {"--demo", "--backend", "linux", "--out", "/nonexistent/x"});
        EXPECT_EQ(r.exit_status, 2) << r.output;
        EXPECT_THAT(r.output, ::testing::HasSubstr("needs root"));
        EXPECT_TRUE(demo_namespaces(r.pid).empty());
    }
}

// Ctrl-C in the middle of the cycle, and a backend that never comes up: either way the run ends by
// removing everything it made.
TEST(LinuxDemoCommand, InterruptedOrFailedRunsRemoveWhatTheyMade) {
    std::string why = why_not_here();
    if (!why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    {
        Child demo(MIRLTS_HOST_BIN, {"--demo", "--backend", "linux", "--no-plot", "--out", dir.file("int")});
        ASSERT_TRUE(demo.wait_for("== the cycle", 30000)) << demo.output;
        ASSERT_FALSE(demo_namespaces(demo.pid()).empty());
        ::kill(demo.pid(), SIGINT);
        EXPECT_EQ(demo.finish(30000), 128 + SIGINT) << demo.output;
        EXPECT_THAT(demo.output, ::testing::HasSubstr("interrupted"));
        EXPECT_TRUE(demo_namespaces(demo.pid()).empty()) << demo.output;
    }
    LinuxDemoOptions opt;
    opt.out_dir = dir.file("fail");
    opt.plot = false;
    opt.host_binary = "/bin/false";  // exits at once: the backend never says it is ready
    FILE* sink = std::tmpfile();
    LinuxDemoResult r = mirlts::demo::run_linux_demo(opt, sink);
    std::fclose(sink);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(demo_namespaces(::getpid()).empty());
}

}  // namespace
}  // namespace e2e
