#include "tx_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TxFilter : public TxFixture {
protected:
    // The result points into snap, so the snapshot must outlive it. Passing a temporary snapshot
    // works only where the pointer is compared with nullptr in the same expression. An unknown id
    // gives nullptr.
    const fwp::FilterInfo* FindFilter(const fwp::EngineSnapshot& snap, UINT64 id) {
        for (const auto& f : snap.filters)
            if (f.id == id) return &f;
        return nullptr;
    }
};

TEST_F(TxFilter, EightCalloutsAtTheirLayers) {
    struct Expect {
        const GUID* key;
        const char* layer;
        // A pointer rather than a value, so the loop reads the id that registration stored in
        // Tervane_flt.
        UINT32* id;
    };
    // The row order matters: it is the registration order, with both low-queue callouts after the
    // six priority ones. Sorting the rows by IP version would break the rising-id check below.
    const Expect expect[] = {
        {&MIRLTS_CALLOUT_TX_PRIO2_V4, "OUTBOUND_TRANSPORT_V4", &Tervane_flt.tx_prio2_callout_idv4},
        {&MIRLTS_CALLOUT_TX_PRIO4_V4, "OUTBOUND_TRANSPORT_V4", &Tervane_flt.tx_prio4_callout_idv4},
        {&MIRLTS_CALLOUT_TX_PRIO6_V4, "OUTBOUND_TRANSPORT_V4", &Tervane_flt.tx_prio6_callout_idv4},
        {&MIRLTS_CALLOUT_TX_PRIO2_V6, "OUTBOUND_TRANSPORT_V6", &Tervane_flt.tx_prio2_callout_idv6},
        {&MIRLTS_CALLOUT_TX_PRIO4_V6, "OUTBOUND_TRANSPORT_V6", &Tervane_flt.tx_prio4_callout_idv6},
        {&MIRLTS_CALLOUT_TX_PRIO6_V6, "OUTBOUND_TRANSPORT_V6", &Tervane_flt.tx_prio6_callout_idv6},
        {&MIRLTS_CALLOUT_TX_LOWQ_V4, "OUTBOUND_TRANSPORT_V4", &Tervane_flt.tx_lowq_callout_idv4},
        {&MIRLTS_CALLOUT_TX_LOWQ_V6, "OUTBOUND_TRANSPORT_V6", &Tervane_flt.tx_lowq_callout_idv6},
    };
    // Kept in a local because found points into this vector after the inner loop has ended.
    auto callouts = fwp::engine_snapshot().callouts;
    UINT32 previous = 0;
    for (const Expect& e : expect) {
        SCOPED_TRACE(fwp::guid_to_string(*e.key));
        // Zero means that no id was stored. Stopping here also keeps the search below from looking
        // for an id that was not assigned.
        ASSERT_NE(*e.id, 0u);
        // Registered in this order, so the run-time ids rise.
        EXPECT_GT(*e.id, previous);
        previous = *e.id;
        const fwp::CalloutInfo* found = nullptr;
        for (const auto& c : callouts)
            if (c.id == *e.id) found = &c;
        ASSERT_NE(found, nullptr);
        // The two flags cover separate steps, registering the callout's functions and adding its
        // object to the engine; a callout needs both.
        EXPECT_TRUE(found->registered && found->added);
        EXPECT_EQ(found->key, *e.key);
        EXPECT_EQ(found->layer, e.layer);
        EXPECT_EQ(found->name, "Transport Tervane TX Filter");
        EXPECT_EQ(found->description, "Tervane outbound transport traffic shaping");
    }
}

TEST_F(TxFilter, OtherPriorityRegistersNothing) {
    UINT32 id = 77;
    size_t before = fwp::engine_snapshot().callouts.size();
    size_t mark = Mark();
    EXPECT_EQ(
        register_tx_callout(&FWPM_LAYER_OUTBOUND_TRANSPORT_V4, &MIRLTS_CALLOUT_TX_PRIO2_V4, 3, control_device, &id),
        STATUS_SUCCESS);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(fwp::engine_snapshot().callouts.size(), before);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("Warning: txq priority 3 needn't be tagged.")));
}

