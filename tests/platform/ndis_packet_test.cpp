// Packet lists: references and completion of absorbed packets, clones, injection state, and
// transport sends with their deferred completion.
#include <algorithm>

#include "fwp_fixture.h"

using namespace fwptest;
using platform::fwp::classify;
using platform::fwp::nbl_counts;
using platform::fwp::nbl_create;
using platform::fwp::nbl_release;
using platform::fwp::TransportSend;

namespace {

// What on_complete saw when a send finished. The list pointer is kept for comparison, while the
// status is copied out at that moment because the test frees the clone afterwards.
struct Completion {
    void* context;
    NET_BUFFER_LIST* nbl;
    NTSTATUS status;
};
// The completion routine is a plain function pointer and can capture nothing, so its results go
// into a variable at file level. It outlives each test, which is why SetUp empties it.
std::vector<Completion> g_completed;
void on_complete(void* context, NET_BUFFER_LIST* nbl, BOOLEAN) { g_completed.push_back({context, nbl, nbl->Status}); }

// Keeps two kinds of completion apart: g_completed holds sends whose completion routine ran,
// completed_ holds the cookies of stack packets that are finished. A test that mixes them up would
// check the wrong end of a clone's life.
class PacketTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        g_completed.clear();
        // The observer captures this, so TearDown has to take it out before the fixture object is
        // gone.
        platform::fwp::set_completion_observer(
            [this](UINT64 cookie, NET_BUFFER_LIST*) { completed_.push_back(cookie); });
        // Two handles let a test ask about the same packet both as its injector and as a stranger.
        ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_TRANSPORT, &self_), STATUS_SUCCESS);
        ASSERT_EQ(FwpsInjectionHandleCreate0(AF_INET, FWPS_INJECTION_TYPE_TRANSPORT, &other_), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Both handles must be valid here. A test that destroys one itself has to create it again
        // before it ends, or this expectation fails.
        EXPECT_EQ(FwpsInjectionHandleDestroy0(self_), STATUS_SUCCESS);
        EXPECT_EQ(FwpsInjectionHandleDestroy0(other_), STATUS_SUCCESS);
        platform::fwp::set_completion_observer(nullptr);
        EngineTest::TearDown();
    }

    NTSTATUS send(NET_BUFFER_LIST* clone, void* context, HANDLE h = nullptr) {
        UINT8 remote[4] = {10, 0, 0, 9};
        FWPS_TRANSPORT_SEND_PARAMS0 params{};
        params.remoteAddress = remote;
        return FwpsInjectTransportSendAsync0(h ? h : self_, nullptr, 0xE1, 0, &params, AF_INET, 1, clone, on_complete,
                                             context);
    }

    HANDLE self_ = nullptr, other_ = nullptr;
    std::vector<UINT64> completed_;
};

// The callout's reference keeps the packet alive after nbl_release: no cookie is reported and one
// reference is counted. Only dropping that reference lets cookie 5 through.
TEST_F(PacketTest, AbsorbedPacketCompletesWhenItsLastReferenceGoes) {
    NET_BUFFER_LIST* held = nullptr;
    ClassifyBody absorb = [&](auto, auto, void* data, auto, auto, FWPS_CLASSIFY_OUT0* out) {
        held = static_cast<NET_BUFFER_LIST*>(data);
        // The reference has to be taken inside the classify. Without it nothing would hold the
        // packet once the test calls nbl_release, and the later dereference would have nothing to
        // drop.
        FwpsReferenceNetBufferList0(held, TRUE);
        // Absorbing takes both the block action and the absorb flag. Clearing the write right
        // keeps filters evaluated later from replacing the decision.
        out->actionType = FWP_ACTION_BLOCK;
        out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
        out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
    };
    add({.weight = 1, .action = FWP_ACTION_CALLOUT_TERMINATING, .body = &absorb});
    NET_BUFFER_LIST* nbl = nbl_create(120, 0, /*cookie*/ 5);
    EXPECT_TRUE(classify(inbound_v4(), nbl).absorbed);
    nbl_release(nbl);
    EXPECT_TRUE(completed_.empty());
    EXPECT_EQ(nbl_counts().references, 1u);
    FwpsDereferenceNetBufferList0(held, FALSE);
    // The completion is looked for only once the platform is idle, so the test does not depend on
    // it running inside the dereference.
    platform::testing::WaitIdle();
    EXPECT_THAT(completed_, ::testing::ElementsAre(5u));
    EXPECT_EQ(nbl_counts().stack_lists, 0u);
}

