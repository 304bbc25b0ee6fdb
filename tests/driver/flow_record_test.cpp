// The flow record as the controller reads it, and which flows are reported at all.
#include "flow_fixture.h"

#include "driver/ale_reauthorize.h"

namespace mirlts_test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Bytes64 = std::vector<uint8_t>;

// Overwrites bytes from offset on and does no bounds check, so offset plus the list length must
// stay within the vector. The last call below fills bytes 60 to 63 of 64.
void Put(Bytes64& v, size_t offset, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) v[offset++] = b;
}

// One flow and the add record it must produce. The delete record is not listed, because the test
// derives it from expected.
struct LayoutCase {
    const char* name;
    fwp::Tuple tuple;
    UINT64 pid;
    Bytes64 expected;  // computed by hand from the row layouts
};

std::vector<LayoutCase> LayoutCases() {
    const auto link_local = V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55});
    const auto remote6 = V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02});
    std::vector<LayoutCase> cases;

    // TCP over IPv4; a process id above 2^32 - 1 keeps its low 32 bits.
    Bytes64 tcp4(64, 0);
    Put(tcp4, 0, {1, 0, 0, 0});
    Put(tcp4, 4, {1, 0, 0, 0});
    Put(tcp4, 8, {5, 0, 0, 0});
    Put(tcp4, 12, {0xc0, 0xa8, 0x01, 0x0a});
    Put(tcp4, 16, {0x00, 0x50, 0, 0});
    Put(tcp4, 20, {0x0a, 0x00, 0x00, 0x02});
    Put(tcp4, 24, {0x13, 0x88, 0, 0});
    Put(tcp4, 28, {0xd2, 0x04, 0, 0});
    cases.push_back(
        {"TcpV4", FlowTuple(AF_INET, 6, V4(192, 168, 1, 10), 80, V4(10, 0, 0, 2), 5000), 0x1000004D2ull, tcp4});

    // UDP over IPv4: no remote endpoint, the process id at offset 16, bytes 20 to 63 zero.
    Bytes64 udp4(64, 0);
    Put(udp4, 0, {1, 0, 0, 0});
    Put(udp4, 4, {2, 0, 0, 0});
    Put(udp4, 8, {0xc0, 0xa8, 0x01, 0x0a});
    Put(udp4, 12, {0x00, 0x35, 0, 0});
    Put(udp4, 16, {0x39, 0x30, 0, 0});
    cases.push_back({"UdpV4", FlowTuple(AF_INET, 17, V4(192, 168, 1, 10), 53, V4(10, 0, 0, 2), 5353), 12345, udp4});

    // TCP over IPv6 with a link-local address: copied as it is, both scope ids 0.
    Bytes64 tcp6(64, 0);
    Put(tcp6, 0, {1, 0, 0, 0});
    Put(tcp6, 4, {3, 0, 0, 0});
    Put(tcp6, 8, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55});
    Put(tcp6, 28, {0x1f, 0x90, 0, 0});
    Put(tcp6, 32, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02});
    Put(tcp6, 52, {0x01, 0xbb, 0, 0});
    Put(tcp6, 56, {5, 0, 0, 0});
    Put(tcp6, 60, {0x78, 0x56, 0x34, 0x12});
    cases.push_back({"TcpV6", FlowTuple(AF_INET6, 6, link_local, 8080, remote6, 443), 0x12345678, tcp6});

    // UDP over IPv6: the process id at offset 32, bytes 36 to 63 zero.
    Bytes64 udp6(64, 0);
    Put(udp6, 0, {1, 0, 0, 0});
    Put(udp6, 4, {4, 0, 0, 0});
    Put(udp6, 8, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55});
    Put(udp6, 28, {0x02, 0x22, 0, 0});
    Put(udp6, 32, {0x07, 0, 0, 0});
    cases.push_back({"UdpV6", FlowTuple(AF_INET6, 17, link_local, 546, remote6, 547), 7, udp6});
    return cases;
}

class FlowRecordTest : public FlowFixture {};