TEST_F(TxFilter, RegistrationFailuresAreReportedAndUnwound) {
    // A key made up for this test, so the check at the end of the loop can tell this callout from
    // those registered when the driver loaded.
    const GUID key = {0x11112222, 0x3333, 0x4444, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case {
        const char* fault;
        std::string line;
    };
    const Case cases[] = {{"FwpsCalloutRegister0", Msg("Fail to register tx callouts [0xc0000001]")},
                          {"FwpmCalloutAdd0", Msg("Fail to add callouts [0xc0000001]")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Makes the named engine call fail. No status is passed, and the default is
        // STATUS_UNSUCCESSFUL, the 0xc0000001 seen in both log lines.
        pt::ArmFault(c.fault, 0, 1);
        UINT32 id = 0;
        size_t mark = Mark();
        EXPECT_EQ(register_tx_callout(&FWPM_LAYER_OUTBOUND_TRANSPORT_V4, &key, 4, control_device, &id),
                  STATUS_UNSUCCESSFUL);
        EXPECT_EQ(id, 0u);
        EXPECT_THAT(LinesSince(mark), ElementsAre(c.line));
        // Matters most in the second case: there registration has already succeeded when the add
        // fails, so the driver has to unregister again. The engine may still list the key, but not
        // as registered.
        for (const auto& co : fwp::engine_snapshot().callouts) EXPECT_FALSE(co.key == key && co.registered);
    }
}

TEST_F(TxFilter, FilterCarriesWeightCalloutContextAndConditions) {
    struct Case {
        UINT32 priority;
        bool v6;
        // The weight rises by one for each step of two in priority, from 13 for the low queue:
        // priority 4 gives 13 + 4 / 2 = 15. The engine tries heavier filters first, so this order
        // decides which rule wins.
        UINT64 weight;
        const GUID* callout;
    };
    const Case cases[] = {
        {0, false, 13, &MIRLTS_CALLOUT_TX_LOWQ_V4},  {2, false, 14, &MIRLTS_CALLOUT_TX_PRIO2_V4},
        {4, false, 15, &MIRLTS_CALLOUT_TX_PRIO4_V4}, {6, false, 16, &MIRLTS_CALLOUT_TX_PRIO6_V4},
        {0, true, 13, &MIRLTS_CALLOUT_TX_LOWQ_V6},   {6, true, 16, &MIRLTS_CALLOUT_TX_PRIO6_V6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "priority " << c.priority << (c.v6 ? " v6" : " v4"));
        // AddTx puts all of these on the high-priority list, priority 0 included, so the low-queue
        // callout expected for priority 0 must come from the rule's priority and not from the
        // list.
        UINT64 id = AddTx(TxRule(c.priority, 443, true, c.v6));
        auto snap = fwp::engine_snapshot();
        const fwp::FilterInfo* f = FindFilter(snap, id);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->layer, c.v6 ? "OUTBOUND_TRANSPORT_V6" : "OUTBOUND_TRANSPORT_V4");
        EXPECT_EQ(f->sublayer, MIRLTS_SUBLAYER_KEY);
        EXPECT_EQ(f->weight, c.weight);
        EXPECT_EQ(f->action, "CALLOUT_TERMINATING");
        EXPECT_EQ(f->callout_key, *c.callout);
        EXPECT_EQ(f->name, "Transport Tervane TX Filter");
        EXPECT_EQ(f->description, "Tervane outbound transport traffic shaping");
        // Fatal, because the checks below index both conditions.
        ASSERT_EQ(f->conditions.size(), 2u);
        EXPECT_EQ(f->conditions[0].field, "IP_PROTOCOL");
        EXPECT_EQ(f->conditions[1].field, "IP_REMOTE_PORT");
        EXPECT_EQ(f->conditions[1].value, 443u);
        // The filter's context is the address of the driver's slot. This is the link from an
        // engine filter back to its rule, so a slot must stay in place while its filter exists.
        const FILTER_SLOT* slot = (const FILTER_SLOT*)(uintptr_t)f->raw_context;
        EXPECT_EQ(slot->tx_filter_id, id);
        // Masked, because the installed field may carry other bits as well.
        EXPECT_EQ(slot->installed & SLOT_INSTALLED_TX, SLOT_INSTALLED_TX);
        EXPECT_EQ(slot->rule.priority, c.priority);
    }
    // None of the filters was deleted in the loop, so all six cases still hold a slot. In-use and
    // free counts must add up to the pool size.
    EXPECT_EQ(Tervane_flt.tx_filters_in_use_cnt, 6);
    EXPECT_EQ(Tervane_flt.tx_filters_free_cnt, MAX_SW_TX_FILTERS_COUNT - 6);
}

// Outbound tagging by priority and segment shape.
TEST_F(TxFilter, TaggingByPriorityAndHeader) {
    struct Case {
        const char* name;
        UINT32 priority;
        bool tag;
        ULONG header;
        ULONG payload;
        UINT8 expect;
    };
    // With the tag flag set, a packet takes the rule's priority, except that a bare 20-byte header
    // goes out with 6. A 32-byte header without payload is not such a packet and keeps 2 or 4.
    // With the flag clear the priority stays 0, even for a bare header.
    const Case cases[] = {
        {"prio 2 data segment", 2, true, 20, 100, 2},
        {"prio 2 bare header", 2, true, 20, 0, 6},
        {"prio 2 header with options, no payload", 2, true, 32, 0, 2},
        {"prio 2 flag clear", 2, false, 20, 100, 0},
        {"prio 2 bare header, flag clear", 2, false, 20, 0, 0},
        {"prio 4 data segment", 4, true, 20, 100, 4},
        {"prio 4 bare header", 4, true, 20, 0, 6},
        {"prio 4 header with options, no payload", 4, true, 32, 0, 4},
        {"prio 4 flag clear", 4, false, 20, 100, 0},
        {"prio 6 data segment", 6, true, 20, 100, 6},
        {"prio 6 bare header", 6, true, 20, 0, 6},
        {"prio 6 flag clear", 6, false, 20, 100, 0},
    };
    UINT16 port = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filters from earlier cases remain installed, so each case gets its own port, 1001 for
        // the first. On a shared port a heavier filter from another case could decide the result.
        ++port;
        AddTx(TxRule(c.priority, port, c.tag));
        fwp::Verdict v = Send(V4Flow(port), c.payload, c.header);
        EXPECT_EQ(v.action, FWP_ACTION_PERMIT);
        EXPECT_FALSE(v.absorbed);
        // Guards back(), which is undefined on an empty vector.
        ASSERT_FALSE(Wire().empty());
        EXPECT_EQ(Wire().back().priority, c.expect);
    }
}

