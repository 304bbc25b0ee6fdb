// The real host's packet path in a namespace of its own: a LinuxHost started inside ns a of a
// fresh NetnsPair, the driver loaded on the real clock and the controller connected in-process.
// Traffic runs between sockets the test makes in ns a and ns b.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "backend/wire_ring.h"
#include "controller/controller.h"
#include "linux/linux_host.h"
#include "platform/testing.h"
#include "tests/linux/netns_harness.h"
#include "testsupport/steady_pace.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

namespace linux_test {

namespace pt = platform::testing;
using namespace mirlts::linuxhost;
using namespace std::chrono_literals;

class LinuxHostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        LINUX_TEST_PREREQUISITES();
        pt::Reset();
        pt::UseRealClock();
        pair.emplace();
        start_host();
    }

    void TearDown() override {
        ctl.reset();
        if (driver_loaded) unload();
        if (host) {
            EXPECT_EQ(host->stop(), "");
            host.reset();
        }
        EXPECT_THAT(pt::Violations(), ::testing::IsEmpty());
        pair.reset();
    }

    // Every packet through the queue, which is what these tests look at; the fast path's own
    // tests turn it on.
    static LinuxHostOptions queued() {
        LinuxHostOptions o;
        o.fast_path = false;
        return o;
    }

    void start_host(LinuxHostOptions options = queued()) {
        options.log = [this](const std::string& line) {
            std::lock_guard lk(log_mu);
            log.push_back(line);
        };
        wire_log = std::make_unique<net::WireRing>();
        options.wire = wire_log.get();
        InNetns in(pair->a());
        std::string error;
        host = LinuxHost::start(options, make_connections(), error);
        ASSERT_TRUE(host) << error;
    }

    // The connection table the host starts with; null: the plain tuple table.
    virtual std::unique_ptr<Connections> make_connections() { return nullptr; }

    void load() {
        ASSERT_EQ(pt::LoadDriver(DriverEntry), 0);
        driver_loaded = true;
        ctl.emplace(mirlts::ctl::make_local_transport());
    }

    void unload() {
        ctl.reset();
        pt::UnloadReport report = pt::UnloadDriver();
        driver_loaded = false;
        EXPECT_TRUE(report.clean()) << ::testing::PrintToString(report.problems);
    }

    // A rule from the controller's words, with the priority tx filters need.
    static TRAFFIC_RULE rule(std::vector<std::string> words, uint32_t priority = 0) {
        std::string error;
        auto r = mirlts::ctl::parse_rule(words, &error);
        EXPECT_TRUE(r.has_value()) << error;
        mirlts::ctl::Rule rr = r.value_or(mirlts::ctl::Rule{});
        rr.priority = priority;
        return mirlts::ctl::encode_rule(rr);
    }

    void set_interval(std::chrono::microseconds interval) { ctl->set_throttle(steady_pace(interval)); }

    Fd socket_in(const std::string& ns, const char* addr, uint16_t port) {
        InNetns in(ns);
        return udp_socket(addr, port);
    }

    // Wire entries with the given verdict.
    std::vector<net::WirePacket> wire_entries(std::optional<net::Verdict> v = std::nullopt) {
        std::vector<net::WirePacket> out;
        for (const auto& e : wire_log->slice(0, 1u << 20).packets)
            if (!v || e.verdict == *v) out.push_back(e);
        return out;
    }

    // Waits up to `limit` until `done` holds.
    template <class F>
    static bool eventually(F done, std::chrono::milliseconds limit = 3000ms) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::optional<NetnsPair> pair;
    std::unique_ptr<net::WireRing> wire_log;  // the host's, numbered from 0 for each host started
    std::unique_ptr<LinuxHost> host;
    std::optional<mirlts::ctl::Controller> ctl;
    bool driver_loaded = false;
    std::mutex log_mu;
    std::vector<std::string> log;
};

}  // namespace linux_test
