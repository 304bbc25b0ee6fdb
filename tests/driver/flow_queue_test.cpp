// The flow event queue as the controller sees it through reads: batches, the parked read, flow ends,
// and the release of every context at shutdown.
#include "flow_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FlowQueueTest : public FlowFixture {};

TEST_F(FlowQueueTest, AHundredEventsAreReadAs48And48And4OldestFirst) {
    LoadOk();
    for (UINT16 i = 0; i < 100; ++i) OpenFlow(TcpV4((UINT16)(10000 + i)));

    UINT16 next = 10000;
    // A buffer of twice the minimum still gets at most 48 records.
    for (auto [length, expected] : {std::pair{FLOW_READ_MIN_LENGTH, 48u}, std::pair{2 * FLOW_READ_MIN_LENGTH, 48u},
                                    std::pair{FLOW_READ_MIN_LENGTH, 4u}}) {
        ReadReply reply = Read(length);
        ASSERT_EQ(reply.status, STATUS_SUCCESS);
        ASSERT_EQ(reply.count(), expected);
        EXPECT_EQ(reply.information, 4u + 64u * expected);
        for (UINT32 i = 0; i < expected; ++i) EXPECT_EQ(reply.record(i).row.tcp4.local_port, PortField(next++));
    }

    PendingRead parked(Controller(), FLOW_READ_MIN_LENGTH);
    EXPECT_FALSE(parked.Done());
}

TEST_F(FlowQueueTest, AReadShorterThanAFullReplyIsRefusedAndTakesNothing) {
    LoadOk();
    OpenFlow(TcpV4(1000));
    ReadReply short_read = Read(FLOW_READ_MIN_LENGTH - 1);
    EXPECT_EQ(short_read.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_read.information, 0u);

    ReadReply reply = Read(FLOW_READ_MIN_LENGTH);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.count(), 1u);
}

// A long read without its system buffer (a device without buffered I/O) is reported and refused;
// the queued record stays for the next read.
TEST_F(FlowQueueTest, AReadWithoutItsSystemBufferFailsAndTakesNothing) {
    pt::ExpectAssertion("read_buff_p != NULL");
    LoadOk();
    HANDLE h = Controller();
    OpenFlow(TcpV4(1000));
    size_t asserts = pt::Assertions().size();
    control_device->Flags &= ~DO_BUFFERED_IO;
    ReadReply failed = ReadOn(h);
    control_device->Flags |= DO_BUFFERED_IO;
    EXPECT_EQ(failed.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failed.information, 0u);
    auto fired = pt::Assertions(asserts);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].expr, "read_buff_p != NULL");

    EXPECT_EQ(Read().count(), 1u);
}

TEST_F(FlowQueueTest, AParkedReadIsCompletedByTheNextEvent) {
    LoadOk();
    PendingRead read(Controller(), FLOW_READ_MIN_LENGTH);
    ASSERT_FALSE(read.Done());

    OpenFlow(TcpV4(1000));
    ASSERT_TRUE(read.Done());
    ReadReply reply = read.Reply();
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    ASSERT_EQ(reply.count(), 1u);
    EXPECT_EQ(reply.information, 68u);
    EXPECT_EQ(reply.record(0).row.tcp4.local_port, PortField(1000));
}

