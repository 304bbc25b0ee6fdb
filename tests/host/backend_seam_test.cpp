// The server over a backend that is not the simulated host: what it refuses, what it reports, and
// when the backend's start and stop run.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/server.h"
#include "platform/testing.h"

namespace {

namespace net = mirlts::net;
using mirlts::server::ClockMode;
using mirlts::server::Json;
using mirlts::server::Server;
using mirlts::server::Session;

// A real host's shape: it brings its own traffic and decides verdicts itself.
class RealLikeBackend final : public net::Backend {
public:
    // `events` is kept by reference, so the vector has to outlive the backend. An empty
    // `start_error` means that start() succeeds.
    RealLikeBackend(std::vector<std::string>& events, std::string start_error = {})
        : events_(events), start_error_(std::move(start_error)) {}

    const char* name() const override { return "tarn"; }
    net::Result<net::Ok> start() override {
        events_.push_back("start");
        if (!start_error_.empty()) return net::Result<net::Ok>::failure(start_error_);
        // More than the log keeps, the last two a held packet and the clone that left for it.
        for (size_t i = 0; i < net::kWireLogEntries; ++i) wire_->packet({});
        wire_->packet({999, 1000, net::Direction::Out, 7, 128, 0, false, net::Verdict::Held});
        wire_->packet({999, 2000, net::Direction::Out, 7, 128, 6, true, net::Verdict::Accept});
        return net::Ok{};
    }
    void quiesce() override {
        events_.push_back(std::string("quiesce, ") +
                          (platform::testing::LoadedDriver() ? "driver loaded" : "no driver"));
    }
    void stop() override {
        events_.push_back(platform::testing::LoadedDriver() ? "stop, driver still loaded" : "stop");
    }
    std::optional<net::QueueStats> queue_stats() const override {
        net::QueueStats q;
        q.examined = 12;
        q.held_aside = 3;
        q.overflowed = 5;
        q.socket_full = 2;
        q.undecodable = {{"truncated", 1}};
        return q;
    }
    void report_wire(net::WireSink* sink) override { wire_ = sink; }
    std::vector<net::FlowInfo> flows() const override {
        net::FlowInfo f;
        f.flow = 7;
        f.flow_handle = 0x1234;
        static_cast<net::ConnKey&>(f) = net::ConnKey::of(net::kProtoUdp, *net::Endpoint::parse("[fe80::1]:5353"),
                                                         *net::Endpoint::parse("[fe80::2]:40000"));
        f.direction = net::Direction::In;
        f.pid = 4321;
        return {f};
    }
    std::optional<net::FlowInfo> flow(uint64_t n) const override {
        if (n == 7) return flows()[0];
        return std::nullopt;
    }

private:
    std::vector<std::string>& events_;
    std::string start_error_;
    net::WireSink* wire_ = nullptr;
};

class BackendSeam : public ::testing::Test {
protected:
    // Declared before `server` because members are destroyed in reverse order: the backend writes
    // to this vector, so it must still exist while the server is torn down.
    std::vector<std::string> events;
    Server server{ClockMode::Real, [this] { return std::make_unique<RealLikeBackend>(events); }};
    Session session;

    Json call(Json request) { return server.serve(request, session); }
};

TEST_F(BackendSeam, MadeUpTrafficAndTimeAreRefusedNamingTheBackend) {
    ASSERT_TRUE(server.start());
    const Json requests[] = {
        {{"op", "advance"}, {"us", 10}},
        {{"op", "process_add"}, {"pid", 4}, {"image", nullptr}, {"short", "x"}},
        {{"op", "flow_open"},
         {"proto", "tcp"},
         {"direction", "out"},
         {"local", "10.0.0.1:1"},
         {"remote", "10.0.0.2:2"},
         {"pid", 4}},
        {{"op", "flow_close"}, {"flow", 7}},
        {{"op", "send"}, {"flow", 7}},
        {{"op", "recv"}, {"flow", 99}},
    };
    for (const Json& r : requests) {
        Json reply = call(r);
        SCOPED_TRACE(reply.dump());
        EXPECT_EQ(reply["ok"], false);
        std::string error = reply.value("error", "");
        EXPECT_NE(error.find("tarn backend"), std::string::npos);
        EXPECT_NE(error.find(r["op"].get<std::string>()), std::string::npos);
    }
    // What the backend does offer is served as usual.
    EXPECT_EQ(call({{"op", "time"}})["ok"], true);
    EXPECT_EQ(call({{"op", "engine"}})["ok"], true);
}

TEST_F(BackendSeam, StartsOnceBeforeServingAndStopsOnceAfterTheUnload) {
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.start());
    EXPECT_EQ(call({{"op", "load"}})["status"], 0u);
    call({{"op", "quit"}});
    server.shutdown();
    server.shutdown();
    // Traffic stopped and drained while the driver is still there, the backend stopped after it.
    EXPECT_EQ(events, (std::vector<std::string>{"start", "quiesce, driver loaded", "stop"}));
}

