#include "driver/device.h"
#include "driver/rx_filter.h"
#include "driver/statistics.h"
#include "driver/tx_filter.h"
#include "driver_fixture.h"

namespace mirlts_test {
namespace {

namespace fwp = platform::fwp;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// MatchesRegex must match the whole line, so nothing may follow the version. The day of the month
// may start with a space, as in the __DATE__ format, where the fifth of a month is padded to " 5".
const char* const kBannerRegex =
    "MirlTS6_drv: [A-Z][a-z][a-z] [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} , MirlTS6_drv.sys ver1.0.0.19";
// Compared as it stands, without the Msg() wrapper the driver's other lines get. In the failure
// table it also marks progress: rows that fail at the device or the link do not list it, while
// rows from the state allocation on do.
const std::string kPassThru = "pass_thru_off_100ns 1280000, sample_slot_100ns 1280000";

// Adds nothing to the fixture. The separate suite name lets a test filter select these tests apart
// from the DriverLoadThreads ones.
class DriverLoad : public DriverFixture {};
// The teardown wakes the worker thread and the unload waits for it.
class DriverLoadThreads : public DriverFixture {};

TEST_F(DriverLoad, SuccessBuildsDeviceStateAndEngine) {
    LoadOk();
    std::vector<std::string> lines = pt::DebugLines();
    // Four lines at least keep the three leading lines and the final status line distinct, and
    // make the indexing below valid.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_THAT(lines[0], MatchesRegex(kBannerRegex));
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], kPassThru);
    EXPECT_EQ(lines.back(), Msg("Load inspect, status[0x00000000]."));

    EXPECT_THAT(pt::DeviceNames(), ElementsAre(u"\\Device\\MirlTS"));
    // Object names compare without case; the stand-in keeps links upper-cased.
    ASSERT_EQ(pt::SymbolicLinks().size(), 1u);
    std::u16string link = pt::SymbolicLinks()[0];
    // Only ASCII letters are folded, by subtracting 32: 'i' (0x69) becomes 'I' (0x49). This makes
    // the comparison independent of the case in which the link is stored.
    for (auto& ch : link) ch = (ch >= u'a' && ch <= u'z') ? (char16_t)(ch - 32) : ch;
    EXPECT_EQ(link, u"\\??\\MIRLTS");
    ASSERT_NE(control_device, nullptr);
    EXPECT_EQ(control_device->DeviceType, (DEVICE_TYPE)FILE_DEVICE_NETWORK);
    EXPECT_NE(control_device->Flags & DO_BUFFERED_IO, 0u);

    PDRIVER_OBJECT driver = pt::LoadedDriver();
    // The major function codes run from 0 (IRP_MJ_CREATE) to 0x1a (IRP_MJ_SET_QUOTA). IRP_MJ_PNP
    // is the next code, 0x1b, and must keep a handler other than device_dispatch, so the bound is
    // inclusive and stops just before it.
    for (int i = IRP_MJ_CREATE; i <= IRP_MJ_SET_QUOTA; ++i) EXPECT_EQ(driver->MajorFunction[i], device_dispatch) << i;
    EXPECT_NE(driver->MajorFunction[IRP_MJ_PNP], device_dispatch);
    EXPECT_EQ(driver->DriverUnload, driver_unload);

    fwp::EngineSnapshot engine = fwp::engine_snapshot();
    EXPECT_EQ(engine.sessions, 1u);
    ASSERT_EQ(engine.sublayers.size(), 1u);
    EXPECT_EQ(engine.sublayers[0].key, MIRLTS_SUBLAYER_KEY);
    EXPECT_EQ(engine.sublayers[0].name, "Transport Inspect Sub-Layer");
    EXPECT_EQ(engine.sublayers[0].description, "Sub-Layer for use by Transport Inspect callouts");
    EXPECT_EQ(engine.sublayers[0].weight, 0);
    EXPECT_NE(Tervane_flt.injection_handle, nullptr);
    EXPECT_NE(Tervane_flt.worker_thread, nullptr);
    // The worker is the only thread a load may start, so a second live thread here would be one
    // that Tervane_flt.worker_thread does not track.
    EXPECT_EQ(pt::LivePlatformThreads(), 1u);
    EXPECT_EQ(Tervane_flt.driver_unloading, 0);
}