// Calls classify directly instead of Send, because the chain has to be inspected after the verdict
// and Send releases its packet before returning.
TEST_F(TxFilter, TagKeepsTheRestOfThe8021QInfoAndMarksOnlyTheFirstList) {
    AddTx(TxRule(4, 443));
    fwp::ClassifyValues v = OutValues(V4Flow(443), 20);
    // Each list holds a 20-byte header and 100 bytes of payload, so the bare-header rule does not
    // apply and the tag is the rule's own 4.
    const ULONG lengths[] = {120, 120};
    NET_BUFFER_LIST* chain = fwp::nbl_create(lengths, 0, NewCookie(v));
    // VLAN id 5 (bits 4..15) and priority 1 on the first list.
    NET_BUFFER_LIST_INFO(chain, Ieee8021QNetBufferListInfo) = (PVOID)(ULONG_PTR)((5u << 4) | 1u);
    fwp::Verdict verdict = fwp::classify(v, chain);
    EXPECT_EQ(verdict.action, FWP_ACTION_PERMIT);
    // The priority bits are replaced, not merged: 0x51 becomes 0x54. Combining them with OR would
    // give priority 5, and overwriting the whole value would lose the VLAN id.
    EXPECT_EQ((ULONG_PTR)NET_BUFFER_LIST_INFO(chain, Ieee8021QNetBufferListInfo), (ULONG_PTR)((5u << 4) | 4u));
    EXPECT_EQ(fwp::nbl_user_priority(chain->Next), 0u);
    fwp::nbl_release(chain);
}