// Every flow is closed and its delete record read before the next one opens, so each read finds
// exactly one record and the cases cannot mix.
TEST_F(FlowRecordTest, EachRowTypeHasItsLayoutAndItsDeleteRecordDiffersOnlyInTheFirstField) {
    LoadOk();
    for (const LayoutCase& c : LayoutCases()) {
        SCOPED_TRACE(c.name);
        UINT64 flow = OpenFlow(c.tuple, c.pid);
        ReadReply add = Read();
        ASSERT_EQ(add.status, STATUS_SUCCESS);
        ASSERT_EQ(add.count(), 1u);
        // A reply is a four-byte count followed by 64 bytes per record, so one record gives 68.
        EXPECT_EQ(add.information, 4u + 64u);
        EXPECT_THAT(add.record_bytes(0), ElementsAreArray(c.expected));

        CloseFlow(flow);
        ReadReply del = Read();
        ASSERT_EQ(del.count(), 1u);
        Bytes64 expected_del = c.expected;
        // The flag is a little-endian 1, so clearing its lowest byte makes the whole field 0. All
        // other bytes must match the add record, so a reader can pair the two by their contents.
        expected_del[0] = 0;
        EXPECT_THAT(del.record_bytes(0), ElementsAreArray(expected_del));
    }
}

TEST_F(FlowRecordTest, FillAndAssociationAreLogged) {
    LoadOk();
    Controller();
    size_t mark = Mark();
    UINT64 v4 = OpenFlow(FlowTuple(AF_INET, 6, V4(192, 168, 1, 10), 80, V4(10, 0, 0, 2), 5000), 0x1000004D2ull);
    UINT64 v6 = OpenFlow(FlowTuple(AF_INET6, 17, V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}), 546,
                                   V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), 547),
                         77);
    std::vector<std::string> expected = {
        Msg("Fill flow pid[4294968530] fid[" + std::to_string(v4) +
            "] family[2] proto[6] laddr:lport[C0A8010A:80] raddr:rport[0A000002:5000]"),
        Msg("Flow associate at established layId[52] calloutId[" + std::to_string(Tervane_flt.flow_estab_callout_idv4) +
            "]"),
        // IPv6 addresses do not fit the fields; UDP flows still show their remote port.
        Msg("Fill flow pid[77] fid[" + std::to_string(v6) +
            "] family[23] proto[17] laddr:lport[00000000:546] raddr:rport[00000000:547]"),
        Msg("Flow associate at established layId[54] calloutId[" + std::to_string(Tervane_flt.flow_estab_callout_idv6) +
            "]"),
    };
    EXPECT_EQ(LinesSince(mark), expected);

    // Every context is held by the flow under the flow-established callout of its family.
    auto contexts = fwp::flow_contexts(v6);
    ASSERT_EQ(contexts.size(), 1u);
    EXPECT_EQ(contexts[0].layer_id, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6);
    EXPECT_EQ(contexts[0].callout_id, Tervane_flt.flow_estab_callout_idv6);
}

// The reported member says whether the flow must reach the reader.
struct RejectCase {
    const char* name;
    fwp::Tuple tuple;
    bool reported;
};