// Both free lists are carved out of the single filter_pool array: the first
// MAX_SW_RX_FILTERS_COUNT slots are for rx and the ones after them for tx. Other tests rely on
// this order to predict which slot an add will take.
TEST_F(DriverLoad, PoolHalvesInAddressOrder) {
    LoadOk();
    EXPECT_EQ(Tervane_flt.rx_filters_free_cnt, MAX_SW_RX_FILTERS_COUNT);
    EXPECT_EQ(Tervane_flt.tx_filters_free_cnt, MAX_SW_TX_FILTERS_COUNT);
    EXPECT_EQ(Tervane_flt.rx_filters_in_use_cnt, 0);
    EXPECT_EQ(Tervane_flt.tx_filters_in_use_cnt, 0);
    // The filter pool and the preallocated statistics entries.
    EXPECT_EQ(pt::PoolOutstanding("mirl").bytes, 2129920u + STATIS_PREALLOC_ENTRIES * sizeof(STATIS_ENTRY));

    // One direction's share of the pool: its free list and the index in filter_pool of the slot
    // expected at the head of that list.
    struct Half {
        const char* name;
        d2list* list;
        int first;
    };
    const Half halves[] = {{"rx", &Tervane_flt.rx_filters_free, 0},
                           {"tx", &Tervane_flt.tx_filters_free, MAX_SW_RX_FILTERS_COUNT}};
    for (const Half& h : halves) {
        SCOPED_TRACE(h.name);
        int n = 0;
        // D2LIST_RECORD goes from the embedded link back to the slot that holds it, and n is both
        // the count and the expected offset. For tx the sixth entry (n = 5) must be
        // filter_pool[MAX_SW_RX_FILTERS_COUNT + 5]. The ASSERT ends the test at the first
        // misplaced slot instead of reporting thousands.
        for (d2list_entry* e = h.list->first; e != nullptr; e = e->next, ++n)
            ASSERT_EQ(D2LIST_RECORD(e, FILTER_SLOT, link), &Tervane_flt.filter_pool[h.first + n]);
        // The walk checks only the entries it meets, so a list that ends early would pass without
        // this count.
        EXPECT_EQ(n, 10240);
    }
    EXPECT_TRUE(d2list_empty(&Tervane_flt.rx_filters_in_use));
    EXPECT_TRUE(d2list_empty(&Tervane_flt.tx_highq_filters_in_use));
    EXPECT_TRUE(d2list_empty(&Tervane_flt.tx_lowq_filters_in_use));

    // A slot given back goes behind every slot that was free before it.
    d2list* rx = &Tervane_flt.rx_filters_free;
    // This is filter_pool[0]. Taking it off the head and appending it leaves filter_pool[1] first
    // and filter_pool[0] last. The list length does not change, so the free count still holds
    // although it is not touched.
    d2list_entry* lowest = d2list_first(rx);
    d2list_remove_head(rx);
    d2list_append(rx, lowest);
    EXPECT_EQ(d2list_first(rx), &Tervane_flt.filter_pool[1].link);
    EXPECT_EQ(rx->last, lowest);
}

// Compares each pair of keys once, 23 * 22 / 2 = 253 pairs, and needs no loaded driver because the
// table is constant. The bound is written out by hand, so it has to follow the length of
// MIRLTS_ALL_KEYS: too large reads past the table, too small leaves keys unchecked.
TEST_F(DriverLoad, KeysAreDistinct) {
    for (size_t i = 0; i < 23; ++i)
        for (size_t j = i + 1; j < 23; ++j) EXPECT_FALSE(*MIRLTS_ALL_KEYS[i] == *MIRLTS_ALL_KEYS[j]) << i << " " << j;
}

