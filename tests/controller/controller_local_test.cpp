// The controller library against the driver in this process.
#include <cstring>

#include "ctl_fixture.h"

namespace ctl_test {
namespace {

using mirlts::net::Direction;

TEST_F(ControllerFixture, ConfigurationRecordsReadBackAsSet) {
    // Comparing raw bytes pins the default record itself, so matching mistakes in the encoder and
    // decoder cannot cancel out.
    EXPECT_EQ(to_hex(to_bytes(ctl->get_rx_cfg())), "adb512001300000f1000000040420f000a0000009c000000");
    EXPECT_EQ(ctl->get_tx_cfg(), 0u);
    // Start from the current record so that the fields not changed here keep their values through
    // decode and encode.
    RxCfgFields f = decode_rx_cfg(ctl->get_rx_cfg());
    f.slot_code = 7;
    f.slot_count = 3;
    RX_SHAPING_CFG set = encode_rx_cfg(f);
    set.reserved[1] = 0x5A;  // stored and returned as sent
    ctl->set_rx_cfg(set);
    EXPECT_EQ(to_hex(to_bytes(ctl->get_rx_cfg())), to_hex(to_bytes(set)));
    ctl->set_tx_cfg(0xDEADBEEF);
    EXPECT_EQ(ctl->get_tx_cfg(), 0xDEADBEEFu);
}

TEST_F(ControllerFixture, BatchMapsIdsBackToEachFilter) {
    // Registers this assertion text as expected. The fixture's teardown fails a test that leaves
    // any unexpected assertion behind.
    pt::ExpectAssertion("!d2list_empty(&Tervane_flt.rx_filters_in_use)");
    // One item may ask for several kinds, and each kind gets its own id and outcome. This one
    // should yield an rx id and a tx_prio id from the same rule.
    BatchItem both{true, FLT_KIND_RX | FLT_KIND_TX_PRIO, encode_rule(rule("tcp remote 10.0.0.2:443")), {}};
    both.rule.priority = 4;
    BatchItem lowq{true, FLT_KIND_TX_LOWQ, encode_rule(rule("udp remote-port 53")), {}};
    BatchItem bad{true, FLT_KIND_TX_PRIO, encode_rule(rule("tcp")), {}};
    bad.rule.priority = 3;  // refused by the driver
    BatchResult r = ctl->set_filters({both, lowq, bad});
    // One refused item makes the status of the whole batch a failure, yet the other items stay
    // installed. Callers must read the outcome of each item and kind to learn what took effect.
    EXPECT_EQ(r.status, kStatusUnsuccessful);
    EXPECT_EQ(r.count, 3u);
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_EQ(r.items[0].rx.outcome, Outcome::Done);
    EXPECT_EQ(r.items[0].tx_prio.outcome, Outcome::Done);
    EXPECT_EQ(r.items[0].tx_lowq.outcome, Outcome::NotAsked);
    EXPECT_EQ(r.items[1].tx_lowq.outcome, Outcome::Done);
    EXPECT_EQ(r.items[2].tx_prio.outcome, Outcome::Failed);
    // A set of size three proves that the ids differ even across kinds, and the next check that 0
    // was not handed out as an id.
    std::set<uint64_t> ids = {r.items[0].rx.id, r.items[0].tx_prio.id, r.items[1].tx_lowq.id};
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids.count(0), 0u);

    auto listed = ctl->list_rx_filters();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].rx_filter_id, r.items[0].rx.id);
    // A byte comparison also covers fields the text form leaves out, such as the priority.
    EXPECT_EQ(std::memcmp(&listed[0].rule, &both.rule, sizeof(TRAFFIC_RULE)), 0);

    // A delete of both kinds in one item, then a delete that fails alone: its outcome is known.
    BatchItem del{false, FLT_KIND_RX | FLT_KIND_TX_PRIO, {}, {}};
    del.ids.rx = r.items[0].rx.id;
    del.ids.tx_prio = r.items[0].tx_prio.id;
    BatchResult d = ctl->set_filters({del});
    EXPECT_EQ(d.status, kStatusSuccess);
    EXPECT_EQ(d.items[0].rx.outcome, Outcome::Done);
    EXPECT_TRUE(ctl->list_rx_filters().empty());
    BatchResult again = ctl->set_filters({del});
    EXPECT_EQ(again.items[0].rx.outcome, Outcome::Unknown);  // two deletes, one status
    // With a single kind in the request the one status can only belong to it, so the failure is
    // definite and is thrown.
    EXPECT_THROW(ctl->delete_filter(FLT_KIND_RX, del.ids.rx.value()), StatusError);
}

TEST_F(ControllerFixture, FullBatchOfFortyEightAndTooManyItems) {
    pt::ExpectAssertion("!d2list_empty(&Tervane_flt.rx_filters_in_use)");
    std::vector<BatchItem> items;
    for (int i = 0; i < 48; ++i) {
        // Ports 1000 to 1047 make the 48 rules distinct.
        Rule rl = rule("tcp remote 10.0.0.2");
        rl.remote_port = static_cast<uint16_t>(1000 + i);
        items.push_back({true, FLT_KIND_RX, encode_rule(rl), {}});
    }
    BatchResult r = ctl->set_filters(items);
    EXPECT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.count, 48u);
    EXPECT_EQ(ctl->list_rx_filters().size(), 48u);  // the listing grows its buffer as needed
    items.push_back(items.back());
    // The 49th item is refused with invalid_argument rather than a StatusError, so it is reported
    // as a caller's mistake and not as an answer from the driver.
    EXPECT_THROW(ctl->set_filters(items), std::invalid_argument);
    ctl->delete_all_rx();
    EXPECT_TRUE(ctl->list_rx_filters().empty());
}

