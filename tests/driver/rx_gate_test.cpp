#include "driver/misc.h"
#include "driver/tx_lowq_filter.h"
#include "rx_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RxGate : public RxFixture {
protected:
    void SetUp() override {
        RxFixture::SetUp();
        LoadOk();
        Controller();
    }

    // Asks the driver for the counters over the control device; Stats() reads the same counters
    // straight from Tervane_flt, so comparing the two checks the command.
    FRAME_STATISTICS StatsByCommand() {
        IoctlCall r = Ioctl(GEN_FRAME_STATISTICS, {}, sizeof(FRAME_STATISTICS));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        FRAME_STATISTICS fs;
        memcpy(&fs, r.out.data(), sizeof(fs));
        return fs;
    }

    // Counters as {highq frames, highq bytes, lowq frames, lowq bytes}.
    static std::array<uint64_t, 4> Counters(const FRAME_STATISTICS& fs) {
        return {fs.highq_frames, fs.highq_bytes, fs.lowq_frames, fs.lowq_bytes};
    }
};

TEST_F(RxGate, NothingMeteredWithoutRxFilters) {
    for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
        // Priority 7 would count as high queue if metering were on, so the zero counters below
        // prove it is off for both families.
        Inbound in = Receive(InboundTuple(443, family), {1000}, 7);
        EXPECT_EQ(in.verdict.action, FWP_ACTION_PERMIT);
        EXPECT_EQ(in.verdict.filter_id,
                  family == AF_INET ? Tervane_flt.rx_gate_filter_idv4 : Tervane_flt.rx_gate_filter_idv6);
    }
    EXPECT_EQ(Counters(StatsByCommand()), (std::array<uint64_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(Tervane_flt.shaping.highq_curr + Tervane_flt.shaping.lowq_curr, 0u);

    // The counters are never reset: deleting the last filter stops metering, the next add resumes it.
    UINT64 id = AddRx(TcpRemotePortRule(443));
    Receive(InboundTuple(443), {100});
    ASSERT_EQ(rx_filter_del(id), STATUS_SUCCESS);
    Receive(InboundTuple(443), {100});
    AddRx(TcpRemotePortRule(443));
    Receive(InboundTuple(443), {100});
    // Of the three 100-byte packets the middle one came while no filter was installed, which
    // leaves 2 frames and 200 bytes.
    EXPECT_EQ(Counters(StatsByCommand()), (std::array<uint64_t, 4>{2, 200, 0, 0}));
}

TEST_F(RxGate, PrioritySevenIsHighQueue) {
    AddRx(TcpRemotePortRule(443));
    // The default rule covers IPv4 only; this one, with family 0, is what the matching IPv6 case
    // relies on.
    AddRx(TcpRemotePortRule(443, 0));
    struct Case {
        const char* name;
        ADDRESS_FAMILY family;
        uint16_t port;
        UINT8 priority_in;
        UINT8 priority_out;
        bool high;
    };
    const Case cases[] = {
        {"matching IPv4 packet is marked", AF_INET, 443, 0, 7, true},
        {"matching IPv6 packet is marked", AF_INET6, 443, 0, 7, true},
        {"matching packet with priority 5", AF_INET, 443, 5, 7, true},
        {"other packet", AF_INET, 80, 0, 0, false},
        {"priority 7 set by someone else", AF_INET, 80, 7, 7, true},
        {"priority 6", AF_INET6, 80, 6, 6, false},
    };
    // Expected totals run on across the cases, so their order matters: four high and two low
    // packets end at 400 and 200 bytes.
    uint64_t high = 0, low = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = Mark();
        Inbound in = Receive(InboundTuple(c.port, c.family), {100}, c.priority_in);
        EXPECT_EQ(in.verdict.action, FWP_ACTION_PERMIT);
        EXPECT_EQ(in.priority, c.priority_out);
        (c.high ? high : low) += 1;
        EXPECT_EQ(Counters(Stats()), (std::array<uint64_t, 4>{high, high * 100, low, low * 100}));
        EXPECT_THAT(LinesSince(mark), IsEmpty());  // the window is not configured: no throttle lines
    }
    EXPECT_EQ(Counters(StatsByCommand()), Counters(Stats()));
    EXPECT_EQ(Tervane_flt.shaping.highq_curr, high * 100);
    EXPECT_EQ(Tervane_flt.shaping.lowq_curr, low * 100);
}