// Every registered callout of the driver: in the load's fixed order, added at its layer, and its
// run-time id kept in its member. Modules not yet part of the driver are simply absent.
TEST_F(DriverLoad, CalloutsRegisterInTheirFixedOrder) {
    LoadOk();
    // id points at the member of Tervane_flt that has to hold the callout's run-time id.
    struct Expected {
        const GUID* key;
        const char* layer;
        UINT32* id;
    };
    TERVANE_FLT& t = Tervane_flt;
    // The position of a row is part of the expectation: the loop below requires ids to rise from
    // row to row. Insert a new callout where the driver registers it, not at the end for
    // convenience.
    const Expected order[] = {
        {&MIRLTS_CALLOUT_RX_GATE_V4, "INBOUND_TRANSPORT_V4", &t.rx_gate_callout_idv4},
        {&MIRLTS_CALLOUT_RX_GATE_V6, "INBOUND_TRANSPORT_V6", &t.rx_gate_callout_idv6},
        {&MIRLTS_CALLOUT_RX_HIGHQ_V4, "INBOUND_TRANSPORT_V4", &t.rx_highq_callout_idv4},
        {&MIRLTS_CALLOUT_RX_HIGHQ_V6, "INBOUND_TRANSPORT_V6", &t.rx_highq_callout_idv6},
        {&MIRLTS_CALLOUT_TX_PRIO2_V4, "OUTBOUND_TRANSPORT_V4", &t.tx_prio2_callout_idv4},
        {&MIRLTS_CALLOUT_TX_PRIO4_V4, "OUTBOUND_TRANSPORT_V4", &t.tx_prio4_callout_idv4},
        {&MIRLTS_CALLOUT_TX_PRIO6_V4, "OUTBOUND_TRANSPORT_V4", &t.tx_prio6_callout_idv4},
        {&MIRLTS_CALLOUT_TX_PRIO2_V6, "OUTBOUND_TRANSPORT_V6", &t.tx_prio2_callout_idv6},
        {&MIRLTS_CALLOUT_TX_PRIO4_V6, "OUTBOUND_TRANSPORT_V6", &t.tx_prio4_callout_idv6},
        {&MIRLTS_CALLOUT_TX_PRIO6_V6, "OUTBOUND_TRANSPORT_V6", &t.tx_prio6_callout_idv6},
        {&MIRLTS_CALLOUT_TX_LOWQ_V4, "OUTBOUND_TRANSPORT_V4", &t.tx_lowq_callout_idv4},
        {&MIRLTS_CALLOUT_TX_LOWQ_V6, "OUTBOUND_TRANSPORT_V6", &t.tx_lowq_callout_idv6},
        {&MIRLTS_CALLOUT_STATIS_RX_V4, "INBOUND_TRANSPORT_V4", &t.statis_rx_callout_idv4},
        {&MIRLTS_CALLOUT_STATIS_RX_V6, "INBOUND_TRANSPORT_V6", &t.statis_rx_callout_idv6},
        {&MIRLTS_CALLOUT_STATIS_TX_V4, "OUTBOUND_TRANSPORT_V4", &t.statis_tx_callout_idv4},
        {&MIRLTS_CALLOUT_STATIS_TX_V6, "OUTBOUND_TRANSPORT_V6", &t.statis_tx_callout_idv6},
        {&MIRLTS_CALLOUT_FLOW_ESTAB_V4, "ALE_FLOW_ESTABLISHED_V4", &t.flow_estab_callout_idv4},
        {&MIRLTS_CALLOUT_FLOW_ESTAB_V6, "ALE_FLOW_ESTABLISHED_V6", &t.flow_estab_callout_idv6},
        {&MIRLTS_CALLOUT_REAUTH_ACCEPT_V4, "ALE_AUTH_RECV_ACCEPT_V4", &t.ale_reauth_accept_idv4},
        {&MIRLTS_CALLOUT_REAUTH_ACCEPT_V6, "ALE_AUTH_RECV_ACCEPT_V6", &t.ale_reauth_accept_idv6},
        {&MIRLTS_CALLOUT_REAUTH_CONNECT_V4, "ALE_AUTH_CONNECT_V4", &t.ale_reauth_connect_idv4},
        {&MIRLTS_CALLOUT_REAUTH_CONNECT_V6, "ALE_AUTH_CONNECT_V6", &t.ale_reauth_connect_idv6},
    };
    UINT32 last_id = 0;
    size_t registered = 0;
    auto callouts = fwp::engine_snapshot().callouts;
    for (const Expected& e : order) {
        const fwp::CalloutInfo* found = nullptr;
        // An entry that is known to the engine but not registered does not count as found, so its
        // id member is then held to the rule for absent callouts.
        for (const auto& c : callouts)
            if (c.key == *e.key && c.registered) found = &c;
        // An absent callout must leave its id member at 0, the value that stands for "not
        // registered".
        if (found == nullptr) {
            EXPECT_EQ(*e.id, 0u) << fwp::guid_to_string(*e.key);
            continue;
        }
        SCOPED_TRACE(found->name + " " + found->layer);
        ++registered;
        EXPECT_TRUE(found->added);
        EXPECT_EQ(found->layer, e.layer);
        EXPECT_EQ(found->id, *e.id);
        // Since last_id starts at 0, this also proves that the first id found is not 0. Absent
        // rows do not advance last_id, so gaps in the table do no harm.
        EXPECT_GT(found->id, last_id);  // ids are handed out in registration order
        last_id = found->id;
    }
    // 4 rx, 8 tx, 2 flow-established and 4 re-authorization callouts make 18. The 4 statistics
    // callouts are the ones that may be absent.
    EXPECT_GE(registered, 18u);  // the rx, tx, flow-established and re-authorization callouts at least
    // Covers callouts that have no row in the table as well: whatever is registered must also have
    // been added to the engine.
    for (const auto& c : callouts) EXPECT_TRUE(!c.registered || c.added) << c.name;
}