TEST_F(ControllerFixture, RefusalsCarryTheDriversStatus) {
    TRAFFIC_RULE invalid;
    std::memset(&invalid, 0, sizeof invalid);  // no RULE_VALID
    // A try block is used instead of EXPECT_THROW because the status and the message of the
    // exception are checked too.
    try {
        ctl->add_filter(FLT_KIND_RX, invalid);
        FAIL() << "the driver accepted a rule without RULE_VALID";
    } catch (const StatusError& e) {
        EXPECT_EQ(e.status(), 0xC00000BBu);
        EXPECT_THAT(e.what(), ::testing::HasSubstr("STATUS_NOT_SUPPORTED"));
    }
    try {
        ctl->process_name(4242);
        FAIL() << "a process that does not exist has a name";
    } catch (const StatusError& e) {
        EXPECT_FALSE(status_ok(e.status()));
    }
}

TEST_F(ControllerFixture, ProcessNameFullAndShort) {
    ASSERT_TRUE(net->process_add(77, "\\Device\\HarddiskVolume2\\Programs\\viewer.exe", "viewer.exe"));
    ASSERT_TRUE(net->process_add(78, std::nullopt, "longer-name.exe"));
    EXPECT_EQ(ctl->process_name(77), "\\Device\\HarddiskVolume2\\Programs\\viewer.exe");
    EXPECT_EQ(ctl->process_name(78), "longer-name.exe");
    try {
        // The same process was just looked up successfully, so this failure comes from the second
        // argument and not from the pid.
        ctl->process_name(77, {6, 3, 1});
        FAIL();
    } catch (const StatusError& e) {
        EXPECT_EQ(e.status(), 0xC0000002u);
    }
}

// The matching flow counts as highq and the other as lowq. The first receive happens before the
// filter is added and must not be counted later either, so highq ends at one frame after two
// receives on that flow.
TEST_F(ControllerFixture, FramesCountOnlyWhileAnRxFilterExists) {
    uint64_t fg = open_flow(Direction::Out, 6, "192.168.1.10:50000", "203.0.113.5:443", 10);
    uint64_t other = open_flow(Direction::Out, 17, "192.168.1.10:5000", "198.51.100.1:53", 11);
    auto recv = [&](uint64_t flow, uint32_t payload) {
        mirlts::net::RecvRequest r;
        r.flow = flow;
        r.payload = payload;
        ASSERT_TRUE(net->recv(r));
    };
    recv(fg, 100);
    FRAME_STATISTICS s = ctl->frame_statistics();
    EXPECT_EQ(s.highq_frames + s.lowq_frames, 0u);
    ctl->add_filter(FLT_KIND_RX, encode_rule(rule("tcp remote 203.0.113.5:443")));
    recv(fg, 100);
    recv(other, 50);
    s = ctl->frame_statistics();
    EXPECT_EQ(s.highq_frames, 1u);
    // The byte counts include the transport header but not the IP header: 100 payload bytes plus
    // 20 for TCP give 120, and 50 plus 8 for UDP give 58.
    EXPECT_EQ(s.highq_bytes, 120u);
    EXPECT_EQ(s.lowq_frames, 1u);
    EXPECT_EQ(s.lowq_bytes, 58u);
}

// The first poll leaves a read parked in the driver. Flow records reach it through deferred work,
// so the clock must advance between a flow change and the poll that expects its event. The second
// poll must give only the end event, as the start was already consumed.
TEST_F(ControllerFixture, FlowReaderTurnsRecordsIntoEvents) {
    FlowReader reader(*ctl);
    EXPECT_TRUE(reader.poll().empty());  // parked: nothing has happened yet
    EXPECT_TRUE(reader.outstanding());
    uint64_t f = open_flow(Direction::Out, 6, "192.168.1.10:50000", "203.0.113.5:443", 1200);
    net->advance(1000);
    auto events = reader.poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(format_event(events[0]), "start tcp 192.168.1.10:50000 -> 203.0.113.5:443 pid 1200");
    ASSERT_TRUE(net->flow_close(f));
    net->advance(1000);
    events = reader.poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(format_event(events[0]), "end   tcp 192.168.1.10:50000 -> 203.0.113.5:443 pid 1200");
}

TEST_F(ControllerFixture, ReadAfterTheHandleClosedFails) {
    FlowReader reader(*ctl);
    // The read has to be parked before the close, so that there is something to cancel. The poll
    // must then report the failure instead of an empty list, which would look like a quiet
    // network.
    reader.start();
    ctl->close();  // the cleanup cancels the parked read
    EXPECT_THROW(reader.poll(), StatusError);
}

}  // namespace
}  // namespace ctl_test
