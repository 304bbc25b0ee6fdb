#include "tx_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class PendedPacket : public TxFixture {
protected:
    // The parameter is a reference to an array of exactly 16, so a field of another size does not
    // compile. The copy lets the matchers compare and print the whole address.
    std::vector<UINT8> Bytes16(const UINT8 (&b)[16]) { return std::vector<UINT8>(b, b + 16); }

    // Holds one packet of the flow (with control data when given), lets the worker send it, and
    // returns what left.
    std::vector<WireOut> HoldAndSend(const Flow& f, std::span<const UINT8> control = {}) {
        // Absorbed means the driver took the packet over; what leaves later is a clone injected by
        // the worker.
        fwp::Verdict v = SendValues(OutValues(f, 20, control), 120);
        EXPECT_TRUE(v.absorbed);
        // One interval earns the worker a quota of one packet, which is enough for the single one
        // held here. The returned wire log is not reset, so a second call in the same test returns
        // both packets.
        pt::Advance(Tervane_flt.shaping.lowq_tx_interval);
        return Wire();
    }

    // Call it only after the worker has run or the classify has failed, since a packet still
    // queued holds a reference. The records' own pool, mirl, is not checked here; a test that
    // needs it compares the count with one taken beforehand.
    void ExpectNothingHeld() {
        fwp::NblCounts n = fwp::nbl_counts();
        EXPECT_EQ(n.clones, 0u);
        EXPECT_EQ(n.references, 0u);
        EXPECT_EQ(n.sends_in_flight, 0u);
        EXPECT_EQ(n.stack_lists, 0u);
        EXPECT_EQ(pt::PoolOutstanding("Ddcd").count, 0u);
        EXPECT_EQ(Queued(), 0u);
    }
};

TEST_F(PendedPacket, LayerLookups) {
    pt::ExpectAssertion("0");
    struct Case {
        UINT16 layer;
        UINT16 family;
        UINT32 local, remote, lport, rport, proto;
    };
    const UINT32 N = LAYER_FIELD_NONE;
    const Case cases[] = {
        {12, AF_INET, 1, 2, 4, 5, 0},
        {14, AF_INET6, 1, 2, 4, 5, 0},
        {16, AF_INET, 1, 3, 4, 5, 0},
        {18, AF_INET6, 1, 3, 4, 5, 0},
        {44, AF_INET, 2, 6, 4, 7, 5},
        {46, AF_INET6, 2, 6, 4, 7, 5},
        {48, AF_INET, 2, 6, 4, 7, 5},
        {50, AF_INET6, 2, 6, 4, 7, 5},
        {52, AF_INET, 2, 6, 4, 7, 5},
        {54, AF_INET6, 2, 6, 4, 7, 5},
        // The discard layers and everything else: nothing, with an assertion each.
        {13, 0, N, N, N, N, N},
        {15, 0, N, N, N, N, N},
        {17, 0, N, N, N, N, N},
        {19, 0, N, N, N, N, N},
        {0, 0, N, N, N, N, N},
        {56, 0, N, N, N, N, N},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layer);
        size_t since = pt::Assertions().size();
        EXPECT_EQ(layer_address_family(c.layer), c.family);
        UINT32 local = 1, remote = 1, lport = 1, rport = 1, proto = 1;
        layer_tuple_field_indexes(c.layer, &local, &remote, &lport, &rport, &proto);
        EXPECT_EQ(local, c.local);
        EXPECT_EQ(remote, c.remote);
        EXPECT_EQ(lport, c.lport);
        EXPECT_EQ(rport, c.rport);
        EXPECT_EQ(proto, c.proto);
        auto asserts = pt::Assertions(since);
        if (c.family != 0) {
            EXPECT_THAT(asserts, IsEmpty());
        } else {
            ASSERT_EQ(asserts.size(), 2u);
            for (const auto& a : asserts) {
                EXPECT_EQ(a.expr, "0");
                EXPECT_EQ(a.file, "misc.cpp");
            }
        }
    }
}