// Releasing a source before its clone is recorded as a violation, yet the source is not completed
// at once: its cookie comes only after the clone is freed.
TEST_F(PacketTest, CloneSharesDataAndOutlivingItsSourceIsReported) {
    NET_BUFFER_LIST* nbl = nbl_create(std::vector<ULONG>{300}, 5, 1);
    NET_BUFFER_LIST* clone = nullptr;
    ASSERT_EQ(FwpsAllocateCloneNetBufferList0(nbl, nullptr, nullptr, 0, &clone), STATUS_SUCCESS);
    // The addresses are compared, not the bytes: a write through either list is visible in the
    // other.
    EXPECT_EQ(clone->FirstNetBuffer->Data, nbl->FirstNetBuffer->Data);
    EXPECT_EQ(NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(clone)), 300u);
    EXPECT_EQ(platform::fwp::nbl_user_priority(clone), 5);
    EXPECT_EQ(platform::fwp::nbl_cookie(clone), 1u);

    nbl_release(nbl);  // the source goes while its clone lives
    EXPECT_THAT(platform::testing::Violations(), ::testing::ElementsAre(::testing::HasSubstr("clone")));
    // The next check accepts exactly one record, so this one has to go first.
    platform::testing::ClearViolations();
    EXPECT_TRUE(completed_.empty()) << "kept until the clone is freed";
    FwpsFreeCloneNetBufferList0(clone, 0);
    platform::testing::WaitIdle();
    EXPECT_THAT(completed_, ::testing::ElementsAre(1u));

    // By now the pointer is just an address that no longer belongs to a live list, and the second
    // free must be recognised from that alone.
    FwpsFreeCloneNetBufferList0(clone, 0);  // twice
    EXPECT_THAT(platform::testing::Violations(),
                ::testing::ElementsAre(::testing::HasSubstr("not a live packet list")));
    platform::testing::ClearViolations();
}

// The memory of freed lists is used again: a new packet must not see an old one's bytes, and a
// clone freed a few lists ago must still be no live list.
TEST_F(PacketTest, ReusedListsStartCleanAndAStaleCloneIsStillRefused) {
    // Each length gets its own run of 200 packets, with a stale clone pointer made before it.
    for (ULONG length : {ULONG{120}, ULONG{300}}) {
        SCOPED_TRACE(length);
        NET_BUFFER_LIST* nbl = nbl_create(length);
        NET_BUFFER_LIST* stale = nullptr;
        ASSERT_EQ(FwpsAllocateCloneNetBufferList0(nbl, nullptr, nullptr, 0, &stale), STATUS_SUCCESS);
        // The clone goes before its source, so no violation is recorded here and the one expected
        // further down can only come from the second free.
        FwpsFreeCloneNetBufferList0(stale, 0);
        nbl_release(nbl);
        for (int i = 0; i < 200; ++i) {
            NET_BUFFER_LIST* next = nbl_create(length);
            NET_BUFFER* nb = next->FirstNetBuffer;
            // Counting as many zeros as there are bytes proves the whole packet is clean. The fill
            // with 0xAB below dirties it before release, so any memory handed out again without
            // being cleared would fail this count in a later round.
            ASSERT_EQ(std::count(nb->Data, nb->Data + nb->DataLength, 0), (ptrdiff_t)length) << "packet " << i;
            std::fill(nb->Data, nb->Data + nb->DataLength, 0xAB);
            nbl_release(next);
            // At this point eleven lists, rounds 0 to 10, have been created and released since the
            // clone was freed, giving its memory the chance to be used again. The old pointer must
            // still be refused.
            if (i == 10) {
                FwpsFreeCloneNetBufferList0(stale, 0);
                EXPECT_THAT(platform::testing::Violations(),
                            ::testing::ElementsAre(::testing::HasSubstr("not a live packet list")));
                platform::testing::ClearViolations();
            }
        }
    }
    platform::testing::WaitIdle();
    EXPECT_EQ(nbl_counts().stack_lists, 0u);
}

