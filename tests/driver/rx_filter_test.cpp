#include "driver/statistics.h"
#include "rx_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

class RxFilters : public RxFixture {};

// The ids the driver keeps in Tervane_flt are looked up in the engine, so this shows both that the
// objects exist and that the driver remembers the right ones.
TEST_F(RxFilters, LoadRegistersTheFourCalloutsAndTheTwoGateFilters) {
    LoadOk();
    struct Want {
        const GUID* key;
        const char* layer;
        UINT32 id;
    };
    const Want callouts[] = {
        {&MIRLTS_CALLOUT_RX_GATE_V4, "INBOUND_TRANSPORT_V4", Tervane_flt.rx_gate_callout_idv4},
        {&MIRLTS_CALLOUT_RX_GATE_V6, "INBOUND_TRANSPORT_V6", Tervane_flt.rx_gate_callout_idv6},
        {&MIRLTS_CALLOUT_RX_HIGHQ_V4, "INBOUND_TRANSPORT_V4", Tervane_flt.rx_highq_callout_idv4},
        {&MIRLTS_CALLOUT_RX_HIGHQ_V6, "INBOUND_TRANSPORT_V6", Tervane_flt.rx_highq_callout_idv6},
    };
    fwp::EngineSnapshot engine = fwp::engine_snapshot();
    // Starting from 0 also demands that the first callout id is not zero.
    UINT32 previous = 0;
    for (const Want& w : callouts) {
        SCOPED_TRACE(w.layer);
        auto it = std::find_if(engine.callouts.begin(), engine.callouts.end(),
                               [&](const fwp::CalloutInfo& c) { return c.key == *w.key; });
        ASSERT_NE(it, engine.callouts.end());
        EXPECT_TRUE(it->registered && it->added);
        EXPECT_EQ(it->id, w.id);
        EXPECT_GT(w.id, previous);  // registered in this order
        previous = w.id;
        EXPECT_EQ(it->layer, w.layer);
        EXPECT_EQ(it->name, "Transport Tervane RX Filter");
        EXPECT_EQ(it->description, "Tervane inbound transport traffic shaping");
    }

    const struct {
        UINT64 id;
        const GUID* layer;
        const GUID* callout;
    } gates[] = {
        {Tervane_flt.rx_gate_filter_idv4, &FWPM_LAYER_INBOUND_TRANSPORT_V4, &MIRLTS_CALLOUT_RX_GATE_V4},
        {Tervane_flt.rx_gate_filter_idv6, &FWPM_LAYER_INBOUND_TRANSPORT_V6, &MIRLTS_CALLOUT_RX_GATE_V6},
    };
    for (const auto& g : gates) {
        std::optional<fwp::FilterInfo> f = FilterById(g.id);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->layer_key, *g.layer);
        EXPECT_EQ(f->sublayer, MIRLTS_SUBLAYER_KEY);
        // The gate weighs 15 and the rule filters 16. Within a sublayer WFP evaluates higher
        // weights first, so a matching rule filter is reached before the gate, whose action is
        // terminating.
        EXPECT_EQ(f->weight, std::optional<UINT64>(15));
        EXPECT_EQ(f->action_type, FWP_ACTION_CALLOUT_TERMINATING);
        EXPECT_EQ(f->callout_key, *g.callout);
        EXPECT_EQ(f->raw_context, 0u);
        // With no conditions the gate matches whatever inbound packet reaches its layer, whether
        // or not a rule filter matched it too.
        EXPECT_THAT(f->conditions, IsEmpty());
        EXPECT_EQ(f->name, "Transport Tervane RX Filter");
    }
    std::vector<std::string> lines = pt::DebugLines();
    // One success line for each of the two gate filters.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), Msg("add rx gate filter: 0x00000000.")), 2);
}