TEST_F(TxFilter, BareHeaderTestCountsTheWholeChain) {
    AddTx(TxRule(2, 443));
    fwp::ClassifyValues v = OutValues(V4Flow(443), 20);
    // Either list alone would be a bare header and get 6. Together they are 40 bytes, more than
    // one header, so the rule's priority 2 stands.
    const ULONG lengths[] = {20, 20};
    NET_BUFFER_LIST* chain = fwp::nbl_create(lengths, 0, NewCookie(v));
    fwp::classify(v, chain);
    EXPECT_EQ(fwp::nbl_user_priority(chain), 2u);
    fwp::nbl_release(chain);
}

TEST_F(TxFilter, WithoutLayerDataPermitsUntaggedWithAssertion) {
    // Both spellings are announced because the callouts word the same check differently:
    // priorities 2 and 4 put NULL first, priority 6 puts it last. The text therefore also shows
    // which form of the check ran.
    pt::ExpectAssertion("NULL != layer_data");
    pt::ExpectAssertion("layer_data != NULL");
    struct Case {
        UINT32 priority;
        const char* expr;
    };
    const Case cases[] = {{2, "NULL != layer_data"}, {4, "NULL != layer_data"}, {6, "layer_data != NULL"}};
    UINT16 port = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.priority);
        ++port;
        AddTx(TxRule(c.priority, port));
        // Remembers how many assertions exist so far, so that each case looks at its own one and
        // not at those of earlier cases.
        size_t since = pt::Assertions().size();
        // A null packet must still be permitted: the assertion reports the problem, but traffic is
        // not blocked.
        fwp::Verdict v = fwp::classify(OutValues(V4Flow(port), 20), nullptr);
        EXPECT_EQ(v.action, FWP_ACTION_PERMIT);
        auto asserts = pt::Assertions(since);
        ASSERT_EQ(asserts.size(), 1u);
        EXPECT_EQ(asserts[0].expr, c.expr);
        EXPECT_EQ(asserts[0].file, "tx_filter.cpp");
    }
}

TEST_F(TxFilter, HigherPriorityWinsAndPriorityFiltersPrecedeTheLowQueue) {
    // With shaping on, the low-queue filter would absorb a matching packet, so an empty queue
    // below proves that a priority filter got there first.
    ShapingOn();
    // The low-queue filter goes in first and priority 6 in the middle, so neither the first nor
    // the last filter added is the expected winner. Only the weights explain the result.
    AddLowq(443);
    AddTx(TxRule(2, 443));
    AddTx(TxRule(6, 443));
    AddTx(TxRule(4, 443));
    fwp::Verdict v = Send(V4Flow(443));
    EXPECT_EQ(v.action, FWP_ACTION_PERMIT);
    EXPECT_FALSE(v.absorbed);
    ASSERT_EQ(Wire().size(), 1u);
    EXPECT_EQ(Wire()[0].priority, 6u);
    EXPECT_EQ(Queued(), 0u);

    // An untagged priority rule still keeps the packet out of the low queue.
    AddTx(TxRule(2, 444, false));
    // The priority filter has weight 14 against 13 here and its action is terminating, so the
    // low-queue callout does not see the packet although no tag was set.
    AddLowq(444);
    v = Send(V4Flow(444));
    EXPECT_FALSE(v.absorbed);
    EXPECT_EQ(Wire().back().priority, 0u);
    EXPECT_EQ(Queued(), 0u);
}