TEST_F(RxGate, MarkKeepsTheOtherTagBits) {
    AddRx(TcpRemotePortRule(443));
    NET_BUFFER_LIST* nbl = fwp::nbl_create(60, 0);
    // Tag layout: priority in the low three bits, bit 3 the format flag, the VLAN id from bit 4.
    // Marking must change only the priority, so 0x123D becomes 0x123F.
    NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = (PVOID)(ULONG_PTR)((0x123u << 4) | 0x8u | 5u);
    fwp::classify(fwp::make_values(FWPS_LAYER_INBOUND_TRANSPORT_V4, InboundTuple(443)), nbl);
    EXPECT_EQ((ULONG_PTR)NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo), (0x123u << 4) | 0x8u | 7u);
    fwp::nbl_release(nbl);
}

TEST_F(RxGate, ChainCountsAsOneFrame) {
    AddRx(TcpRemotePortRule(443));
    Receive(InboundTuple(80), {1000, 500});
    EXPECT_EQ(Counters(Stats()), (std::array<uint64_t, 4>{0, 0, 1, 1500}));

    NET_BUFFER_LIST* chain = fwp::nbl_create(std::vector<ULONG>{1000, 500, 0, 7});
    // 1000 + 500 + 0 + 7: an empty list in the chain adds nothing and does not end the walk.
    EXPECT_EQ(packet_length(chain), 1507u);
    EXPECT_EQ(packet_length(nullptr), 0u);
    fwp::nbl_release(chain);
}

TEST_F(RxGate, WarningsLeaveThePacketAlone) {
    AddRx(TcpRemotePortRule(443));
    NET_BUFFER_LIST* nbl = fwp::nbl_create(100, 7);
    struct Case {
        const char* name;
        FWPS_CALLOUT_CLASSIFY_FN0 fn;
        void* layer_data;
        UINT32 rights;
        std::string line;
    };
    const Case cases[] = {
        {"gate without write right", rx_gate_classify, nbl, 0,
         Msg("Warning: we don't have the necessary right to alter the rx classify. right[0x00000000].")},
        {"gate without write right, other rights", rx_gate_classify, nbl, 0x10,
         Msg("Warning: we don't have the necessary right to alter the rx classify. right[0x00000010].")},
        {"gate without layer data", rx_gate_classify, nullptr, FWPS_RIGHT_ACTION_WRITE,
         Msg("rx warning: NULL layer_data.")},
        {"high queue without layer data", rx_highq_classify, nullptr, FWPS_RIGHT_ACTION_WRITE,
         Msg("rx warning: NULL layer_data.")},
    };
    fwp::ClassifyValues values = fwp::make_values(FWPS_LAYER_INBOUND_TRANSPORT_V4, InboundTuple(443));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FWPS_CLASSIFY_OUT0 out{};
        out.actionType = FWP_ACTION_CONTINUE;
        out.rights = c.rights;
        out.flags = 0x5A;
        FWPS_FILTER0 filter{};
        size_t mark = Mark();
        c.fn(values.values(), &values.meta, c.layer_data, &filter, 0, &out);
        EXPECT_THAT(LinesSince(mark), ElementsAre(c.line));
        EXPECT_EQ(out.actionType, FWP_ACTION_CONTINUE);
        EXPECT_EQ(out.rights, c.rights);
        EXPECT_EQ(out.flags, 0x5Au);
    }
    EXPECT_EQ(Counters(Stats()), (std::array<uint64_t, 4>{0, 0, 0, 0}));

    // With the right, the gate sets the action only.
    FWPS_CLASSIFY_OUT0 out{};
    out.actionType = FWP_ACTION_CONTINUE;
    out.rights = FWPS_RIGHT_ACTION_WRITE;
    out.flags = 0x5A;
    FWPS_FILTER0 filter{};
    rx_gate_classify(values.values(), &values.meta, nbl, &filter, 0, &out);
    EXPECT_EQ(out.actionType, FWP_ACTION_PERMIT);
    EXPECT_EQ(out.rights, FWPS_RIGHT_ACTION_WRITE);
    EXPECT_EQ(out.flags, 0x5Au);
    EXPECT_EQ(Counters(Stats()), (std::array<uint64_t, 4>{1, 100, 0, 0}));
    fwp::nbl_release(nbl);
}

// The throttle controller driven by inbound traffic alone: windows of 1 s with a budget of 1000
// bytes, step 5.
class RxThrottle : public RxGate {
protected:
    // The ASSERT ends only this helper, so a refused record does not stop the calling test. With
    // step 5 the interval grows by a quarter when a window is over budget and shrinks by a fifth
    // otherwise.
    void Configure(INT64 interval) {
        TX_THROTTLE_CFG cfg{};
        cfg.lowq_tx_interval = interval;
        cfg.threshold_sample = pt::kTicksPerSecond;
        cfg.threshold_max = 1000;
        cfg.step = 5;
        ASSERT_EQ(Ioctl(GEN_TERVANE_TX_THROTTLE_CFG, Bytes(cfg), 0).status, STATUS_SUCCESS);
    }