TEST_F(RxFilters, LoadFailures) {
    struct Case {
        const char* name;
        const char* fault;
        int after;
        std::vector<std::string> lines;  // in this order, among the others
    };
    // FwpsCalloutRegister0 and FwpmCalloutAdd0 serve the rx callouts first; FwpmFilterAdd0
    // serves the gate filters after the flow filters.
    const Case cases[] = {
        {"third rx callout not registered",
         "FwpsCalloutRegister0",
         2,
         {Msg("Fail to register rx callouts [0xc0000001]."), Msg("Fail to init all filters, status c0000001")}},
        {"first rx callout not added",
         "FwpmCalloutAdd0",
         0,
         {Msg("Fail to add callouts [0xc0000001]."), Msg("Fail to init all filters, status c0000001")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pt::Reset();
        pt::UseVirtualClock();
        pt::ArmFault(c.fault, c.after, 1);
        EXPECT_EQ(Load(), STATUS_UNSUCCESSFUL);
        std::vector<std::string> lines = pt::DebugLines();
        auto at = lines.begin();
        for (const std::string& want : c.lines) {
            at = std::find(at, lines.end(), want);
            EXPECT_NE(at, lines.end()) << want;
        }
        // Whatever was registered before the failure is gone again.
        for (const fwp::CalloutInfo& ci : fwp::engine_snapshot().callouts) EXPECT_FALSE(ci.registered);
        EXPECT_THAT(pt::Violations(), IsEmpty());
    }
}

TEST_F(RxFilters, GateFilterFailureStopsTheLoad) {
    // The gate filters are the last two filters a load adds.
    LoadOk();
    // The number of filters after a good load tells which FwpmFilterAdd0 calls belong to the
    // gates. If a load added 10 filters, the faults would be armed after 8 and after 9 successful
    // calls. Filters added to the load after the gates would shift this and break the test.
    int at_load = (int)fwp::engine_snapshot().filters.size();
    Unload();
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        pt::Reset();
        pt::UseVirtualClock();
        pt::ArmFault("FwpmFilterAdd0", at_load - 2 + which, 1, STATUS_FWP_INVALID_PARAMETER);
        EXPECT_EQ(Load(), STATUS_FWP_INVALID_PARAMETER);
        std::vector<std::string> lines = pt::DebugLines();
        auto fail = std::find(lines.begin(), lines.end(), Msg("add rx gate filter: 0xc0220035."));
        ASSERT_NE(fail, lines.end());
        // In the first round no gate was added before the failure, in the second round exactly one
        // was, so the success count equals which.
        EXPECT_EQ(std::count(lines.begin(), fail, Msg("add rx gate filter: 0x00000000.")), which);
        EXPECT_NE(std::find(fail, lines.end(), Msg("Fail to add rx lowq filters, status c0220035")), lines.end());
        EXPECT_EQ(lines.back(), Msg("Load inspect, status[0xc0220035]."));
        // A failed load must not leave its engine session open.
        EXPECT_EQ(fwp::engine_snapshot().sessions, 0u);
        EXPECT_THAT(pt::Violations(), IsEmpty());
    }
}

// Checks that the family field selects both layer and callout, and that a rule without RULE_VALID
// or with family 2 or 3 is refused before anything changes. Unlike build_rule_conditions, which
// reads families 2 and 3 as IPv6 and does not look at the valid bit, rx_filter_add rejects them.
TEST_F(RxFilters, AddPlacesFilterByFamilyAndRefusesOthers) {
    LoadOk();
    struct Case {
        const char* name;
        uint32_t flags;
        NTSTATUS status;
        const GUID* layer;
        const GUID* callout;
    };
    const Case cases[] = {
        {"family 1: IPv4", RuleFlags(RULE_VALID, 1, 1), STATUS_SUCCESS, &FWPM_LAYER_INBOUND_TRANSPORT_V4,
         &MIRLTS_CALLOUT_RX_HIGHQ_V4},
        {"family 0: IPv6", RuleFlags(RULE_VALID, 0, 1), STATUS_SUCCESS, &FWPM_LAYER_INBOUND_TRANSPORT_V6,
         &MIRLTS_CALLOUT_RX_HIGHQ_V6},
        {"family 2 refused", RuleFlags(RULE_VALID, 2, 1), STATUS_NOT_SUPPORTED, nullptr, nullptr},
        {"family 3 refused", RuleFlags(RULE_VALID, 3, 1), STATUS_NOT_SUPPORTED, nullptr, nullptr},
        {"not valid refused", RuleFlags(RULE_HAS_PROTOCOL, 1, 1), STATUS_NOT_SUPPORTED, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRAFFIC_RULE rule{};
        rule.flags = c.flags;
        // Filters added by earlier cases stay in the table, so the count is compared with its
        // value at the start of this case and not with a constant.
        INT32 before = Tervane_flt.rx_filters_in_use_cnt;
        // The sentinel shows whether the output was touched: a refused add must leave the caller's
        // id as it was.
        UINT64 id = kUnwritten;
        size_t mark = Mark();
        EXPECT_EQ(rx_filter_add(&rule, &id), c.status);
        EXPECT_THAT(LinesSince(mark), IsEmpty());
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(id, kUnwritten);
            EXPECT_EQ(Tervane_flt.rx_filters_in_use_cnt, before);
            continue;
        }
        std::optional<fwp::FilterInfo> f = FilterById(id);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->layer_key, *c.layer);
        EXPECT_EQ(f->callout_key, *c.callout);
        EXPECT_EQ(f->sublayer, MIRLTS_SUBLAYER_KEY);
        EXPECT_EQ(f->weight, std::optional<UINT64>(16));
        // An inspection callout does not decide the packet's fate, so evaluation goes on to the
        // gate with its lower weight.
        EXPECT_EQ(f->action_type, FWP_ACTION_CALLOUT_INSPECTION);
        EXPECT_EQ(f->raw_context, 0u);
        EXPECT_EQ(f->name, "Transport Tervane RX Filter");
        EXPECT_EQ(f->description, "Tervane inbound transport traffic shaping");
        EXPECT_EQ(Tervane_flt.rx_filters_in_use_cnt, before + 1);
    }
    EXPECT_EQ(Tervane_flt.rx_filters_free_cnt + Tervane_flt.rx_filters_in_use_cnt, MAX_SW_RX_FILTERS_COUNT);
}