TEST_F(FlowQueueTest, ASecondReadWhileOneIsParkedIsRefusedAndTheFirstKeepsItsPlace) {
    LoadOk();
    PendingRead first(Controller(), FLOW_READ_MIN_LENGTH);
    ASSERT_FALSE(first.Done());

    size_t mark = Mark();
    PendingRead second(Controller(), FLOW_READ_MIN_LENGTH);
    ASSERT_TRUE(second.Done());
    ReadReply refused = second.Reply();
    EXPECT_EQ(refused.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(refused.information, 0u);
    EXPECT_EQ(LinesSince(mark), std::vector<std::string>{Msg("Error: we do not support multi-thread read.")});

    OpenFlow(TcpV4(1000));
    ASSERT_TRUE(first.Done());
    EXPECT_EQ(first.Reply().count(), 1u);
}

TEST_F(FlowQueueTest, AFlowThatEndsBeforeItsAddRecordIsReadIsNeverReported) {
    LoadOk();
    Controller();
    size_t pool = PoolBytes();
    UINT64 gone = OpenFlow(TcpV4(1000));
    CloseFlow(gone);
    EXPECT_EQ(PoolBytes(), pool);

    OpenFlow(TcpV4(2000));
    ReadReply reply = Read();
    ASSERT_EQ(reply.count(), 1u);
    EXPECT_EQ(reply.record(0).row.tcp4.local_port, PortField(2000));
}

TEST_F(FlowQueueTest, AFlowThatEndsAfterItsAddRecordWasReadYieldsADeleteRecord) {
    LoadOk();
    Controller();
    size_t pool = PoolBytes();
    UINT64 flow = OpenFlow(TcpV4(1000));
    ReadReply add = Read();
    ASSERT_EQ(add.count(), 1u);

    PendingRead parked(Controller(), FLOW_READ_MIN_LENGTH);
    ASSERT_FALSE(parked.Done());
    CloseFlow(flow);
    ASSERT_TRUE(parked.Done());
    ReadReply del = parked.Reply();
    ASSERT_EQ(del.count(), 1u);
    std::vector<uint8_t> expected = add.record_bytes(0);
    expected[0] = 0;
    EXPECT_EQ(del.record_bytes(0), expected);
    // The delete record was the context's last use.
    EXPECT_EQ(PoolBytes(), pool);
}

TEST_F(FlowQueueTest, AddAndDeleteRecordsKeepTheirOrderAcrossFlows) {
    LoadOk();
    UINT64 a = OpenFlow(TcpV4(1));
    UINT64 b = OpenFlow(TcpV4(2));
    ASSERT_EQ(Read().count(), 2u);
    CloseFlow(b);
    OpenFlow(TcpV4(3));
    CloseFlow(a);
    ReadReply reply = Read();
    ASSERT_EQ(reply.count(), 3u);
    std::vector<std::pair<UINT32, UINT32>> seen;
    for (UINT32 i = 0; i < 3; ++i) seen.push_back({reply.record(i).add_or_del, reply.record(i).row.tcp4.local_port});
    EXPECT_THAT(seen,
                ElementsAre(std::pair{0u, PortField(2)}, std::pair{1u, PortField(3)}, std::pair{0u, PortField(1)}));
}

TEST_F(FlowQueueTest, TheCleanupCancelsTheParkedRead) {
    LoadOk();
    HANDLE h = Controller();
    size_t pool = PoolBytes();
    UINT64 flow = OpenFlow(TcpV4(1));
    ASSERT_EQ(Read().count(), 1u);
    PendingRead parked(h, FLOW_READ_MIN_LENGTH);
    ASSERT_FALSE(parked.Done());

    size_t mark = Mark();
    Close(h);
    ASSERT_TRUE(parked.Done());
    ReadReply cancelled = parked.Reply();
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
    EXPECT_EQ(cancelled.information, 0u);
    auto lines = LinesSince(mark);
    auto free_line = std::find(lines.begin(), lines.end(), Msg("Free all flow context."));
    ASSERT_NE(free_line, lines.end());
    ASSERT_NE(free_line + 1, lines.end());
    EXPECT_EQ(*(free_line + 1), Msg("Pend read cancelled when unload."));
    EXPECT_EQ(PoolBytes(), pool);
    EXPECT_THAT(fwp::flow_contexts(flow), IsEmpty());
}

TEST_F(FlowQueueTest, TheCleanupFreesContextsInEveryStateAndDetachesLiveOnes) {
    pt::ExpectAssertion(
        "Tervane_flt.connect_filter_idv4 == 0 && Tervane_flt.connect_filter_idv6 == 0 && "
        "Tervane_flt.accept_filter_idv4 == 0 && Tervane_flt.accept_filter_idv6 == 0");
    LoadOk();
    HANDLE h = Controller();
    size_t pool = PoolBytes();
    UINT64 waiting = OpenFlow(TcpV4(1));  // add record read: on flow_wait_del
    UINT64 ended = OpenFlow(TcpV4(2));
    ASSERT_EQ(Read().count(), 2u);
    CloseFlow(ended);                    // its delete record is queued and not read
    UINT64 unread = OpenFlow(TcpV4(3));  // its add record is queued and not read
    EXPECT_EQ(PoolBytes(), pool + 3 * sizeof(FLOW_CONTEXT));

    Close(h);
    EXPECT_EQ(PoolBytes(), pool);
    EXPECT_THAT(fwp::flow_contexts(waiting), IsEmpty());
    EXPECT_THAT(fwp::flow_contexts(unread), IsEmpty());
    // The flows outlive the driver's interest in them; their ends reach nothing.
    CloseFlow(waiting);
    CloseFlow(unread);
    EXPECT_EQ(PoolBytes(), pool);

    // Nor does an open succeed any more: the engine session is gone.
    HANDLE late = nullptr;
    EXPECT_NE(Open(&late), STATUS_SUCCESS);
}

TEST_F(FlowQueueTest, AReadAfterTheCleanupOfAnotherHandleFails) {
    pt::ExpectAssertion(
        "Tervane_flt.connect_filter_idv4 == 0 && Tervane_flt.connect_filter_idv6 == 0 && "
        "Tervane_flt.accept_filter_idv4 == 0 && Tervane_flt.accept_filter_idv6 == 0");
    LoadOk();
    HANDLE reader = OpenOk();
    HANDLE other = OpenOk();
    OpenFlow(TcpV4(1));
    Close(other);
    ReadReply reply = ReadOn(reader);
    EXPECT_EQ(reply.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reply.information, 0u);
}

TEST_F(FlowQueueTest, AContextIsFreedEvenWhenItsRemovalFailsAtShutdown) {
    LoadOk();
    HANDLE h = Controller();
    size_t pool = PoolBytes();
    UINT64 waiting = OpenFlow(TcpV4(1));
    ASSERT_EQ(Read().count(), 1u);
    UINT64 unread = OpenFlow(TcpV4(2));

    pt::ArmFault("FwpsFlowRemoveContext0", 0, -1, STATUS_NOT_FOUND);
    size_t mark = Mark();
    Close(h);
    auto lines = LinesSince(mark);
    EXPECT_NE(std::find(lines.begin(), lines.end(), Msg("Error: status[C0000225] fail remove unnotify")), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), Msg("Error: status[C0000225] fail to remove wait_del")),
              lines.end());
    EXPECT_EQ(PoolBytes(), pool);
    pt::ClearFaults();
    // The platform still holds the stale values, but their callout is gone: the ends reach nothing.
    CloseFlow(waiting);
    CloseFlow(unread);
}