TEST_F(TxFilter, ListFollowsTheRequestCalloutFollowsThePriority) {
    ShapingOn();
    // The list argument and the priority are crossed on purpose: a tagging rule goes on the
    // low-queue list and a priority-0 rule on the high-priority list. The list governs bookkeeping
    // and deletion, while the priority picks the callout.
    UINT64 tagging_on_lowq_list = AddTx(TxRule(2, 443), 1);
    UINT64 lowq_on_prio_list = AddTx(TxRule(0, 444), 0);
    EXPECT_EQ(D2LIST_RECORD(d2list_first(&Tervane_flt.tx_lowq_filters_in_use), FILTER_SLOT, link)->tx_filter_id,
              tagging_on_lowq_list);
    EXPECT_EQ(D2LIST_RECORD(d2list_first(&Tervane_flt.tx_highq_filters_in_use), FILTER_SLOT, link)->tx_filter_id,
              lowq_on_prio_list);
    // Traffic follows the priority: port 443 is tagged and leaves at once, port 444 is absorbed
    // into the low queue despite the list its slot is on.
    EXPECT_EQ(Send(V4Flow(443)).absorbed, false);
    EXPECT_EQ(Wire().back().priority, 2u);
    EXPECT_EQ(Send(V4Flow(444)).absorbed, true);
}