TEST_F(RxFilters, InboundConditionOrder) {
    LoadOk();
    const uint32_t all =
        RULE_HAS_PROTOCOL | RULE_HAS_REMOTE_ADDR | RULE_HAS_LOCAL_ADDR | RULE_HAS_REMOTE_PORT | RULE_HAS_LOCAL_PORT;
    struct Case {
        const char* name;
        uint32_t flags;
        std::vector<std::string> fields;
        std::vector<uint64_t> values;  // integer values; 0 for 16-byte ones
    };
    const Case cases[] = {
        {"protocol, remote address, remote port, local address, local port",
         RuleFlags(RULE_VALID | all, 1, 1),
         {"IP_PROTOCOL", "IP_REMOTE_ADDRESS", "IP_REMOTE_PORT", "IP_LOCAL_ADDRESS", "IP_LOCAL_PORT"},
         {6, 0xC0A8010Au, 443, 0x0A000001u, 50000}},
        {"protocol even without its bit; UDP", RuleFlags(RULE_VALID, 1, 0), {"IP_PROTOCOL"}, {17}},
        {"local port only",
         RuleFlags(RULE_VALID | RULE_HAS_LOCAL_PORT, 1, 1),
         {"IP_PROTOCOL", "IP_LOCAL_PORT"},
         {6, 50000}},
        {"IPv6 addresses",
         RuleFlags(RULE_VALID | RULE_HAS_REMOTE_ADDR | RULE_HAS_LOCAL_ADDR, 0, 2),
         {"IP_PROTOCOL", "IP_REMOTE_ADDRESS", "IP_LOCAL_ADDRESS"},
         {17, 0, 0}},
    };
    const uint8_t remote[16] = {192, 168, 1, 10, 0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t local[16] = {10, 0, 0, 1, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRAFFIC_RULE rule{};
        rule.flags = c.flags;
        memcpy(rule.remote_addr, remote, 16);
        memcpy(rule.local_addr, local, 16);
        rule.remote_port[0] = 0x01, rule.remote_port[1] = 0xBB;
        rule.local_port[0] = 0xC3, rule.local_port[1] = 0x50;
        std::optional<fwp::FilterInfo> f = FilterById(AddRx(rule));
        ASSERT_TRUE(f.has_value());
        ASSERT_EQ(f->conditions.size(), c.fields.size());
        for (size_t i = 0; i < c.fields.size(); ++i) {
            EXPECT_EQ(f->conditions[i].field, c.fields[i]);
            EXPECT_EQ(f->conditions[i].match, "EQUAL");
            if (f->conditions[i].data_type == FWP_BYTE_ARRAY16_TYPE) {
                const uint8_t* want = c.fields[i] == "IP_REMOTE_ADDRESS" ? remote : local;
                EXPECT_EQ(memcmp(f->conditions[i].bytes.data(), want, 16), 0);
            } else {
                EXPECT_EQ(f->conditions[i].value, c.values[i]);
            }
        }
    }
}

// Fills the table to its limit, then checks that refusals, single deletes and the delete of
// everything keep the counts exact and allocate nothing beyond what the load did.
TEST_F(RxFilters, PoolLimitAndDeletes) {
    LoadOk();
    // Taken after the load, so the preallocated slots are already part of the baseline.
    pt::PoolUsage pool = pt::PoolOutstanding("mirl");
    std::vector<UINT64> ids;
    for (int i = 0; i < MAX_SW_RX_FILTERS_COUNT; ++i) {
        UINT64 id = 0;
        TRAFFIC_RULE rule = TcpRemotePortRule((uint16_t)i);
        ASSERT_EQ(rx_filter_add(&rule, &id), STATUS_SUCCESS) << i;
        ids.push_back(id);
    }
    EXPECT_EQ(Tervane_flt.rx_filters_free_cnt, 0);
    size_t mark = Mark();
    UINT64 id = kUnwritten;
    // The rule with i = 1 above has this port too. The refusal here comes from the full pool and
    // not from the duplicate, because the same rule is accepted below once a slot is free.
    TRAFFIC_RULE rule = TcpRemotePortRule(1);
    EXPECT_EQ(rx_filter_add(&rule, &id), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(id, kUnwritten);
    EXPECT_THAT(LinesSince(mark), IsEmpty());

    // Deleting a middle filter frees exactly one slot, which the next add takes.
    EXPECT_EQ(rx_filter_del(ids[5000]), STATUS_SUCCESS);
    EXPECT_FALSE(FilterById(ids[5000]).has_value());
    EXPECT_EQ(Tervane_flt.rx_filters_free_cnt, 1);
    EXPECT_EQ(rx_filter_add(&rule, &id), STATUS_SUCCESS);
    // The second add must fail again: the delete released one slot, and the add before it has used
    // that slot up.
    EXPECT_EQ(rx_filter_add(&rule, &id), STATUS_INSUFFICIENT_RESOURCES);

    // The same id twice: not found, without the line while others exist.
    mark = Mark();
    EXPECT_EQ(rx_filter_del(ids[5000]), STATUS_UNSUCCESSFUL);
    // A miss while other filters exist returns an error without a debug line; the line checked at
    // the end of this test appears when the table is empty.
    EXPECT_EQ(rx_filter_del(0), STATUS_UNSUCCESSFUL);  // the id of no engine filter
    EXPECT_THAT(LinesSince(mark), IsEmpty());

    // Adds and deletes live on the preallocated slots alone.
    EXPECT_EQ(pt::PoolOutstanding("mirl").count, pool.count);
    EXPECT_EQ(pt::PoolOutstanding("mirl").bytes, pool.bytes);

    mark = Mark();
    rx_filters_del_all();
    EXPECT_THAT(LinesSince(mark), IsEmpty());
    EXPECT_EQ(Tervane_flt.rx_filters_in_use_cnt, 0);
    EXPECT_EQ(Tervane_flt.rx_filters_free_cnt, MAX_SW_RX_FILTERS_COUNT);
    EXPECT_THAT(FiltersAt(FWPM_LAYER_INBOUND_TRANSPORT_V4).size(), 1u);  // the gate only
    // The table is empty now, so the same kind of miss also writes its line. The mark is still the
    // one from before rx_filters_del_all, which shows that this is the first line since then.
    EXPECT_EQ(rx_filter_del(ids[0]), STATUS_UNSUCCESSFUL);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("no rx filter found.")));
}

