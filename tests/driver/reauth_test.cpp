// Flows that existed before the controller connected are reported through re-authorization once,
// and the open adds its four filters all together or not at all.
#include "flow_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

class ReauthTest : public FlowFixture {
protected:
    // A flow the stack knew before the driver loaded: its connect or accept classify ran without
    // the driver, and it never reaches the flow-established layer again.
    static UINT64 ExistingFlow(const fwp::Tuple& tuple, bool inbound, UINT64 pid) {
        // Nothing of the driver is loaded yet, so the flow gets no context here. Call this before
        // LoadOk.
        return Authorize(tuple, pid, inbound);
    }
};

TEST_F(ReauthTest, FlowsFromBeforeTheLoadAreReportedOnceWhenTheControllerConnects) {
    const auto local6 = V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10});
    const auto remote6 = V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20});
    struct Case {
        const char* name;
        fwp::Tuple tuple;
        bool inbound;
        UINT16 layer;
    } cases[] = {
        {"ConnectV4", TcpV4(1001), false, FWPS_LAYER_ALE_AUTH_CONNECT_V4},
        {"AcceptV4", TcpV4(1002), true, FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4},
        {"ConnectV6", FlowTuple(AF_INET6, 6, local6, 1003, remote6, 80), false, FWPS_LAYER_ALE_AUTH_CONNECT_V6},
        {"AcceptV6", FlowTuple(AF_INET6, 17, local6, 1004, remote6, 80), true, FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6},
    };
    std::vector<UINT64> flows;
    for (const Case& c : cases) flows.push_back(ExistingFlow(c.tuple, c.inbound, 4321));
    // The fifth flow is loopback, which the filters leave out: it must get neither a record nor a
    // context.
    UINT64 loopback = ExistingFlow(FlowTuple(AF_INET, 6, V4(127, 0, 0, 1), 1005, V4(127, 0, 0, 1), 80), false, 1);
    LoadOk();

    Controller();
    // The mark has to precede WaitIdle, because the re-authorization and its log lines happen in
    // there.
    size_t mark = Mark();
    pt::WaitIdle();  // the platform re-authorizes the existing connections

    ReadReply reply = Read();
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    // Four records for five existing flows, as the loopback one is not reported.
    ASSERT_EQ(reply.count(), std::size(cases));
    // In the order of the cases, since index i picks both the expected log line and the expected
    // context.
    const UINT32 callout_ids[] = {Tervane_flt.ale_reauth_connect_idv4, Tervane_flt.ale_reauth_accept_idv4,
                                  Tervane_flt.ale_reauth_connect_idv6, Tervane_flt.ale_reauth_accept_idv6};
    // The platform's replay order is its own: layer by layer here.
    std::vector<std::string> associated, expected;
    for (const auto& line : LinesSince(mark))
        if (line.find("Flow associate") != std::string::npos) associated.push_back(line);
    // Each line names the authorization layer and the re-auth callout, not the flow-established
    // pair that the context is attached under.
    for (size_t i = 0; i < std::size(cases); ++i)
        expected.push_back(Msg("Flow associate at re-auth layId[" + std::to_string(cases[i].layer) + "] calloutId[" +
                               std::to_string(callout_ids[i]) + "]"));
    EXPECT_THAT(associated, UnorderedElementsAreArray(expected));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Still associated at the flow-established layer, under that layer's callout.
        bool v4 = cases[i].tuple.family == AF_INET;
        auto contexts = fwp::flow_contexts(flows[i]);
        // A second context would mean that the flow had been associated twice.
        ASSERT_EQ(contexts.size(), 1u);
        EXPECT_EQ(contexts[0].layer_id, v4 ? FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4 : FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6);
        EXPECT_EQ(contexts[0].callout_id,
                  v4 ? Tervane_flt.flow_estab_callout_idv4 : Tervane_flt.flow_estab_callout_idv6);
        // The platform stores the context as an integer that is really a pointer to the driver's
        // record. It may be read here because the flow is still open.
        const auto* ctx = (const FLOW_CONTEXT*)(ULONG_PTR)contexts[0].context;
        // The record remembers where the flow was found, so its layer and callout differ from
        // those the context is attached under.
        EXPECT_EQ(ctx->layerId, cases[i].layer);
        EXPECT_EQ(ctx->calloutId, callout_ids[i]);
    }
    EXPECT_THAT(fwp::flow_contexts(loopback), IsEmpty());

    // Their ends are reported like any other flow's.
    PendingRead parked(Controller(), FLOW_READ_MIN_LENGTH);
    CloseFlow(flows[0]);
    ASSERT_TRUE(parked.Done());
    ReadReply del = parked.Reply();
    ASSERT_EQ(del.count(), 1u);
    // Zero marks the end of a flow; the port below ties it to flows[0].
    EXPECT_EQ(del.record(0).add_or_del, 0u);
    EXPECT_EQ(del.record(0).row.tcp4.local_port, PortField(1001));
}