// A list is checked by its address alone: nothing near a live list passes for one.
TEST_F(PacketTest, PointersThatAreNoLiveListAreRefused) {
    // Both lists stay live through the loop, so the cases can point into and around real lists
    // instead of at arbitrary addresses.
    NET_BUFFER_LIST* bare = platform::fwp::nbl_create_unbacked(60, 0, 1);
    NET_BUFFER_LIST* backed = nbl_create(60);
    NET_BUFFER_LIST on_stack{};
    struct Case {
        const char* what;
        const void* pointer;
    };
    const Case cases[] = {
        {"a list of the driver's own making", &on_stack},
        {"the middle of a live list", reinterpret_cast<const char*>(bare) + 8},
        {"a live list's net buffer", bare->FirstNetBuffer},
        {"a live list's data", backed->FirstNetBuffer->Data},
        {"null", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FwpsReferenceNetBufferList0(static_cast<NET_BUFFER_LIST*>(const_cast<void*>(c.pointer)), FALSE);
        // Each pointer must leave exactly one record. Clearing it afterwards keeps one case from
        // being counted in the next.
        EXPECT_THAT(platform::testing::Violations(), ::testing::ElementsAre(::testing::HasSubstr("NET_BUFFER_LIST")));
        platform::testing::ClearViolations();
    }
    // The five refused calls must have changed nothing: no reference was counted, and only the two
    // real lists exist.
    EXPECT_EQ(nbl_counts().references, 0u);
    EXPECT_EQ(nbl_counts().stack_lists, 2u);
    nbl_release(bare);
    nbl_release(backed);
}

// The check reports what is left without cleaning it up: the clone and the reference can still be
// given back normally afterwards, and the same check then passes. The clone is not counted as a
// reference, so each record says 1.
TEST_F(PacketTest, LeftoverReferencesAndClonesAreReported) {
    NET_BUFFER_LIST* nbl = nbl_create(10);
    NET_BUFFER_LIST* clone = nullptr;
    FwpsReferenceNetBufferList0(nbl, FALSE);
    ASSERT_EQ(FwpsAllocateCloneNetBufferList0(nbl, nullptr, nullptr, 0, &clone), STATUS_SUCCESS);
    EXPECT_FALSE(platform::fwp::check_packet_leftovers());
    EXPECT_THAT(platform::testing::Violations(),
                ::testing::ElementsAre(::testing::HasSubstr("1 packet clone(s) never freed"),
                                       ::testing::HasSubstr("1 packet reference(s) never dropped")));
    platform::testing::ClearViolations();
    FwpsFreeCloneNetBufferList0(clone, 0);
    FwpsDereferenceNetBufferList0(nbl, FALSE);
    nbl_release(nbl);
    EXPECT_TRUE(platform::fwp::check_packet_leftovers());
}

// A send is only queued by the call. When the platform goes idle, the handler sees the clone as a
// packet entering the stack again, and the completion routine then hands it back to the test,
// which frees it.
TEST_F(PacketTest, InjectedCloneReentersTheStackAndCompletesLater) {
    std::vector<FWPS_PACKET_INJECTION_STATE> states;
    std::vector<TransportSend> sends;
    // The handler captures locals of this test by reference, so it is removed before the test
    // returns.
    platform::fwp::set_transport_send_handler([&](const TransportSend& s) {
        sends.push_back(s);
        states.push_back(FwpsQueryPacketInjectionState0(self_, s.nbl, nullptr));
        states.push_back(FwpsQueryPacketInjectionState0(other_, s.nbl, nullptr));
        // A callout taking the injected clone again and cloning it.
        NET_BUFFER_LIST* again = nullptr;
        EXPECT_EQ(FwpsAllocateCloneNetBufferList0(s.nbl, nullptr, nullptr, 0, &again), STATUS_SUCCESS);
        // A clone of an injected clone was not itself injected, but it keeps the history: the
        // answer is PREVIOUSLY_INJECTED_BY_SELF. A callout can use this to recognise its own
        // traffic after another one has cloned it.
        states.push_back(FwpsQueryPacketInjectionState0(self_, again, nullptr));
        FwpsFreeCloneNetBufferList0(again, 0);
        return STATUS_SUCCESS;
    });
    NET_BUFFER_LIST* nbl = nbl_create(64, 0, 3);
    EXPECT_EQ(FwpsQueryPacketInjectionState0(self_, nbl, nullptr), FWPS_PACKET_NOT_INJECTED);
    NET_BUFFER_LIST* clone = nullptr;
    ASSERT_EQ(FwpsAllocateCloneNetBufferList0(nbl, nullptr, nullptr, 0, &clone), STATUS_SUCCESS);
    // Only the address matters: it has to come back unchanged as the completion's context.
    int ctx = 0;
    ASSERT_EQ(send(clone, &ctx), STATUS_SUCCESS);
    EXPECT_TRUE(g_completed.empty()) << "never inside the send call";
    EXPECT_TRUE(sends.empty());
    EXPECT_EQ(nbl_counts().sends_in_flight, 1u);

    platform::testing::WaitIdle();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].endpoint_handle, 0xE1u);
    EXPECT_EQ(sends[0].cookie, 3u);
    EXPECT_TRUE(sends[0].has_remote_address);
    EXPECT_EQ(sends[0].remote_address[3], 9);
    EXPECT_THAT(states, ::testing::ElementsAre(FWPS_PACKET_INJECTED_BY_SELF, FWPS_PACKET_INJECTED_BY_OTHER,
                                               FWPS_PACKET_PREVIOUSLY_INJECTED_BY_SELF));
    ASSERT_EQ(g_completed.size(), 1u);
    EXPECT_EQ(g_completed[0].context, &ctx);
    EXPECT_EQ(g_completed[0].nbl, clone);
    EXPECT_EQ(g_completed[0].status, STATUS_SUCCESS);
    // Completion does not free the clone. The sender does, and before releasing the source, since
    // the opposite order is a violation.
    FwpsFreeCloneNetBufferList0(clone, 0);
    nbl_release(nbl);
    platform::fwp::set_transport_send_handler(nullptr);
}