// When the engine refuses a filter after a slot was taken, the slot must return to the free list
// with no id, or repeated refusals would drain the pool.
TEST_F(RxFilters, EngineRefusalGivesTheSlotBack) {
    LoadOk();
    UINT64 first = 0;
    TRAFFIC_RULE rule = TcpRemotePortRule(80);
    ASSERT_EQ(rx_filter_add(&rule, &first), STATUS_SUCCESS);
    // Armed after the first add so that it hits the second one: no calls are skipped and one
    // fails.
    pt::ArmFault("FwpmFilterAdd0", 0, 1, STATUS_FWP_INVALID_PARAMETER);
    UINT64 id = kUnwritten;
    EXPECT_EQ(rx_filter_add(&rule, &id), STATUS_FWP_INVALID_PARAMETER);
    EXPECT_EQ(id, kUnwritten);
    EXPECT_EQ(Tervane_flt.rx_filters_in_use_cnt, 1);
    EXPECT_EQ(Tervane_flt.rx_filters_free_cnt, MAX_SW_RX_FILTERS_COUNT - 1);
    // The refused slot went to the tail, so the one after it in address order comes next.
    FILTER_SLOT* tail = D2LIST_RECORD(Tervane_flt.rx_filters_free.last, FILTER_SLOT, link);
    // The first filter holds slot 0 and the refused add had taken slot 1, so slot 1 is the one
    // expected at the tail.
    EXPECT_EQ(tail, Tervane_flt.filter_pool + 1);
    EXPECT_EQ(tail->rx_filter_id, RX_FILTER_ID_NONE);
}