TEST_F(PendedPacket, RecordCopiesTupleAndMetadata) {
    struct Case {
        const char* name;
        Flow flow;
        std::vector<UINT8> local, remote;
    };
    Flow v4 = V4Flow(443, 50000);
    Flow v6 = V6Flow(443, 50000);
    const Case cases[] = {
        {"IPv4: network order, zero filled",
         v4,
         {10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {192, 168, 1, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"IPv6: unchanged",
         v6,
         {v6.tuple.local.begin(), v6.tuple.local.end()},
         {v6.tuple.remote.begin(), v6.tuple.remote.end()}},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        c.flow.endpoint = 0x1234567890ull;
        c.flow.compartment = 7;
        c.flow.scope = 0x10000003;
        fwp::ClassifyValues v = OutValues(c.flow, 20);
        NET_BUFFER_LIST* nbl = fwp::nbl_create(120, 0, 1);
        UINT16 family = layer_address_family(v.layer_id());
        PENDED_PACKET* p = alloc_and_init_pended_packet(v.values(), &v.meta, family, nbl, 1, FWP_DIRECTION_OUTBOUND);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->address_family, c.flow.tuple.family);
        EXPECT_EQ(p->type, 1u);
        EXPECT_EQ(p->direction, (UINT32)FWP_DIRECTION_OUTBOUND);
        EXPECT_EQ(p->protocol, 6u);
        EXPECT_EQ(p->net_buffer_list, nbl);
        EXPECT_EQ(p->compartment_id, 7u);
        EXPECT_EQ(p->endpoint_handle, 0x1234567890ull);
        EXPECT_EQ(p->remote_scope_id.Value, 0x10000003u);
        EXPECT_THAT(Bytes16(p->local_addr), ElementsAreArray(c.local));
        EXPECT_THAT(Bytes16(p->remote_addr), ElementsAreArray(c.remote));
        const UINT8* rport = (const UINT8*)&p->remote_port;
        const UINT8* lport = (const UINT8*)&p->local_port;
        EXPECT_EQ(rport[0], 0x01);
        EXPECT_EQ(rport[1], 0xBB);
        EXPECT_EQ(lport[0], 0xC3);
        EXPECT_EQ(lport[1], 0x50);
        EXPECT_EQ(p->control_data, nullptr);
        EXPECT_EQ(p->control_data_length, 0u);
        EXPECT_EQ(fwp::nbl_counts().references, 1u);
        free_pended_packet(p);
        EXPECT_EQ(fwp::nbl_counts().references, 0u);
        fwp::nbl_release(nbl);
    }
    EXPECT_THAT(pt::Assertions(), IsEmpty());
}

TEST_F(PendedPacket, MissingMetadataFieldsAreAssertedAndCopiedAnyway) {
    pt::ExpectAssertion("FWPS_IS_METADATA_FIELD_PRESENT(in_meta_values, FWPS_METADATA_FIELD_COMPARTMENT_ID)");
    pt::ExpectAssertion(
        "FWPS_IS_METADATA_FIELD_PRESENT( in_meta_values, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE)");
    fwp::ClassifyValues v = OutValues(V4Flow(443), 20);
    v.meta.currentMetadataValues &=
        ~(FWPS_METADATA_FIELD_COMPARTMENT_ID | FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE);
    NET_BUFFER_LIST* nbl = fwp::nbl_create(120);
    PENDED_PACKET* p = alloc_and_init_pended_packet(v.values(), &v.meta, AF_INET, nbl, 1, FWP_DIRECTION_OUTBOUND);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->compartment_id, 1u);
    EXPECT_EQ(p->endpoint_handle, 0x5000u);
    auto asserts = pt::Assertions();
    ASSERT_EQ(asserts.size(), 2u);
    EXPECT_EQ(asserts[0].expr, "FWPS_IS_METADATA_FIELD_PRESENT(in_meta_values, FWPS_METADATA_FIELD_COMPARTMENT_ID)");
    EXPECT_EQ(asserts[1].expr,
              "FWPS_IS_METADATA_FIELD_PRESENT( in_meta_values, FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE)");
    free_pended_packet(p);
    fwp::nbl_release(nbl);
}