TEST_F(TxFilter, PriorityThreeIsRefusedAndTheSlotReturns) {
    TRAFFIC_RULE rule = TxRule(3, 443);
    // A marker that must survive the failed call; the id is written on success only.
    UINT64 id = 0xAB;
    size_t mark = Mark();
    // Calls the driver directly, since AddTx expects success.
    EXPECT_EQ(tx_filter_add(&rule, &id, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(id, 0xABu);
    EXPECT_THAT(LinesSince(mark), IsEmpty());
    // The slot is taken before the priority is refused, so a full free count shows that the error
    // path gave it back.
    EXPECT_EQ(Tervane_flt.tx_filters_free_cnt, MAX_SW_TX_FILTERS_COUNT);
    EXPECT_EQ(Tervane_flt.tx_filters_in_use_cnt, 0);
    EXPECT_TRUE(d2list_empty(&Tervane_flt.tx_highq_filters_in_use));
    for (const auto& f : fwp::engine_snapshot().filters) EXPECT_NE(f.name, "Transport Tervane TX Filter");
}

TEST_F(TxFilter, EngineAddFailureReturnsItsStatusAndTheSlot) {
    // A status different from the default fault, so the test can tell that the engine's own code
    // is passed on rather than replaced by a general failure.
    pt::ArmFault("FwpmFilterAdd0", 0, 1, STATUS_FWP_INVALID_PARAMETER);
    TRAFFIC_RULE rule = TxRule(2, 443);
    UINT64 id = 0xAB;
    EXPECT_EQ(tx_filter_add(&rule, &id, 1), STATUS_FWP_INVALID_PARAMETER);
    EXPECT_EQ(id, 0xABu);
    EXPECT_EQ(Tervane_flt.tx_filters_free_cnt, MAX_SW_TX_FILTERS_COUNT);
    // List 1 was requested, so this is where a slot left behind by the failure would show up.
    EXPECT_TRUE(d2list_empty(&Tervane_flt.tx_lowq_filters_in_use));
    // The slot went to the tail: the next add takes the next slot.
    FILTER_SLOT* last = D2LIST_RECORD(Tervane_flt.tx_filters_free.last, FILTER_SLOT, link);
    // The tx slots follow the rx slots in the pool, so this index is the first tx slot, the one
    // the failed add had taken from the head of the free list.
    EXPECT_EQ(last, Tervane_flt.filter_pool + MAX_SW_RX_FILTERS_COUNT);
}

TEST_F(TxFilter, PoolLimit) {
    // The same rule is added until the pool is full. Duplicates are accepted, and each one uses a
    // slot and an engine filter of its own.
    TRAFFIC_RULE rule = TxRule(6, 443);
    for (int i = 0; i < MAX_SW_TX_FILTERS_COUNT; ++i) {
        UINT64 id = 0;
        // Alternates between the two lists to show that they draw on one common pool and have no
        // separate limits.
        ASSERT_EQ(tx_filter_add(&rule, &id, i & 1), STATUS_SUCCESS) << i;
    }
    EXPECT_EQ(Tervane_flt.tx_filters_free_cnt, 0);
    EXPECT_EQ(Tervane_flt.tx_filters_in_use_cnt, MAX_SW_TX_FILTERS_COUNT);
    UINT64 id = 0xAB;
    size_t mark = Mark();
    EXPECT_EQ(tx_filter_add(&rule, &id, 0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(id, 0xABu);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("Warn: no free tx filter to use")));

    size_t filters = fwp::engine_snapshot().filters.size();
    // With both arguments set, both lists are emptied. The exact drop in the engine's count shows
    // that filters of other kinds were left alone.
    tx_filters_del_all(1, 1);
    EXPECT_EQ(fwp::engine_snapshot().filters.size(), filters - MAX_SW_TX_FILTERS_COUNT);
    EXPECT_EQ(Tervane_flt.tx_filters_free_cnt, MAX_SW_TX_FILTERS_COUNT);
}

TEST_F(TxFilter, DeleteById) {
    UINT64 prio = AddTx(TxRule(4, 443));
    UINT64 lowq = AddLowq(444);
    size_t filters = fwp::engine_snapshot().filters.size();

    EXPECT_EQ(tx_filter_del(lowq), STATUS_SUCCESS);  // found on the second list
    EXPECT_EQ(fwp::engine_snapshot().filters.size(), filters - 1);
    EXPECT_TRUE(d2list_empty(&Tervane_flt.tx_lowq_filters_in_use));

    size_t mark = Mark();
    // The priority filter is still installed, so the lists are searched and the id is not found.
    // That logs a different text from the case below, where there is nothing to search.
    EXPECT_EQ(tx_filter_del(lowq), STATUS_UNSUCCESSFUL);
    // A freed slot holds id 0, so a request for 0 must not match one.
    EXPECT_EQ(tx_filter_del(0), STATUS_UNSUCCESSFUL);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("Error: GEN_TERVANE_TX_PRIO_DEL no tx filter found."),
                                              Msg("Error: GEN_TERVANE_TX_PRIO_DEL no tx filter found.")));

    EXPECT_EQ(tx_filter_del(prio), STATUS_SUCCESS);
    mark = Mark();
    // With the last filter gone both lists are empty, which has its own message. This step has to
    // come after both deletions.
    EXPECT_EQ(tx_filter_del(prio), STATUS_UNSUCCESSFUL);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("Error: GEN_TERVANE_TX_PRIO_DEL both highq and lowq are empty.")));
    EXPECT_EQ(Tervane_flt.tx_filters_in_use_cnt, 0);
    EXPECT_EQ(Tervane_flt.tx_filters_free_cnt, MAX_SW_TX_FILTERS_COUNT);
}