// A freed slot forgets its id: a stale delete of that id finds nothing, even after the slot is
// taken again and its new filter is being added.
TEST_F(RxFilters, FreedSlotForgetsItsId) {
    LoadOk();
    TRAFFIC_RULE rule = TcpRemotePortRule(80);
    UINT64 a = 0, b = 0;
    ASSERT_EQ(rx_filter_add(&rule, &a), STATUS_SUCCESS);
    ASSERT_EQ(rx_filter_add(&rule, &b), STATUS_SUCCESS);
    // A fresh pool hands out its first slot first, which the next line confirms before the test
    // relies on it.
    FILTER_SLOT* slot = Tervane_flt.filter_pool;  // a's slot
    ASSERT_EQ(slot->rx_filter_id, a);
    ASSERT_EQ(rx_filter_del(a), STATUS_SUCCESS);
    EXPECT_EQ(slot->rx_filter_id, RX_FILTER_ID_NONE);
    // The installed bit survives the delete, so it cannot tell whether a slot is in use; the
    // cleared id is what keeps a stale delete from matching.
    EXPECT_NE(slot->installed & SLOT_INSTALLED_RX, 0u);  // kept from its use
    EXPECT_EQ(rx_filter_del(a), STATUS_UNSUCCESSFUL);
    // The failed second delete of a must not have removed the neighbouring filter instead.
    EXPECT_TRUE(FilterById(b).has_value());
}

// Pins the binary layout of the listing, its size reporting and its order. A record is 104 bytes:
// the 56 bytes of the rule as sent, 0x02 at offset 56, the filter id at offset 64 and zeros
// elsewhere. Callers parse these offsets, so a change to the record structure shows up here.
TEST_F(RxFilters, ListingLayout) {
    LoadOk();
    TRAFFIC_RULE rules[2] = {TcpRemotePortRule(443), TcpRemotePortRule(53, 0)};
    memset(rules[0].reserved, 0x77, sizeof(rules[0].reserved));  // returned as sent
    rules[0].process_id = 0x1122334455667788ull;
    // Extra flag bits do not stop the add and must come back unchanged in the listing.
    rules[1].flags |= RULE_COUNT_NIC | 0x80000000u;
    UINT64 ids[2] = {AddRx(rules[0]), AddRx(rules[1])};

    size_t mark = Mark();
    // The buffer holds two records and 7 spare bytes, 215 in total, to show that the reported
    // length is the 208 bytes written and not the buffer size.
    IoctlCall r = Ioctl(GEN_TERVANE_RX_LIST_FILTER, {}, 2 * 104 + 7);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 208u);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("GEN_TERVANE_RX_LIST_FILTER: succeed to copy 2 filters.")));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Starting from zeros means that padding and unused bytes must be returned as zero, not as
        // leftover memory.
        std::vector<uint8_t> want(104, 0);
        memcpy(want.data(), &rules[i], 56);
        want[56] = 0x02;
        memcpy(want.data() + 64, &ids[i], 8);
        EXPECT_EQ(std::vector<uint8_t>(r.out.begin() + i * 104, r.out.begin() + (i + 1) * 104), want);
    }
    // The spare bytes keep the 0xA5 that the output buffer was filled with, so nothing is written
    // past the last record.
    EXPECT_EQ(std::vector<uint8_t>(r.out.begin() + 208, r.out.end()), std::vector<uint8_t>(7, 0xA5));

    mark = Mark();
    // One byte short of two records. The call fails without copying even the first record, yet
    // information still reports the 208 bytes needed, so a caller can retry with the right size.
    // The 0xcf in the line is the 207 that was passed.
    r = Ioctl(GEN_TERVANE_RX_LIST_FILTER, {}, 207);
    EXPECT_EQ(r.status, STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(r.information, 208u);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("Error: GEN_TERVANE_RX_LIST_FILTER: buffer too short 0x000000cf.")));
    EXPECT_EQ(r.out, std::vector<uint8_t>(207, 0xA5));

    // Order of addition, also after a delete in the middle.
    UINT64 third = AddRx(TcpRemotePortRule(8080));
    ASSERT_EQ(rx_filter_del(ids[1]), STATUS_SUCCESS);
    // An exact fit must succeed, which together with the 207 case fixes the boundary.
    r = Ioctl(GEN_TERVANE_RX_LIST_FILTER, {}, 208);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    UINT64 listed[2];
    memcpy(&listed[0], r.out.data() + 64, 8);
    // The second id lies one whole record further on, at 104 + 64 = 168.
    memcpy(&listed[1], r.out.data() + 104 + 64, 8);
    EXPECT_EQ(listed[0], ids[0]);
    EXPECT_EQ(listed[1], third);
    // The listing's copy is gone again: the filter pool and the statistics entries are left.
    EXPECT_EQ(pt::PoolOutstanding("mirl").count, 1u + STATIS_PREALLOC_ENTRIES);
}