// One way for a load to fail. The fault hits the call numbered after + 1, and status is both what
// the refused call returns and what Load() must return. A pool allocation has no status to return,
// so in that row it is only the expected result of the load.
struct LoadFailure {
    const char* name;
    const char* fault;
    int after;
    NTSTATUS status;
    std::vector<std::string> lines;  // between the banner and the final two lines
};

// Formats a status as the driver logs it, in lower case with eight digits. The cast is needed
// because NTSTATUS is signed while %x takes an unsigned value. The text needs 11 bytes with its
// terminator, so the buffer has room to spare.
std::string Hex8(NTSTATUS s) {
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%08x", (unsigned)s);
    return buf;
}

TEST_F(DriverLoad, FailuresReleaseEverything) {
    const NTSTATUS kFail = (NTSTATUS)0xC0220035L;
    const LoadFailure cases[] = {
        {"device",
         "IoCreateDeviceSecure",
         0,
         STATUS_INSUFFICIENT_RESOURCES,
         {Msg("DriverEntry: IoCreateDevice(nfo): 0xc000009a!")}},
        {"device by its plain name",
         "IoCreateDevice",
         0,
         STATUS_INSUFFICIENT_RESOURCES,
         {Msg("DriverEntry: IoCreateDevice(nfo): 0xc000009a!")}},
        {"link",
         "IoCreateSymbolicLink",
         0,
         STATUS_OBJECT_NAME_COLLISION,
         {Msg("DriverEntry: IoCreateSymbolicLink: 0xc0000035!.")}},
        {"state allocation",
         "ExAllocatePoolWithTag:mirl",
         0,
         STATUS_UNSUCCESSFUL,
         {kPassThru, Msg("Fail to allocate filters.")}},
        {"engine open",
         "FwpmEngineOpen0",
         0,
         kFail,
         {kPassThru, Msg("Fail to open engine [0xc0220035]."), Msg("Fail to init all filters, status c0220035")}},
        {
            "transaction",
            "FwpmTransactionBegin0",
            0,
            kFail,
            {kPassThru, Msg("Fail to begin transaction [0xc0220035]."),
             Msg("Fail to init all filters, status c0220035")},
        },
        {
            "sublayer",
            "FwpmSubLayerAdd0",
            0,
            kFail,
            {kPassThru, Msg("Fail to add sublayer [0xc0220035]."), Msg("Fail to init all filters, status c0220035")},
        },
        // The twelfth callout (tx low queue V6): the eleven before it are unregistered again.
        {"twelfth callout",
         "FwpsCalloutRegister0",
         11,
         kFail,
         {kPassThru, Msg("Fail to register tx callouts [0xc0220035]"),
          Msg("Fail to init all filters, status c0220035")}},
        {
            "commit",
            "FwpmTransactionCommit0",
            0,
            kFail,
            {kPassThru, Msg("Fail to commit transaction [0xc0220035]"),
             Msg("Fail to init all filters, status c0220035")},
        },
        {"flow-established filter",
         "FwpmFilterAdd0",
         0,
         kFail,
         {kPassThru, Msg("Fail to add established filters, status c0220035")}},
        {"gate filter",
         "FwpmFilterAdd0",
         2,
         kFail,
         {kPassThru, Msg("add rx gate filter: 0xc0220035."), Msg("Fail to add rx lowq filters, status c0220035")}},
        {"thread reference",
         "ObReferenceObjectByHandle",
         0,
         STATUS_INVALID_HANDLE,
         {kPassThru, Msg("Fail to reference system thread [0xc0000008]")}},
        {"injection handle",
         "FwpsInjectionHandleCreate0",
         0,
         kFail,
         {kPassThru, Msg("Fail to FwpsInjectionHandleCreate0[0xc0220035].")}},
        {"worker thread",
         "PsCreateSystemThread",
         0,
         STATUS_INSUFFICIENT_RESOURCES,
         {kPassThru, Msg("Fail to create system thread [0xc000009a]")}},
    };
    for (const LoadFailure& c : cases) {
        SCOPED_TRACE(c.name);
        pt::Reset();
        pt::UseVirtualClock();
        pt::ArmFault(c.fault, c.after, 1, c.status);
        if (std::string(c.fault) == "FwpsInjectionHandleCreate0") pt::ArmFault("PsCreateSystemThread", 0, -1);
        EXPECT_EQ(Load(), c.status);
        EXPECT_EQ(pt::FaultHits(c.fault), 1u);

        std::vector<std::string> lines = pt::DebugLines();
        ASSERT_GE(lines.size(), 4u);
        EXPECT_THAT(lines[0], MatchesRegex(kBannerRegex));
        EXPECT_EQ(lines[1], "");
        EXPECT_TRUE(ContainsInOrder(lines, c.lines));
        EXPECT_EQ(lines[lines.size() - 2], Msg("inspect unloaded"));
        EXPECT_EQ(lines.back(), Msg("Load inspect, status[" + Hex8(c.status) + "]."));

        // Everything is gone: device, link, pool, session, sublayer, worker; nothing asserted.
        EXPECT_THAT(pt::DeviceNames(), IsEmpty());
        EXPECT_THAT(pt::SymbolicLinks(), IsEmpty());
        EXPECT_EQ(pt::PoolOutstanding("mirl").count, 0u);
        fwp::EngineSnapshot engine = fwp::engine_snapshot();
        EXPECT_EQ(engine.sessions, 0u);
        EXPECT_THAT(engine.sublayers, IsEmpty());
        for (const auto& callout : engine.callouts) EXPECT_FALSE(callout.registered) << callout.name;
        EXPECT_EQ(pt::LivePlatformThreads(), 0u);
        EXPECT_THAT(pt::Violations(), IsEmpty());
        EXPECT_TRUE(pt::Assertions().empty());
        EXPECT_EQ(control_device, nullptr);
        if (std::string(c.fault) == "FwpsInjectionHandleCreate0") {
            EXPECT_EQ(pt::FaultHits("PsCreateSystemThread"), 0u);  // never tried
        }
    }
}