// A slot is reused only after its engine filter is gone, and a freed slot keeps no id, so a
// delete naming the old id cannot reach the slot's next filter.
TEST_F(TxFilter, FreedSlotForgetsItsFilter) {
    UINT64 first = AddTx(TxRule(4, 443));
    // Taken before the delete, while the slot can still be found through the list. The slot
    // belongs to the pool and can be read after its filter is gone.
    FILTER_SLOT* slot = D2LIST_RECORD(d2list_first(&Tervane_flt.tx_highq_filters_in_use), FILTER_SLOT, link);
    ASSERT_EQ(tx_filter_del(first), STATUS_SUCCESS);
    EXPECT_EQ(slot->tx_filter_id, 0u);
    EXPECT_EQ(FindFilter(fwp::engine_snapshot(), first), nullptr);

    // Use up every other free slot so the freed one comes round again.
    TRAFFIC_RULE rule = TxRule(6, 443);
    // The freed slot went to the tail of the free list, behind MAX_SW_TX_FILTERS_COUNT - 1 others.
    // Exactly that many adds bring it to the head for the next one.
    for (int i = 0; i < MAX_SW_TX_FILTERS_COUNT - 1; ++i) {
        UINT64 id;
        ASSERT_EQ(tx_filter_add(&rule, &id, 0), STATUS_SUCCESS);
    }
    // Goes on the low-queue list, which is otherwise empty, so the last entry there must be the
    // slot just handed out.
    UINT64 reused = AddTx(TxRule(2, 445), 1);
    EXPECT_EQ(D2LIST_RECORD(Tervane_flt.tx_lowq_filters_in_use.last, FILTER_SLOT, link), slot);
    EXPECT_NE(reused, first);
    // The stale id must fail, and the next line checks that the slot's new filter kept its id.
    EXPECT_EQ(tx_filter_del(first), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(slot->tx_filter_id, reused);
}

TEST_F(TxFilter, DeleteAllCodesTouchOnlyTheirKind) {
    UINT64 p1 = AddTx(TxRule(2, 443));
    UINT64 p2 = AddTx(TxRule(6, 444));
    UINT64 l1 = AddLowq(445);
    UINT64 l2 = AddLowq(446);
    // Opens the controller before the first mark, so anything logged on opening stays out of the
    // compared lines.
    Controller();

    size_t mark = Mark();
    IoctlCall call = Ioctl(GEN_TERVANE_TX_PRIO_DEL_ALL, {}, 0);
    EXPECT_EQ(call.status, STATUS_SUCCESS);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("GEN_TERVANE_TX_PRIO_DEL_ALL to del all highq.")));
    auto snap = fwp::engine_snapshot();
    EXPECT_EQ(FindFilter(snap, p1), nullptr);
    EXPECT_EQ(FindFilter(snap, p2), nullptr);
    EXPECT_NE(FindFilter(snap, l1), nullptr);
    EXPECT_NE(FindFilter(snap, l2), nullptr);
    EXPECT_EQ(Tervane_flt.tx_filters_in_use_cnt, 2);

    // Gives the second request a filter of the other kind to leave in place; otherwise a code that
    // deleted everything would pass too.
    AddTx(TxRule(4, 447));
    mark = Mark();
    call = Ioctl(GEN_TERVANE_TX_LOWQ_DEL_ALL, {}, 0);
    EXPECT_EQ(call.status, STATUS_SUCCESS);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("GEN_TERVANE_TX_LOWQ_DEL_ALL success.")));
    // A snapshot is a copy, so it has to be taken again after each change.
    snap = fwp::engine_snapshot();
    EXPECT_EQ(FindFilter(snap, l1), nullptr);
    EXPECT_EQ(FindFilter(snap, l2), nullptr);
    EXPECT_EQ(Tervane_flt.tx_filters_in_use_cnt, 1);
    EXPECT_EQ(Tervane_flt.tx_filters_free_cnt, MAX_SW_TX_FILTERS_COUNT - 1);

    // Nothing of the kind left: still success, nothing written beyond the fixed text.
    mark = Mark();
    EXPECT_EQ(Ioctl(GEN_TERVANE_TX_LOWQ_DEL_ALL, {}, 0).status, STATUS_SUCCESS);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("GEN_TERVANE_TX_LOWQ_DEL_ALL success.")));
}