// Listing an empty table trips an assertion in the driver but still completes: success, no bytes
// written and a count of 0. The assertion is announced up front as expected.
TEST_F(RxFilters, ListingWithNoFilter) {
    pt::ExpectAssertion("!d2list_empty(&Tervane_flt.rx_filters_in_use)");
    LoadOk();
    Controller();
    size_t mark = Mark();
    // Remembering the number of earlier assertions limits the check at the end to those raised by
    // this listing.
    size_t asserts = pt::Assertions().size();
    // Eight bytes are less than one record, but with nothing to list no size mismatch is reported.
    IoctlCall r = Ioctl(GEN_TERVANE_RX_LIST_FILTER, {}, 8);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(r.out, std::vector<uint8_t>(8, 0xA5));
    std::vector<std::string> lines = LinesSince(mark);
    ASSERT_EQ(lines.size(), 2u);
    // The line number is matched by a pattern so that edits to rx_filter.cpp do not break the
    // test.
    EXPECT_THAT(lines[0], MatchesRegex("Assertion failed: !d2list_empty\\(&Tervane_flt.rx_filters_in_use\\), file "
                                       "rx_filter.cpp, line [0-9]+"));
    EXPECT_EQ(lines[1], Msg("GEN_TERVANE_RX_LIST_FILTER: succeed to copy 0 filters."));
    std::vector<pt::AssertionRecord> a = pt::Assertions(asserts);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].file, "rx_filter.cpp");
}

// One filter for each family, so the command has to clear both layers and leave just the gate at
// each.
TEST_F(RxFilters, DeleteAllCommand) {
    LoadOk();
    AddRx(TcpRemotePortRule(1));
    AddRx(TcpRemotePortRule(2, 0));
    size_t mark = Mark();
    IoctlCall r = Ioctl(GEN_TERVANE_RX_FLTS_DEL_ALL, {}, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("GEN_TERVANE_RX_FLTS_DEL_ALL to del all rx highq.")));
    EXPECT_EQ(Tervane_flt.rx_filters_in_use_cnt, 0);
    EXPECT_EQ(FiltersAt(FWPM_LAYER_INBOUND_TRANSPORT_V4).size(), 1u);
    EXPECT_EQ(FiltersAt(FWPM_LAYER_INBOUND_TRANSPORT_V6).size(), 1u);
    // Slots go back oldest first, each with its id cleared.
    FILTER_SLOT* last = D2LIST_RECORD(Tervane_flt.rx_filters_free.last, FILTER_SLOT, link);
    // The two adds took slots 0 and 1. Returning the oldest first appends slot 0 and then slot 1,
    // so slot 1 ends up at the tail.
    EXPECT_EQ(last, Tervane_flt.filter_pool + 1);
    EXPECT_EQ(last->rx_filter_id, RX_FILTER_ID_NONE);
}

}  // namespace
}  // namespace mirlts_test
