// The wire log around a host: it numbers what the host reports, answers `wire` from it, passes
// every other request through, and lets go of the host's reports when it goes.
#include "backend/wire_log.h"

#include <gtest/gtest.h>

namespace {

namespace net = mirlts::net;

class ReportingHost final : public net::Backend {
public:
    explicit ReportingHost(net::WireSink** sink) : sink_(sink) {}
    const char* name() const override { return "fake"; }
    net::Result<net::Ok> start() override {
        ++started;
        return net::Ok{};
    }
    void report_wire(net::WireSink* sink) override { *sink_ = sink; }
    std::vector<net::FlowInfo> flows() const override {
        net::FlowInfo f;
        f.flow = 3;
        return {f};
    }
    std::optional<net::FlowInfo> flow(uint64_t) const override { return std::nullopt; }
    int64_t time() const override { return 1234; }
    int started = 0;

private:
    net::WireSink** sink_;
};

TEST(WireLog, NumbersWhatTheHostReportsAndPassesTheRestThrough) {
    net::WireSink* sink = nullptr;
    {
        net::WireLog log(std::make_unique<ReportingHost>(&sink), 4);
        ASSERT_NE(sink, nullptr);
        EXPECT_EQ(log.wire(0).next, 0u);
        for (uint32_t i = 0; i < 6; ++i) sink->packet({77, 0, net::Direction::In, 1, 100 + i, 0, false, {}});
        auto s = log.wire(0);
        EXPECT_EQ(s.dropped, 2u);  // it keeps its capacity's newest
        ASSERT_EQ(s.packets.size(), 4u);
        EXPECT_EQ(s.packets[0].seq, 2u);  // its own numbers, not the host's
        EXPECT_EQ(s.packets[0].length, 102u);
        EXPECT_EQ(s.next, 6u);

        EXPECT_STREQ(log.name(), "fake");
        EXPECT_TRUE(log.start());
        EXPECT_EQ(static_cast<ReportingHost&>(log.host()).started, 1);
        EXPECT_EQ(log.flows().at(0).flow, 3u);
        EXPECT_EQ(log.time(), 1234);
        EXPECT_EQ(log.traffic(), nullptr);
        EXPECT_FALSE(log.queue_stats());
    }
    EXPECT_EQ(sink, nullptr) << "the host must stop reporting into a log that is gone";
}

}  // namespace