    // Lets `ms` pass, receives one packet and returns the throttle lines it caused.
    std::vector<std::string> After(int ms, uint16_t port, ULONG bytes) {
        // The clock moves before the packet arrives, so a window that has run out is closed by
        // this packet.
        pt::Advance((LONGLONG)ms * pt::kTicksPerMillisecond);
        size_t mark = Mark();
        Receive(InboundTuple(port), {bytes});
        return LinesSince(mark);
    }

    // The filter counts are fixed text: the line matches only while exactly one rx filter and no
    // statistics filter is installed.
    static std::string Judge(uint64_t low, uint64_t high, int ms) {
        char buf[160];
        snprintf(buf, sizeof(buf),
                 "lowq_curr %llu, highq_curr %llu, max 1000, toff %dms,1 hq flts -1 lq flts 0 statis flts",
                 (unsigned long long)low, (unsigned long long)high, ms);
        return buf;
    }
    // The interval is in 100 ns units and printed in microseconds, so 800000 reads 80000us. A
    // shorter interval is worded as Increase.
    static std::string Step(bool shorter, INT64 interval) {
        char buf[80];
        snprintf(buf, sizeof(buf), "%s lowq tx interval to %lldus", shorter ? "Increase" : "Decrease",
                 (long long)(interval / 10));
        return buf;
    }
};

TEST_F(RxThrottle, WindowsSteerTheInterval) {
    Configure(640000);
    AddRx(TcpRemotePortRule(443));
    // The window has run since load; restart it so the first one below is exactly 1 s.
    Tervane_flt.shaping.window_start = (UINT64)pt::Now();

    EXPECT_THAT(After(0, 443, 700), IsEmpty());
    EXPECT_THAT(After(999, 80, 200), IsEmpty());  // still inside the window
    // The packet that closes the window is counted in it: 1300 bytes is over budget.
    EXPECT_THAT(After(1, 80, 400), ElementsAre(Judge(600, 700, 1000), Step(false, 800000)));
    EXPECT_EQ(Tervane_flt.shaping.lowq_tx_interval, 800000);
    // The direction is -1 after the interval was lengthened and 1 after it was shortened.
    EXPECT_EQ(Tervane_flt.shaping.throttle_direction, -1);
    // Exactly at the budget counts as under it.
    EXPECT_THAT(After(500, 443, 500), IsEmpty());
    EXPECT_THAT(After(500, 80, 500), ElementsAre(Judge(500, 500, 1000), Step(true, 640000)));
    EXPECT_EQ(Tervane_flt.shaping.throttle_direction, 1);
    // A long quiet spell is one window judged pro rata: 2500 bytes over 3 s is under.
    EXPECT_THAT(After(3000, 80, 2500), ElementsAre(Judge(2500, 0, 3000), Step(true, 512000)));

    // Without rx filters nothing is metered and no window ends, however long.
    rx_filters_del_all();
    EXPECT_THAT(After(5000, 80, 100000), IsEmpty());
    EXPECT_EQ(Tervane_flt.shaping.lowq_tx_interval, 512000);
    AddRx(TcpRemotePortRule(443));
    // The window stayed open across the unmetered spell: it is judged over 5 s, but only the 100
    // bytes received since the filter came back are in it.
    EXPECT_THAT(After(0, 80, 100), ElementsAre(Judge(100, 0, 5000), Step(true, 409600)));
}

TEST_F(RxThrottle, IntervalStaysWithinBounds) {
    Configure(25);
    AddRx(TcpRemotePortRule(443));
    Tervane_flt.shaping.window_start = (UINT64)pt::Now();
    After(1000, 80, 10);
    EXPECT_EQ(Tervane_flt.shaping.lowq_tx_interval, 20);
    After(1000, 80, 10);
    EXPECT_EQ(Tervane_flt.shaping.lowq_tx_interval, 20);  // 16, clamped

    Configure(LOWQ_TX_INTERVAL_MAX);
    // The new record does not restart the window, so it ends 1 s after the last close with 5000
    // bytes, five times the budget.
    After(1000, 80, 5000);
    EXPECT_EQ(Tervane_flt.shaping.lowq_tx_interval, LOWQ_TX_INTERVAL_MAX);  // a quarter more, clamped
    // The direction records the verdict even where the clamp leaves the interval unchanged.
    EXPECT_EQ(Tervane_flt.shaping.throttle_direction, -1);
}

}  // namespace
}  // namespace mirlts_test