// A refused or failed send leaves the clone with the caller, so one clone serves for every attempt
// here until a send is accepted.
TEST_F(PacketTest, RefusedSendsAndDestroyFinishingQueuedSends) {
    NET_BUFFER_LIST* nbl = nbl_create(64);
    NET_BUFFER_LIST* clone = nullptr;
    ASSERT_EQ(FwpsAllocateCloneNetBufferList0(nbl, nullptr, nullptr, 0, &clone), STATUS_SUCCESS);
    EXPECT_EQ(send(clone, nullptr, reinterpret_cast<HANDLE>(0x1234)), STATUS_INVALID_HANDLE);
    EXPECT_EQ(send(nbl, nullptr), STATUS_INVALID_PARAMETER) << "the stack's own list";
    EXPECT_THAT(platform::testing::Violations(), ::testing::ElementsAre(::testing::HasSubstr("not a clone")));
    platform::testing::ClearViolations();
    // The fault covers a single call: the first send below gets STATUS_NO_MEMORY and the second,
    // with the same clone, is accepted.
    platform::testing::ArmFault("FwpsInjectTransportSendAsync0", 0, 1, STATUS_NO_MEMORY);
    EXPECT_EQ(send(clone, nullptr), STATUS_NO_MEMORY);
    ASSERT_EQ(send(clone, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(send(clone, nullptr), STATUS_INVALID_PARAMETER) << "already in flight";
    EXPECT_THAT(platform::testing::Violations(), ::testing::ElementsAre(::testing::HasSubstr("in flight")));
    platform::testing::ClearViolations();

    // The accepted send is still queued, and no WaitIdle comes between this call and the count, so
    // destroying the handle has to finish it.
    ASSERT_EQ(FwpsInjectionHandleDestroy0(self_), STATUS_SUCCESS);
    EXPECT_EQ(g_completed.size(), 1u) << "destroy finished the queued send";
    // TearDown destroys self_ and expects success, so it needs a live handle again.
    ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_TRANSPORT, &self_), STATUS_SUCCESS);
    // Going idle afterwards must not complete the same send a second time, so the count stays at
    // 1.
    platform::testing::WaitIdle();
    EXPECT_EQ(g_completed.size(), 1u);
    FwpsFreeCloneNetBufferList0(clone, 0);
    nbl_release(nbl);
}

}  // namespace