TEST_F(PendedPacket, SendCarriesTheRecordsParameters) {
    ShapingOn();
    AddLowq(443);
    AddLowq(443, true);
    Flow f = V4Flow(443);
    // These differ from the 1 and 0x5000 that an unchanged flow carries, so a send that did not
    // use the record's values would show.
    f.endpoint = 0xE1;
    f.compartment = 3;
    f.scope = 9;
    std::vector<WireOut> wire = HoldAndSend(f);
    ASSERT_EQ(wire.size(), 1u);
    const fwp::TransportSend& s = wire[0].send;
    EXPECT_TRUE(wire[0].injected);
    EXPECT_EQ(s.injection_handle, Tervane_flt.injection_handle);
    EXPECT_EQ(s.endpoint_handle, 0xE1u);
    EXPECT_EQ(s.family, AF_INET);
    EXPECT_EQ(s.compartment, 3u);
    EXPECT_EQ(s.remote_scope.Value, 9u);
    ASSERT_TRUE(s.has_remote_address);
    // An IPv4 address fills only the first four bytes of the send's address buffer.
    EXPECT_THAT(std::vector<UINT8>(s.remote_address.begin(), s.remote_address.begin() + 4),
                ElementsAre(192, 168, 1, 10));
    EXPECT_THAT(s.control_data, IsEmpty());

    Flow f6 = V6Flow(443);
    wire = HoldAndSend(f6);
    // The log still holds the IPv4 packet, so the IPv6 one is at index 1.
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[1].send.family, AF_INET6);
    EXPECT_EQ(wire[1].send.remote_address, f6.tuple.remote);
    ExpectNothingHeld();
}

TEST_F(PendedPacket, ControlDataIsCopiedDuringTheClassify) {
    ShapingOn();
    AddLowq(443);
    std::vector<UINT8> control(40);
    // Every byte is different, from 0x30 to 0x57, so a shifted or shortened copy cannot compare
    // equal.
    for (size_t i = 0; i < control.size(); ++i) control[i] = (UINT8)(0x30 + i);
    {
        fwp::ClassifyValues v = OutValues(V4Flow(443), 20, control);
        EXPECT_TRUE(SendValues(v, 120).absorbed);
        // The stack's metadata is gone once the classify returns.
        memset(const_cast<UINT8*>(v.control_data().data()), 0, v.control_data().size());
    }
    // One buffer of exactly the 40 bytes given, alive for as long as the packet waits.
    EXPECT_EQ(pt::PoolOutstanding("Ddcd").count, 1u);
    EXPECT_EQ(pt::PoolOutstanding("Ddcd").bytes, 40u);
    pt::Advance(Tervane_flt.shaping.lowq_tx_interval);
    ASSERT_EQ(Wire().size(), 1u);
    EXPECT_EQ(Wire()[0].send.control_data, control);
    ExpectNothingHeld();
}

TEST_F(PendedPacket, ControlDataMarkedButEmptyIsHeldWithoutIt) {
    pt::ExpectAssertion("in_meta_values->controlDataLength > 0");
    ShapingOn();
    AddLowq(443);
    fwp::ClassifyValues v = OutValues(V4Flow(443), 20);
    // The field is marked present with length zero: the assertion fires, no buffer is allocated
    // and the packet is held all the same.
    v.meta.currentMetadataValues |= FWPS_METADATA_FIELD_TRANSPORT_CONTROL_DATA;
    v.meta.controlDataLength = 0;
    EXPECT_TRUE(SendValues(v, 120).absorbed);
    auto asserts = pt::Assertions();
    ASSERT_EQ(asserts.size(), 1u);
    EXPECT_EQ(asserts[0].expr, "in_meta_values->controlDataLength > 0");
    EXPECT_EQ(pt::PoolOutstanding("Ddcd").count, 0u);
    pt::Advance(Tervane_flt.shaping.lowq_tx_interval);
    ASSERT_EQ(Wire().size(), 1u);
    EXPECT_THAT(Wire()[0].send.control_data, IsEmpty());
    ExpectNothingHeld();
}