// The name is taken by a link that is not ours: the failed load must not delete it.
TEST_F(DriverLoad, FailedLoadLeavesAForeignLinkAlone) {
    UNICODE_STRING link = {sizeof(MIRLTS_LINK_NAME) - 2, sizeof(MIRLTS_LINK_NAME), (WCHAR*)MIRLTS_LINK_NAME};
    WCHAR other_name[] = u"\\Device\\Other";
    UNICODE_STRING other = {sizeof(other_name) - 2, sizeof(other_name), other_name};
    ASSERT_EQ(IoCreateSymbolicLink(&link, &other), STATUS_SUCCESS);

    EXPECT_EQ(Load(), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_TRUE(ContainsInOrder(pt::DebugLines(), {Msg("DriverEntry: IoCreateSymbolicLink: 0xc0000035!."),
                                                   Msg("inspect unloaded"), Msg("Load inspect, status[0xc0000035].")}));
    EXPECT_EQ(pt::SymbolicLinks().size(), 1u);
    EXPECT_THAT(pt::DeviceNames(), IsEmpty());
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
}

// No handle is opened, so no close has run the teardown and the unload has to do it alone.
TEST_F(DriverLoadThreads, UnloadWithoutControllerRunsTheTeardown) {
    LoadOk();
    size_t mark = Mark();
    Unload();
    EXPECT_EQ(LinesSince(mark).back(), Msg("inspect unloaded"));
    EXPECT_EQ(Tervane_flt.driver_unloading, 1);
    EXPECT_EQ(Tervane_flt.filter_pool, nullptr);
    EXPECT_TRUE(pt::Assertions().empty());
}

TEST_F(DriverLoadThreads, TeardownRunsOncePerLoad) {
    pt::ExpectAssertion(
        "Tervane_flt.connect_filter_idv4 == 0 && Tervane_flt.connect_filter_idv6 == 0 && "
        "Tervane_flt.accept_filter_idv4 == 0 && Tervane_flt.accept_filter_idv6 == 0");
    LoadOk();
    pt::ArmFault("FwpmEngineClose0", 1, -1);  // a second close would show as a fault hit
    HANDLE first = OpenOk();
    HANDLE second = OpenOk();
    PFILE_OBJECT first_fo = pu::FileObjectOf(first);
    PFILE_OBJECT second_fo = pu::FileObjectOf(second);

    size_t mark = Mark();
    EXPECT_EQ(Close(first), STATUS_SUCCESS);
    EXPECT_EQ(Tervane_flt.driver_unloading, 1);
    EXPECT_EQ(Tervane_flt.engine_handle, nullptr);
    EXPECT_EQ(fwp::engine_snapshot().sessions, 0u);
    for (const auto& callout : fwp::engine_snapshot().callouts) EXPECT_FALSE(callout.registered) << callout.name;
    size_t second_mark = Mark();
    EXPECT_EQ(Close(second), STATUS_SUCCESS);  // the second cleanup finds the teardown done
    EXPECT_THAT(LinesSince(second_mark),
                ElementsAre(Msg("device_dispatch: IRP_MJ_CLEANUP fileobj 0x" + Ptr(second_fo) + "."),
                            Msg("device_dispatch: IRP_MJ_CLOSE fileobj 0x" + Ptr(second_fo) + ".")));
    EXPECT_TRUE(
        ContainsInOrder(LinesSince(mark), {Msg("device_dispatch: IRP_MJ_CLEANUP fileobj 0x" + Ptr(first_fo) + "."),
                                           Msg("device_dispatch: IRP_MJ_CLOSE fileobj 0x" + Ptr(first_fo) + "."),
                                           Msg("device_dispatch: IRP_MJ_CLEANUP fileobj 0x" + Ptr(second_fo) + "."),
                                           Msg("device_dispatch: IRP_MJ_CLOSE fileobj 0x" + Ptr(second_fo) + ".")}));
    // The engine session is gone: no new open succeeds until the next load.
    HANDLE third = nullptr;
    EXPECT_FALSE(NT_SUCCESS(Open(&third)));
    EXPECT_EQ(third, nullptr);

    mark = Mark();
    Unload();
    EXPECT_THAT(LinesSince(mark), ElementsAre(Msg("inspect unloaded")));  // no second teardown
    EXPECT_EQ(pt::FaultHits("FwpmEngineClose0"), 0u);
}

// The cleanup deletes every filter, failing deletes included, and gives each slot back with its
// count: rx first, then the tx priority slots, then the tx low-queue slots, each list from its head.
TEST_F(DriverLoadThreads, TeardownGivesEverySlotBack) {
    LoadAndOpen();
    TRAFFIC_RULE rule = {};
    rule.flags = RULE_VALID;
    rule.priority = 6;
    UINT64 id = 0;
    // Adds take the head of a free list. The two rx filters therefore get pool[0] and pool[1], the
    // low-queue tx filter gets tx[0] and the priority one tx[1]. The positions checked after the
    // close depend on this order of calls.
    ASSERT_EQ(rx_filter_add(&rule, &id), STATUS_SUCCESS);
    ASSERT_EQ(rx_filter_add(&rule, &id), STATUS_SUCCESS);
    ASSERT_EQ(tx_filter_add(&rule, &id, 1), STATUS_SUCCESS);  // low queue: taken first, released last
    ASSERT_EQ(tx_filter_add(&rule, &id, 0), STATUS_SUCCESS);
    FILTER_SLOT* pool = Tervane_flt.filter_pool;
    FILTER_SLOT* tx = pool + MAX_SW_RX_FILTERS_COUNT;

    // Armed only after the adds, and before the close that runs the teardown.
    pt::ArmFault("FwpmFilterDeleteById0", 0, -1);  // refused deletes change nothing
    Close(Controller());
    // 4 slot filters, 2 gate, 2 flow-established and 4 re-authorization filters.
    EXPECT_EQ(pt::FaultHits("FwpmFilterDeleteById0"), 12u);
    EXPECT_EQ(platform::fwp::engine_snapshot().sessions, 0u);
    EXPECT_EQ(Tervane_flt.rx_filters_in_use_cnt, 0);
    EXPECT_EQ(Tervane_flt.rx_filters_free_cnt, MAX_SW_RX_FILTERS_COUNT);
    EXPECT_EQ(Tervane_flt.tx_filters_in_use_cnt, 0);
    EXPECT_EQ(Tervane_flt.tx_filters_free_cnt, MAX_SW_TX_FILTERS_COUNT);
    EXPECT_TRUE(d2list_empty(&Tervane_flt.rx_filters_in_use));
    EXPECT_TRUE(d2list_empty(&Tervane_flt.tx_highq_filters_in_use));
    EXPECT_TRUE(d2list_empty(&Tervane_flt.tx_lowq_filters_in_use));
    /* now: [rx free] -> 2 ... 10239 -> 0 -> 1, [tx free] -> 2 ... 10239 -> 1 -> 0 */
    EXPECT_EQ(Tervane_flt.rx_filters_free.last, &pool[1].link);
    // The rx slots come back in the order they were taken: pool[0] is released first and pool[1]
    // behind it, at the tail.
    EXPECT_EQ(Tervane_flt.rx_filters_free.last->prev, &pool[0].link);
    // The tx slots come back the other way round. The priority list is emptied before the
    // low-queue list, so tx[1] is appended first and tx[0] last.
    EXPECT_EQ(Tervane_flt.tx_filters_free.last, &tx[0].link);
    EXPECT_EQ(Tervane_flt.tx_filters_free.last->prev, &tx[1].link);
    EXPECT_EQ(d2list_first(&Tervane_flt.tx_filters_free), &tx[2].link);

    Unload();
    EXPECT_TRUE(pt::Assertions().empty());
}

// Counts that no longer add up to a half are reported at unload; the block is freed all the same.
TEST_F(DriverLoadThreads, UnloadAssertsThePoolCounts) {
    pt::ExpectAssertion(
        "MAX_SW_RX_FILTERS_COUNT == Tervane_flt.rx_filters_free_cnt + Tervane_flt.rx_filters_in_use_cnt");
    pt::ExpectAssertion(
        "MAX_SW_TX_FILTERS_COUNT == Tervane_flt.tx_filters_free_cnt + Tervane_flt.tx_filters_in_use_cnt");
    LoadOk();
    --Tervane_flt.rx_filters_free_cnt;
    ++Tervane_flt.tx_filters_in_use_cnt;
    size_t mark = Mark();
    pt::UnloadReport report = pt::UnloadDriver();
    loaded_ = false;
    EXPECT_TRUE(report.clean()) << ::testing::PrintToString(report.problems);
    std::vector<pt::AssertionRecord> a = pt::Assertions();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].expr,
              "MAX_SW_RX_FILTERS_COUNT == Tervane_flt.rx_filters_free_cnt + Tervane_flt.rx_filters_in_use_cnt");
    EXPECT_EQ(a[1].expr,
              "MAX_SW_TX_FILTERS_COUNT == Tervane_flt.tx_filters_free_cnt + Tervane_flt.tx_filters_in_use_cnt");
    for (const auto& r : a) EXPECT_EQ(r.file, "init.cpp");
    EXPECT_TRUE(ContainsInOrder(
        LinesSince(mark), {"Assertion failed: " + a[0].expr + ", file init.cpp, line " + std::to_string(a[0].line),
                           Msg("inspect unloaded")}));
    EXPECT_EQ(Tervane_flt.filter_pool, nullptr);
}