TEST_F(FlowQueueTest, FlowDeleteIgnoresANullContextAndOneOnNoList) {
    LoadOk();
    OpenFlow(TcpV4(1));
    size_t mark = Mark();
    flow_delete(FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, Tervane_flt.flow_estab_callout_idv4, 0);
    EXPECT_EQ(LinesSince(mark), std::vector<std::string>{Msg("Flow context can be NULL when flow delete |!")});

    FLOW_CONTEXT stray;
    init_flow_context(&stray);
    stray.item.add_or_del = FLOW_RECORD_ADD;
    flow_delete(FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, Tervane_flt.flow_estab_callout_idv4, (UINT64)(ULONG_PTR)&stray);
    ReadReply reply = Read();
    ASSERT_EQ(reply.count(), 1u);
    EXPECT_EQ(reply.record(0).add_or_del, 1u);
}

// The platform may end a flow after its context was associated and before the context was queued.
// Its add record must then not be queued: no delete record would ever follow it.
TEST_F(FlowQueueTest, AFlowThatEndsBetweenAssociationAndQueueingIsNotReported) {
    LoadOk();
    Controller();
    size_t pool = PoolBytes();
    fwp::Tuple tuple = TcpV4(1);
    fwp::ClassifyValues auth(0);
    UINT64 flow = CreateFlowOnly(tuple, 9, &auth);
    fwp::ClassifyValues est = EstablishedValues(tuple, auth.meta);

    FLOW_CONTEXT* context = alloc_flow_context();
    ASSERT_NE(context, nullptr);
    init_flow_context(context);
    ASSERT_EQ(fill_flow_record(est.values(), &est.meta, AF_INET, Tervane_flt.flow_estab_callout_idv4, context),
              STATUS_SUCCESS);
    // The flow's end as flow_delete sees it inside the window: the context is on no list yet.
    flow_delete(FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, Tervane_flt.flow_estab_callout_idv4, (UINT64)(ULONG_PTR)context);
    EXPECT_NE(associate_flow_context(context, AF_INET), STATUS_SUCCESS);
    // The platform still knows the flow here (the test ended it only from the driver's side).
    CloseFlow(flow);
    free_flow_context(context);
    EXPECT_EQ(PoolBytes(), pool);

    OpenFlow(TcpV4(2));
    ReadReply reply = Read();
    ASSERT_EQ(reply.count(), 1u);
    EXPECT_EQ(reply.record(0).row.tcp4.local_port, PortField(2));
}

}  // namespace
}  // namespace mirlts_test