TEST(BackendSeamStart, AFailedStartIsReportedAndNotStopped) {
    std::vector<std::string> events;
    Server server(ClockMode::Real,
                  [&] { return std::make_unique<RealLikeBackend>(events, "binding the queue: busy"); });
    auto started = server.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "binding the queue: busy");
    server.shutdown();
    EXPECT_EQ(events, (std::vector<std::string>{"start"}));
}

TEST_F(BackendSeam, WireAndFlowsShowWhatTheBackendReports) {
    ASSERT_TRUE(server.start());
    constexpr uint64_t kHeld = net::kWireLogEntries;  // numbered by the log, not the backend
    Json old = call({{"op", "wire"}, {"since", 0}, {"limit", 2}});
    EXPECT_EQ(old["dropped"], 2u);
    EXPECT_EQ(old["next"], 4u);
    Json wire = call({{"op", "wire"}, {"since", kHeld}});
    EXPECT_EQ(wire["dropped"], 0u);
    EXPECT_EQ(wire["next"], kHeld + 2);
    ASSERT_EQ(wire["packets"].size(), 2u);
    EXPECT_EQ(wire["packets"][0]["seq"], kHeld);
    EXPECT_EQ(wire["packets"][0]["verdict"], "held");
    EXPECT_EQ(wire["packets"][1]["verdict"], "accept");
    EXPECT_EQ(wire["packets"][1]["injected"], true);
    EXPECT_EQ(wire["packets"][1]["priority"], 6);
    Json limited = call({{"op", "wire"}, {"since", kHeld}, {"limit", 1}});
    EXPECT_EQ(limited["packets"].size(), 1u);
    EXPECT_EQ(limited["next"], kHeld + 1);
    EXPECT_EQ(limited["dropped"], 0u);
    for (Json bad : {Json(-1), Json(65537), Json("all")})
        EXPECT_EQ(call({{"op", "wire"}, {"limit", bad}})["ok"], false) << bad.dump();

    Json flows = call({{"op", "flows"}});
    ASSERT_EQ(flows["flows"].size(), 1u);
    EXPECT_EQ(flows["flows"][0], (Json{{"flow", 7},
                                       {"protocol", "udp"},
                                       {"direction", "in"},
                                       {"local", "[fe80::1]:5353"},
                                       {"remote", "[fe80::2]:40000"},
                                       {"pid", 4321},
                                       {"flow_handle", 0x1234}}));

    Json stats = call({{"op", "queue_stats"}});
    EXPECT_EQ(stats["examined"], 12u);
    EXPECT_EQ(stats["held_aside"], 3u);
    EXPECT_EQ(stats["passed_unexamined"],
              (Json{{"overflowed", 5}, {"socket_full", 2}, {"other_hooks", 0}, {"undecodable", {{"truncated", 1}}}}));
}

TEST(BackendSeamSim, QueueStatsIsRefusedBySimulatedHost) {
    Server server(ClockMode::Virtual, nullptr);
    Session session;
    ASSERT_TRUE(server.start());
    Json reply = server.serve({{"op", "queue_stats"}}, session);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply.value("error", "").find("sim backend"), std::string::npos) << reply.dump();
}

}  // namespace