TEST_F(ReauthTest, AFlowReportedByTheFlowEstablishedCalloutIsNotReportedTwice) {
    LoadOk();
    // The flow-established callout sees this flow and attaches its context, although no controller
    // is there to read the record yet.
    UINT64 flow = OpenFlow(TcpV4(2001));  // before the controller connects
    Controller();
    size_t mark = Mark();
    pt::WaitIdle();
    // The re-authorization found the context in place and said nothing.
    for (const auto& line : LinesSince(mark)) EXPECT_EQ(line.find("associate"), std::string::npos) << line;

    ReadReply reply = Read();
    // The single record is the one made at the flow-established layer, kept until the controller
    // came.
    ASSERT_EQ(reply.count(), 1u);
    EXPECT_EQ(reply.record(0).row.tcp4.local_port, PortField(2001));
    PendingRead parked(Controller(), FLOW_READ_MIN_LENGTH);
    // A second report from the re-authorization would have completed this read at once; only the
    // close does.
    EXPECT_FALSE(parked.Done());
    CloseFlow(flow);
    EXPECT_TRUE(parked.Done());
}

TEST_F(ReauthTest, NewConnectionsAndOtherReauthorizationReasonsDoNotMatchTheFilters) {
    LoadOk();
    Controller();
    pt::WaitIdle();
    // Taken after the first re-authorization has finished, so its log lines cannot be mistaken for
    // those of the new connection.
    size_t mark = Mark();
    OpenFlow(TcpV4(3001));  // a new connection while the filters exist
    for (const auto& line : LinesSince(mark)) EXPECT_EQ(line.find("re-auth"), std::string::npos) << line;

    // A re-authorization for a reason other than a policy change.
    fwp::ClassifyValues auth = fwp::make_values(FWPS_LAYER_ALE_AUTH_CONNECT_V4, TcpV4(3002));
    auth.meta.currentMetadataValues |= FWPS_METADATA_FIELD_PROCESS_ID;
    // The flow is made known first, so the classify below refers to a real flow and an absent
    // report cannot be put down to a missing one.
    fwp::flow_create(auth);
    // With this flag set, the reason is what keeps the filter from matching, so that condition is
    // tested by itself.
    auth.set_u32(FWPS_FIELD_ALE_AUTH_CONNECT_V4_FLAGS, FWP_CONDITION_FLAG_IS_REAUTHORIZE);
    auth.set_u32(FWPS_FIELD_ALE_AUTH_CONNECT_V4_REAUTHORIZE_REASON,
                 FWP_CONDITION_REAUTHORIZE_REASON_NEW_ARRIVAL_INTERFACE);
    fwp::classify(auth, nullptr);

    ReadReply reply = Read();
    // Only the new connection is there, reported by the flow-established callout; port 3002 left
    // no record.
    ASSERT_EQ(reply.count(), 1u);
    EXPECT_EQ(reply.record(0).row.tcp4.local_port, PortField(3001));
}

TEST_F(ReauthTest, TheOpenAddsFourInspectionFiltersWithTheirConditions) {
    LoadOk();
    Controller();
    auto filters = FiltersNamed("Ale reauthorize filter");
    ASSERT_EQ(filters.size(), 4u);
    const UINT16 layers[] = {FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4, FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6,
                             FWPS_LAYER_ALE_AUTH_CONNECT_V4, FWPS_LAYER_ALE_AUTH_CONNECT_V6};
    const GUID* keys[] = {&MIRLTS_CALLOUT_REAUTH_ACCEPT_V4, &MIRLTS_CALLOUT_REAUTH_ACCEPT_V6,
                          &MIRLTS_CALLOUT_REAUTH_CONNECT_V4, &MIRLTS_CALLOUT_REAUTH_CONNECT_V6};
    const UINT64 ids[] = {Tervane_flt.accept_filter_idv4, Tervane_flt.accept_filter_idv6,
                          Tervane_flt.connect_filter_idv4, Tervane_flt.connect_filter_idv6};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const fwp::FilterInfo& f = filters[i];
        ExpectFlowFilter(f, ids[i], layers[i], "Ale reauthorize filter of previous flow info", *keys[i]);
        EXPECT_THAT(ConditionRows(f), ElementsAre(std::tuple{"FLAGS", "FLAGS_NONE_SET", "UINT32", 1u},
                                                  std::tuple{"FLAGS", "FLAGS_ALL_SET", "UINT32", 4u},
                                                  std::tuple{"REAUTHORIZE_REASON", "FLAGS_ALL_SET", "UINT32", 1u},
                                                  std::tuple{"IP_LOCAL_ADDRESS_TYPE", "EQUAL", "UINT8", 1u}));
        EXPECT_EQ(fwp::guid_to_string(f.conditions[2].field_key), "11205e8c-11ae-457a-8a44-477026dd764a");
    }
}