TEST_F(FlowRecordTest, OnlyUnicastNonLoopbackTcpAndUdpFlowsAreReported) {
    fwp::Tuple flagged_loopback = TcpV4(1001);
    flagged_loopback.flags = FWP_CONDITION_FLAG_IS_LOOPBACK;
    fwp::Tuple multicast = FlowTuple(AF_INET, 17, V4(224, 0, 0, 251), 5353, V4(10, 0, 0, 2), 5353);
    multicast.local_address_type = NlatMulticast;
    const RejectCase cases[] = {
        {"Ipv4Loopback", FlowTuple(AF_INET, 6, V4(127, 0, 0, 1), 1002, V4(10, 0, 0, 2), 80), false},
        {"OtherAddressOf127Net", FlowTuple(AF_INET, 6, V4(127, 0, 0, 2), 1003, V4(10, 0, 0, 2), 80), true},
        {"Ipv6Loopback",
         FlowTuple(AF_INET6, 6, V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 1004,
                   V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), 80),
         false},
        {"Icmp", FlowTuple(AF_INET, 1, V4(192, 168, 1, 10), 0, V4(10, 0, 0, 2), 0), false},
        {"Icmpv6",
         FlowTuple(AF_INET6, 58, V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}), 0,
                   V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}), 0),
         false},
        {"LoopbackFlag", flagged_loopback, false},
        {"MulticastLocalAddress", multicast, false},
    };
    LoadOk();
    Controller();
    size_t pool = PoolBytes();
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = Mark();
        OpenFlow(c.tuple);
        OpenFlow(TcpV4(2000));  // a reported flow after it, so a read never parks
        ReadReply reply = Read();
        ASSERT_EQ(reply.status, STATUS_SUCCESS);
        ASSERT_EQ(reply.count(), c.reported ? 2u : 1u);
        FLOW_RECORD last = reply.record(reply.count() - 1);
        EXPECT_EQ(last.row.tcp4.local_port, PortField(2000));
        // A rejected flow is dropped silently: no message other than the reported flow's two.
        auto lines = LinesSince(mark);
        EXPECT_EQ(lines.size(), c.reported ? 4u : 2u) << ::testing::PrintToString(lines);
    }
    // Only the flows that were reported hold pool, as live contexts.
    size_t reported = std::size(cases);  // the markers
    for (const RejectCase& c : cases) reported += c.reported ? 1 : 0;
    EXPECT_EQ(PoolBytes(), pool + reported * sizeof(FLOW_CONTEXT));
}

// Creates the flow without the established step, so that the test can run that step twice for the
// same flow.
TEST_F(FlowRecordTest, AFlowThatHoldsAContextAlreadyIsNotReportedAgain) {
    LoadOk();
    fwp::Tuple tuple = TcpV4(3000);
    fwp::ClassifyValues auth(0);
    UINT64 flow = CreateFlowOnly(tuple, 55, &auth);
    Established(tuple, auth.meta);
    // Measured after the first classify, so it already includes the flow's one context.
    size_t pool = PoolBytes();
    size_t mark = Mark();

    // The platform hands the context back: nothing is allocated, nothing logged.
    Established(tuple, auth.meta);
    EXPECT_EQ(PoolBytes(), pool);
    EXPECT_THAT(LinesSince(mark), IsEmpty());
    EXPECT_THAT(pt::Assertions(), IsEmpty());

    ReadReply reply = Read();
    // Two classifies, but a single add record.
    EXPECT_EQ(reply.count(), 1u);
    CloseFlow(flow);
}

// Fails each of the two steps once, in the order the driver takes them, then shows that a third
// flow goes through normally.
TEST_F(FlowRecordTest, AFailedAllocationOrAssociationLeavesTheFlowUnreported) {
    LoadOk();
    Controller();
    size_t pool = PoolBytes();

    // The fault fires once only: the next flow gets past its allocation.
    pt::ArmFault("ExAllocatePoolWithTag:mirl", 0, 1);
    size_t mark = Mark();
    OpenFlow(TcpV4(4001));
    // The allocation comes before the fill, so no fill line appears.
    EXPECT_EQ(LinesSince(mark), std::vector<std::string>{Msg("Error: allocate memory for FLOW_CONTEXT failed.")});

    pt::ArmFault("FwpsFlowAssociateContext0", 0, 1, STATUS_INSUFFICIENT_RESOURCES);
    mark = Mark();
    OpenFlow(TcpV4(4002));
    auto lines = LinesSince(mark);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("Fill flow"));
    EXPECT_EQ(lines[1], Msg("Error: fail to associate context[0xc000009a] layerId[52]"));
    // Covers both failures. The context allocated for port 4002 must have been given back when its
    // association failed.
    EXPECT_EQ(PoolBytes(), pool);

    OpenFlow(TcpV4(4003));
    ReadReply reply = Read();
    // Neither failed flow left a record in the queue ahead of this one.
    ASSERT_EQ(reply.count(), 1u);
    EXPECT_EQ(reply.record(0).row.tcp4.local_port, PortField(4003));
}