// The controller's usual request: an rx filter for one flow and a low-queue filter for another in
// one batch; later one batch deletes the tx filter again.
TEST_F(TxFilter, BatchAddsAndDeletesBothTxKinds) {
    auto batch = [&](const std::vector<FLT_SET_ITEM>& items, std::vector<UINT64>* ids) {
        FLT_SET_IN in = {};
        in.item_count = (uint32_t)items.size();
        FLT_SET_OUT out = {};
        out.count = (uint32_t)items.size();
        void* id_block = pu::Alloc(sizeof(UINT64) * 4 * items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            in.items[i] = items[i];
            UINT64 base = (UINT64)(uintptr_t)id_block + 32 * i;
            out.results[i].rx_id_addr = base;
            out.results[i].tx_prio_id_addr = base + 8;
            out.results[i].tx_lowq_id_addr = base + 16;
            out.results[i].statis_id_addr = base + 24;
        }
        std::vector<uint8_t> in_bytes = Bytes(in);
        std::vector<uint8_t> out_bytes = Bytes(out);
        void* out_buf = pu::Alloc(out_bytes.size());
        pu::WriteMemory(out_buf, out_bytes.data(), out_bytes.size());
        void* in_buf = pu::Alloc(in_bytes.size());
        pu::WriteMemory(in_buf, in_bytes.data(), in_bytes.size());
        pu::IoResult r = pu::DeviceIoControl(Controller(), GEN_TERVANE_FLTS_SET, in_buf, (ULONG)in_bytes.size(),
                                             out_buf, (ULONG)out_bytes.size());
        ids->assign(4 * items.size(), 0);
        pu::ReadMemory(id_block, ids->data(), ids->size() * sizeof(UINT64));
        pu::Free(in_buf);
        pu::Free(out_buf);
        pu::Free(id_block);
        return r.status;
    };

    FLT_SET_ITEM rx = {};
    rx.add = 1;
    rx.kinds = FLT_KIND_RX;
    rx.rule = RxRule(80);
    FLT_SET_ITEM lowq = {};
    lowq.add = 1;
    lowq.kinds = FLT_KIND_TX_LOWQ;
    lowq.rule = TxRule(0, 443, false);
    FLT_SET_ITEM prio = {};
    prio.add = 1;
    prio.kinds = FLT_KIND_TX_PRIO;
    prio.rule = TxRule(6, 444);
    std::vector<UINT64> ids;
    ASSERT_EQ(batch({rx, lowq, prio}, &ids), STATUS_SUCCESS);
    UINT64 lowq_id = ids[4 + 2];
    UINT64 prio_id = ids[8 + 1];
    ASSERT_NE(lowq_id, 0u);
    ASSERT_NE(prio_id, 0u);
    EXPECT_EQ(D2LIST_RECORD(d2list_first(&Tervane_flt.tx_lowq_filters_in_use), FILTER_SLOT, link)->tx_filter_id,
              lowq_id);
    EXPECT_TRUE(Send(V4Flow(443)).absorbed);
    EXPECT_FALSE(Send(V4Flow(444)).absorbed);
    EXPECT_EQ(Wire().back().priority, 6u);

    FLT_SET_ITEM del = {};
    del.kinds = FLT_KIND_TX_LOWQ;
    del.del.tx_lowq_id = lowq_id;
    ASSERT_EQ(batch({del}, &ids), STATUS_SUCCESS);
    EXPECT_EQ(FindFilter(fwp::engine_snapshot(), lowq_id), nullptr);
    EXPECT_FALSE(Send(V4Flow(443)).absorbed);
}

TEST_F(TxFilter, TeardownReturnsEverySlot) {
    // One filter on each list is left for closing and unloading to deal with; the test deletes
    // neither.
    AddTx(TxRule(2, 443));
    AddLowq(444);
    Close(Controller());
    Unload();
    // The pool invariants hold at unload; the fixture checks the engine and the pool.
    EXPECT_THAT(pt::Assertions(), IsEmpty());
}

}  // namespace
}  // namespace mirlts_test