TEST_F(ReauthTest, AFailedFilterAddFailsTheOpenAndLeavesNoFilterOfTheSet) {
    // In the order of the adds, so that entry n belongs to the failure of add n.
    const char* messages[] = {"Error: ale reauth_accept_v4 add filter fail[c0220009]",
                              "Error: ale reauth_accept_v6 add filter fail[c0220009]",
                              "Error: ale reauth_connect_v4 add filter fail[c0220009]",
                              "Error: ale reauth_connect_v6 add filter fail[c0220009]"};
    LoadOk();
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        // The first n adds succeed and the next one fails. With n = 2 both accept filters are in
        // place when connect_v4 is refused, and both must be gone again afterwards.
        pt::ArmFault("FwpmFilterAdd0", n, 1, STATUS_FWP_ALREADY_EXISTS);
        size_t mark = Mark();
        HANDLE h = nullptr;
        EXPECT_EQ(Open(&h), STATUS_FWP_ALREADY_EXISTS);
        EXPECT_EQ(h, nullptr);
        auto lines = LinesSince(mark);
        // The last two lines are compared: the filter that failed, then the result for the whole
        // set.
        ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[1], Msg(messages[n]));
        EXPECT_EQ(lines[2], Msg("Ale add reauthorize filters status[C0220009]"));
        EXPECT_THAT(FiltersNamed("Ale reauthorize filter"), IsEmpty());
        // The OR is zero only when each id is zero. An id left behind would trip the assertion
        // that the next open makes about free ids.
        EXPECT_EQ(Tervane_flt.accept_filter_idv4 | Tervane_flt.accept_filter_idv6 | Tervane_flt.connect_filter_idv4 |
                      Tervane_flt.connect_filter_idv6,
                  0u);
        // Disarmed before the next round, and after the last one so that the final open can
        // succeed.
        pt::ClearFaults();
    }
    // The failures left the driver serving: the next open succeeds.
    OpenOk();
    EXPECT_EQ(FiltersNamed("Ale reauthorize filter").size(), 4u);
}

TEST_F(ReauthTest, ASecondOpenAddsASecondSetAndReportsNothingTwice) {
    pt::ExpectAssertion(
        "Tervane_flt.connect_filter_idv4 == 0 && Tervane_flt.connect_filter_idv6 == 0 && "
        "Tervane_flt.accept_filter_idv4 == 0 && Tervane_flt.accept_filter_idv6 == 0");
    UINT64 existing = ExistingFlow(TcpV4(5001), false, 1);
    LoadOk();
    Controller();
    pt::WaitIdle();
    UINT64 first_accept_v4 = Tervane_flt.accept_filter_idv4;
    size_t asserts = pt::Assertions().size();

    OpenOk();
    pt::WaitIdle();
    EXPECT_EQ(pt::Assertions().size(), asserts + 1);  // the ids were not free
    auto filters = FiltersNamed("Ale reauthorize filter");
    EXPECT_EQ(filters.size(), 8u);
    EXPECT_GT(Tervane_flt.accept_filter_idv4, first_accept_v4);
    EXPECT_EQ(filters.back().id, Tervane_flt.connect_filter_idv6);

    ReadReply reply = Read();
    ASSERT_EQ(reply.count(), 1u);
    EXPECT_EQ(reply.record(0).row.tcp4.local_port, PortField(5001));
    PendingRead parked(Controller(), FLOW_READ_MIN_LENGTH);
    EXPECT_FALSE(parked.Done());
    CloseFlow(existing);
    EXPECT_TRUE(parked.Done());
}

TEST_F(ReauthTest, NothingIsReportedOnceTheDriverStopped) {
    UINT64 existing = ExistingFlow(TcpV4(4001), false, 1);
    LoadOk();
    HANDLE h = Controller();
    Close(h);  // before the re-authorization ran
    // Measured after the close, so a difference below could only come from the re-authorization
    // that is still due.
    size_t pool = PoolBytes();
    pt::WaitIdle();
    EXPECT_EQ(PoolBytes(), pool);
    // The flow matches the filters' conditions, so the missing context comes from the stopped
    // driver, which must attach nothing that it would have to free later.
    EXPECT_THAT(fwp::flow_contexts(existing), IsEmpty());
}

}  // namespace
}  // namespace mirlts_test
