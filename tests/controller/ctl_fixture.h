// A fresh stand-in with the simulated host and the driver loaded, and the controller connected
// in-process. The teardown closes the controller, unloads and checks that nothing was left behind.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controller/controller.h"
#include "platform/testing.h"
#include "sim/net_host.h"

// Sets up and takes down the whole stack for each test, using the driver entry point declared
// here. SetUp builds from the bottom: platform, simulated host, driver, then the controller that
// talks to the driver; TearDown goes the other way. Tests send commands through ctl and make
// traffic through net, both of which exist only between those two calls.
extern "C" DRIVER_INITIALIZE DriverEntry;

namespace ctl_test {

namespace pt = platform::testing;
using namespace mirlts::ctl;

// Every filter kind with each of its options, and every setting, as mirltsctl commands.
inline const std::vector<std::string>& every_filter_kind_and_setting() {
    // The save test runs these in order and expects no error from any of them, so a line added
    // here must be a complete, valid command.
    static const std::vector<std::string> lines = {
        "rx-cfg set slot_code=3 span_units=255 rate_select=1",
        "tx-cfg set 0x10",
        "throttle window=500ms rate=500k/s step=5 interval=32ms aux=1ms sample=2s max=9000 min=100",
        "rx tcp remote 203.0.113.5:443",
        "rx udp v6 local [2001:db8::10]:5353 remote-port 53",
        "rx tcp local 192.168.1.10 remote-port 8443 local-port 50100",
        "tx-prio 2 tcp remote 10.0.0.1",
        "tx-prio 4 udp remote-port 3478",
        "tx-prio 6 v6 remote [2001:db8::2]:80 tag",
        "tx-prio 6 udp local-port 5060 tag",
        "lowq tcp remote 198.51.100.7:22",
        "lowq v6",
        "statis pid 1200 tcp remote 203.0.113.5:443",
        "statis pid 1300 udp v6 local-port 5060 nic",
    };
    return lines;
}

class ControllerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        pt::Reset();
        pt::UseVirtualClock();
        net.emplace();
        // A failed load ends SetUp and GoogleTest skips the test body, but TearDown still runs,
        // with ctl empty.
        ASSERT_EQ(pt::LoadDriver(DriverEntry), 0);
        ctl.emplace(make_local_transport());
    }

    void TearDown() override {
        ctl.reset();
        pt::UnloadReport report = pt::UnloadDriver();
        EXPECT_TRUE(report.clean()) << ::testing::PrintToString(report.problems);
        net.reset();
        EXPECT_THAT(pt::Violations(), ::testing::IsEmpty());
        EXPECT_THAT(pt::UnexpectedAssertions(), ::testing::IsEmpty());
    }

    uint64_t open_flow(mirlts::net::Direction dir, uint8_t proto, const char* local, const char* remote, uint64_t pid) {
        mirlts::net::FlowOpenRequest r;
        r.protocol = proto;
        r.direction = dir;
        // The parsed endpoints are dereferenced unchecked, so callers must pass well-formed
        // "address:port" text, with brackets around IPv6.
        r.local = *mirlts::net::Endpoint::parse(local);
        r.remote = *mirlts::net::Endpoint::parse(remote);
        r.pid = pid;
        auto opened = net->flow_open(r);
        EXPECT_TRUE(opened) << opened.error();
        // A refused flow marks the test as failed and gives 0, as the test itself goes on.
        return opened ? opened->flow : 0;
    }

    static Rule rule(const char* text) {
        std::string error;
        std::vector<std::string> words;
        std::string w;
        for (const char* p = text;; ++p) {
            // The terminating zero counts as a separator too; otherwise the last word would be
            // lost. Runs of spaces give no empty words.
            if (*p == ' ' || *p == 0) {
                if (!w.empty()) words.push_back(w);
                w.clear();
                if (!*p) break;
            } else {
                w += *p;
            }
        }
        auto r = parse_rule(words, &error);
        EXPECT_TRUE(r.has_value()) << error;
        return r.value_or(Rule{});
    }

    std::optional<mirlts::net::NetHost> net;
    std::optional<Controller> ctl;
};

}  // namespace ctl_test
