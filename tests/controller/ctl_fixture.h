// A fresh stand-in with the simulated host and the driver loaded, and the controller connected
// in-process. The teardown closes the controller, unloads and checks that nothing was left behind.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "controller/controller.h"
#include "sim/net_host.h"
#include "platform/testing.h"

// DRIVER_INITIALIZE is a function type, so this declares the driver's entry point, with C linkage,
// for SetUp to load.
extern "C" DRIVER_INITIALIZE DriverEntry;

namespace ctl_test {

namespace pt = platform::testing;
using namespace mirlts::ctl;

class ControllerFixture : public ::testing::Test {
protected:
    // The order matters: the state is reset first, the host exists before the driver loads, and
    // the controller connects last, once there is a driver to open.
    void SetUp() override {
        pt::Reset();
        pt::UseVirtualClock();
        net.emplace();
        ASSERT_EQ(pt::LoadDriver(DriverEntry), 0);
        ctl.emplace(make_local_transport());
    }

    // Undoes SetUp in reverse. The controller's handle must be gone before the unload, and
    // violations are read last so that those raised by the teardown itself count too.
    void TearDown() override {
        ctl.reset();
        pt::UnloadReport report = pt::UnloadDriver();
        EXPECT_TRUE(report.clean()) << ::testing::PrintToString(report.problems);
        net.reset();
        EXPECT_THAT(pt::Violations(), ::testing::IsEmpty());
        EXPECT_THAT(pt::UnexpectedAssertions(), ::testing::IsEmpty());
    }

    // The addresses must be valid literals, since the parse results are dereferenced unchecked. A
    // refused open fails the test and returns 0.
    uint64_t open_flow(mirlts::net::Direction dir, uint8_t proto, const char* local, const char* remote, uint64_t pid) {
        mirlts::net::FlowOpenRequest r;
        r.protocol = proto;
        r.direction = dir;
        r.local = *mirlts::net::Endpoint::parse(local);
        r.remote = *mirlts::net::Endpoint::parse(remote);
        r.pid = pid;
        auto opened = net->flow_open(r);
        EXPECT_TRUE(opened) << opened.error();
        return opened ? opened->flow : 0;
    }

    static Rule rule(const char* text) {
        std::string error;
        std::vector<std::string> words;
        std::string w;
        // The terminator is handled like a space, so the last word is stored before the loop ends,
        // and empty words from repeated spaces are skipped.
        for (const char* p = text;; ++p) {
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

    // Optionals let SetUp and TearDown choose when each object is built and destroyed.
    std::optional<mirlts::net::NetHost> net;
    std::optional<Controller> ctl;
};

}  // namespace ctl_test