TEST_F(PendedPacket, AllocationFailureDropsThePacket) {
    ShapingOn();
    AddLowq(443);
    std::vector<UINT8> control(16, 0x11);
    // The first fault stops the record itself. The second hits when the record exists and already
    // refers to the packet, so that one has to be undone.
    for (const char* fault : {"ExAllocatePoolWithTag:mirl", "ExAllocatePoolWithTag:Ddcd"}) {
        SCOPED_TRACE(fault);
        pt::ArmFault(fault, 0, 1);
        size_t mark = Mark();
        fwp::Verdict v = SendValues(OutValues(V4Flow(443), 20, control), 120);
        pt::ClearFaults();
        EXPECT_EQ(v.action, FWP_ACTION_BLOCK);
        EXPECT_FALSE(v.absorbed);
        // With the write right gone, a filter of lower weight cannot turn the block into a permit.
        EXPECT_EQ(v.rights & FWPS_RIGHT_ACTION_WRITE, 0u);
        EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("Warning: fail to alloc_and_init_pended_packet")));
        pt::WaitIdle();
        // The half-built record gave its reference back: the stack's packet completed.
        EXPECT_EQ(Completed().size(), 1u);
        // The next fault has to count its own completion from zero.
        completed_.clear();
        ExpectNothingHeld();
    }
}

// Here the classify has already succeeded and the stack has let go of the packet, so the worker
// can only drop it. The original must complete and the record, its control data and any clone must
// be freed.
TEST_F(PendedPacket, CloneOrSendFailureReleasesEverything) {
    ShapingOn();
    AddLowq(443);
    for (const char* fault : {"FwpsAllocateCloneNetBufferList0", "FwpsInjectTransportSendAsync0"}) {
        SCOPED_TRACE(fault);
        // The pool is not empty at this point, so the record is checked against this count and not
        // against zero.
        size_t mirl = pt::PoolOutstanding("mirl").count;
        std::vector<UINT8> control(24, 0x22);
        EXPECT_TRUE(SendValues(OutValues(V4Flow(443), 20, control), 120).absorbed);
        UINT64 cookie = last_cookie_;
        pt::ArmFault(fault, 0, 1);
        pt::Advance(Tervane_flt.shaping.lowq_tx_interval);
        // Shows that the worker reached the armed call, so the empty wire below is the result of
        // that failure.
        EXPECT_EQ(pt::FaultHits(fault), 1u);
        pt::ClearFaults();
        EXPECT_THAT(Wire(), IsEmpty());
        EXPECT_EQ(sends_, 0u);  // a refused send never reaches the stack nor completes
        EXPECT_THAT(Completed(), ElementsAre(cookie));
        completed_.clear();
        EXPECT_EQ(pt::PoolOutstanding("mirl").count, mirl);
        ExpectNothingHeld();
    }
}

TEST_F(PendedPacket, StackFailureOfAnAcceptedSendIsNotRetried) {
    ShapingOn();
    AddLowq(443);
    send_status_ = STATUS_UNSUCCESSFUL;
    EXPECT_TRUE(Send(V4Flow(443)).absorbed);
    // Five intervals would give the worker time for several more attempts; the count of sends
    // stays at one.
    pt::Advance(Tervane_flt.shaping.lowq_tx_interval * 5);
    // The send is counted because the stack accepted it, yet it is missing from the wire because
    // it then failed.
    EXPECT_EQ(sends_, 1u);
    EXPECT_THAT(Wire(), IsEmpty());
    EXPECT_EQ(Completed().size(), 1u);
    ExpectNothingHeld();
}

}  // namespace
}  // namespace mirlts_test