// A fault still armed while the driver unloads makes the platform refuse a teardown call; the driver
// goes on, as it should, and what the refused call would have removed is listed apart from leaks.
TEST_F(DriverLoadThreads, LeftoversOfRefusedTeardownCallsAreNotLeaks) {
    // call is the teardown call to refuse, and leftover is the text that each entry of the
    // report's refused list must contain.
    struct Case {
        const char* call;
        const char* leftover;
    };
    const Case cases[] = {
        {"FwpsCalloutUnregisterById0", "left registered (FwpsCalloutUnregisterById0 was refused by an armed fault)"},
        {"FwpmEngineClose0", "session(s) left open (FwpmEngineClose0 was refused by an armed fault)"},
        {"FwpsInjectionHandleDestroy0",
         "injection handle(s) left undestroyed (FwpsInjectionHandleDestroy0 was refused by an armed fault)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // What the refused call of the previous row left behind has to go first. Callouts that
        // stay registered, for instance, would make the next load fail.
        pt::Reset();
        pt::UseVirtualClock();
        LoadAndOpen();
        // The controller's close runs the teardown: the fault is there before it.
        ASSERT_TRUE(pt::ArmFault(c.call, 0, -1, STATUS_UNSUCCESSFUL));
        CloseAll();
        loaded_ = false;
        pt::UnloadReport report = pt::UnloadDriver();
        EXPECT_TRUE(report.clean()) << ::testing::PrintToString(report.problems);
        // The loop below would pass on an empty list, so the list is first required to have an
        // entry.
        ASSERT_THAT(report.refused, ::testing::Not(IsEmpty()));
        for (const auto& r : report.refused) EXPECT_THAT(r, ::testing::HasSubstr(c.leftover));
        EXPECT_THAT(pt::Violations(), IsEmpty());
        EXPECT_GT(pt::FaultHits(c.call), 0u);
    }
    // The refused objects are the stand-in's to drop.
    pt::Reset();
}

// What a refused call left stays: callouts still registered make the next load fail, and they are
// still the refusal's doing then, not a leak of that load.
TEST_F(DriverLoadThreads, WhatARefusedCallLeftIsNoLeakOfTheNextLoad) {
    LoadAndOpen();
    ASSERT_TRUE(pt::ArmFault("FwpsCalloutUnregisterById0", 0, -1, STATUS_UNSUCCESSFUL));
    CloseAll();
    loaded_ = false;
    pt::UnloadReport first = pt::UnloadDriver();
    EXPECT_TRUE(first.clean()) << ::testing::PrintToString(first.problems);
    // Drops the faults but keeps the leftover callouts, where a full reset would drop both. The
    // next load can then fail only because of those callouts.
    pt::ClearFaults();
    EXPECT_EQ(Load(), STATUS_FWP_ALREADY_EXISTS);
    EXPECT_THAT(pt::Violations(), IsEmpty());
    pt::Reset();
}

// A leftover the refused calls do not explain is still a leak.
TEST_F(DriverLoadThreads, ARefusedCallExplainsOnlyWhatItWouldHaveRemoved) {
    LoadAndOpen();
    // The limit of 1 refuses a single unregister call and lets the others through, so exactly one
    // leftover is explained by the fault.
    ASSERT_TRUE(pt::ArmFault("FwpsCalloutUnregisterById0", 0, 1, STATUS_UNSUCCESSFUL));
    CloseAll();
    // Allocated by the test under the driver's own tag, after the teardown has run. No refused
    // call accounts for these 8 bytes, so they must be listed under problems and also raise a
    // violation.
    void* leak = ExAllocatePoolWithTag(NonPagedPool, 8, POOL_TAG("mirl"));
    loaded_ = false;
    pt::UnloadReport report = pt::UnloadDriver();
    ASSERT_THAT(report.refused, ::testing::SizeIs(1));
    EXPECT_THAT(report.problems, ElementsAre(::testing::HasSubstr("pool tag 'mirl': 1 block(s), 8 byte(s)")));
    EXPECT_THAT(pt::Violations(), ElementsAre(::testing::HasSubstr("pool tag 'mirl'")));
    // The block belongs to the test, so it is freed here before the platform is reset.
    ExFreePoolWithTag(leak, POOL_TAG("mirl"));
    pt::Reset();
}

TEST_F(DriverLoad, OnlyPrivilegedCallersOpenTheDevice) {
    LoadOk();
    size_t mark = Mark();
    HANDLE h = nullptr;
    // The same open with privileges succeeds further down, so it is the caller's rights that make
    // the difference.
    EXPECT_EQ(Open(&h, /*privileged=*/false), STATUS_ACCESS_DENIED);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(LinesSince(mark).empty());  // refused before the driver sees it
    EXPECT_EQ(Open(&h, /*privileged=*/true), STATUS_SUCCESS);
    EXPECT_NE(h, nullptr);
}

// Register then add, and the undo when the add fails.
TEST_F(DriverLoad, CalloutRegistrationPattern) {
    LoadOk();
    static const GUID kTestKey = {0x0badf00d, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    // The callback does nothing, as no traffic is sent through it. The last two strings are printf
    // formats, one for a failed registration and one for a failed add, and each receives the
    // status.
    CALLOUT_REGISTRATION reg = {&FWPM_LAYER_INBOUND_TRANSPORT_V4,
                                &kTestKey,
                                [](const FWPS_INCOMING_VALUES0*, const FWPS_INCOMING_METADATA_VALUES0*, void*,
                                   const FWPS_FILTER0*, UINT64, FWPS_CLASSIFY_OUT0*) {},
                                nullptr,
                                u"Test Callout",
                                u"Test callout description",
                                "Fail to register test callouts [0x%08x].",
                                "Fail to add callouts [0x%08x]."};
    struct Case {
        const char* name;
        const char* fault;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"register fails", "FwpsCalloutRegister0", {Msg("Fail to register test callouts [0xc0000001].")}},
        {"add fails", "FwpmCalloutAdd0", {Msg("Fail to add callouts [0xc0000001].")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No status is given, so the refused call returns the default, STATUS_UNSUCCESSFUL
        // (0xc0000001), which is the number in the expected lines. The limit of 1 means the fault
        // is used up by this attempt and does not reach the next one.
        pt::ArmFault(c.fault, 0, 1);
        UINT32 id = 0;
        size_t mark = Mark();
        EXPECT_EQ(register_callout(control_device, &reg, &id), STATUS_UNSUCCESSFUL);
        // In the second row the registration had already succeeded when the add failed, so an id
        // of 0 shows that it was undone and not just left unreported.
        EXPECT_EQ(id, 0u);
        EXPECT_THAT(LinesSince(mark), ElementsAreArray(c.lines));
        for (const auto& callout : fwp::engine_snapshot().callouts) EXPECT_FALSE(callout.key == kTestKey);
    }
    UINT32 id = 0;
    // Uses the same key as the two failed attempts, so it would be refused as a duplicate if
    // either had left its registration behind.
    ASSERT_EQ(register_callout(control_device, &reg, &id), STATUS_SUCCESS);
    EXPECT_NE(id, 0u);
    bool found = false;
    for (const auto& callout : fwp::engine_snapshot().callouts) {
        if (!(callout.key == kTestKey)) continue;
        found = true;
        EXPECT_EQ(callout.id, id);
        EXPECT_TRUE(callout.registered);
        EXPECT_TRUE(callout.added);
        EXPECT_EQ(callout.layer, "INBOUND_TRANSPORT_V4");
        EXPECT_EQ(callout.name, "Test Callout");
        EXPECT_EQ(callout.description, "Test callout description");
    }
    // The checks in the loop run only for a matching key, so without this flag a missing callout
    // would go unnoticed.
    EXPECT_TRUE(found);
    // Takes the address of the id so that it can set it back to 0, the mark of an unregistered
    // callout.
    unregister_callout(&id);
    EXPECT_EQ(id, 0u);
}

}  // namespace
}  // namespace mirlts_test