// A packet this driver injected can reach an ALE classify: it is logged, and its flow is reported
// all the same. Neither classify touches the verdict.
TEST_F(FlowRecordTest, APacketInjectedByTheDriverIsLoggedAndItsFlowStillReported) {
    LoadOk();
    Controller();
    pt::WaitIdle();
    const struct {
        const char* name;
        bool reauth;
        const char* injected_msg;
        const char* associated_msg;
    } cases[] = {
        {"Established", false, "Injection established.", "Flow associate at established layId[52] calloutId["},
        {"Reauthorization", true, "Injection reauth.", "Flow associate at re-auth layId[48] calloutId["},
    };
    UINT16 port = 6000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new port each time makes a new flow. A flow that already holds a context would not be
        // reported again.
        fwp::Tuple tuple = TcpV4(port++);
        fwp::ClassifyValues auth(0);
        CreateFlowOnly(tuple, 42, &auth);
        // Reauthorization is classified with the authorization values themselves, the established
        // layer with values built from the same metadata.
        fwp::ClassifyValues values = c.reauth ? auth : EstablishedValues(tuple, auth.meta);

        NET_BUFFER_LIST* nbl = fwp::nbl_create(60);
        NET_BUFFER_LIST* clone = nullptr;
        ASSERT_EQ(FwpsAllocateCloneNetBufferList0(nbl, nullptr, nullptr, 0, &clone), STATUS_SUCCESS);
        // The completion frees only the clone. The original is released at the end of the loop
        // body.
        auto done = [](void*, NET_BUFFER_LIST* sent, BOOLEAN) { FwpsFreeCloneNetBufferList0(sent, 0); };
        // Sending the clone through the driver's own injection handle is what marks it as injected
        // by this driver.
        ASSERT_EQ(FwpsInjectTransportSendAsync0(Tervane_flt.injection_handle, nullptr, 0x5000, 0, nullptr, AF_INET, 1,
                                                clone, done, nullptr),
                  STATUS_SUCCESS);

        FWPS_CLASSIFY_OUT0 out;
        // A recognizable fill, so that a write to any field of the verdict shows in the comparison
        // below.
        memset(&out, 0xA5, sizeof(out));
        FWPS_CLASSIFY_OUT0 before = out;
        size_t mark = Mark();
        (c.reauth ? ale_reauth_classify : flow_estab_classify)(values.values(), &values.meta, clone, nullptr, 0, &out);
        auto lines = LinesSince(mark);
        ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0], Msg(c.injected_msg));
        EXPECT_THAT(lines[1], HasSubstr("Fill flow"));
        // Tests for a prefix, since the callout id that follows varies.
        EXPECT_EQ(lines[2].rfind(Msg(c.associated_msg), 0), 0u) << lines[2];
        EXPECT_EQ(memcmp(&out, &before, sizeof(out)), 0);
        // The clone shares the original's data, so its send must have completed before the
        // original is released.
        pt::WaitIdle();
        fwp::nbl_release(nbl);
    }
    EXPECT_EQ(Read().count(), std::size(cases));
}

// The flow still comes into being on the platform, but the stopped driver must neither allocate,
// log nor attach a context.
TEST_F(FlowRecordTest, NothingIsReportedOnceTheDriverStopped) {
    LoadOk();
    HANDLE h = Controller();
    Close(h);  // the cleanup stops the driver
    // Taken after the close, so the memory freed by the cleanup does not hide a new allocation.
    size_t pool = PoolBytes();
    size_t mark = Mark();
    UINT64 flow = OpenFlow(TcpV4(5000));
    EXPECT_EQ(PoolBytes(), pool);
    EXPECT_THAT(LinesSince(mark), IsEmpty());
    EXPECT_THAT(fwp::flow_contexts(flow), IsEmpty());
    CloseFlow(flow);
}

}  // namespace
}  // namespace mirlts_test
