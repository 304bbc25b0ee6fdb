#include "driver/device.h"
#include "driver_fixture.h"

namespace mirlts_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class Commands : public DriverFixture {};

// The null flags replace the pointer but keep the stated length, so a missing buffer is tested
// apart from a short one.
struct CommandCase {
    const char* name;
    ULONG code;
    ULONG in_len;
    bool in_null;
    ULONG out_len;
    bool out_null;
    NTSTATUS status;
    ULONG_PTR information;
    std::vector<std::string> lines;  // non-null pointers shown as <p>
};

TEST_F(Commands, CommandTable) {
    LoadAndOpen();
    const std::string kNull = "0x0000000000000000";
    const CommandCase cases[] = {
        {"unknown function 0x60",
         MIRLTS_CTL_CODE(0x60),
         0,
         false,
         0,
         false,
         STATUS_SUCCESS,
         0,
         {Msg("Error: unknowd oid[0x00220183].")}},
        {"frame statistics 559",
         GEN_FRAME_STATISTICS,
         0,
         false,
         559,
         false,
         STATUS_BUFFER_TOO_SMALL,
         0,
         {Msg("Error: GEN_FRAME_STATISTICS: buffer too short 0x0000022f.")}},
        {"frame statistics 560", GEN_FRAME_STATISTICS, 0, false, 560, false, STATUS_SUCCESS, 0, {}},
        {"rx get 23",
         GEN_TERVANE_RX_GET_CFG,
         0,
         false,
         23,
         false,
         STATUS_INFO_LENGTH_MISMATCH,
         24,
         {Msg("Error: GEN_TERVANE_RX_GET_CFG: out_buffer[0x<p>] is too short: 23, should be 24"), ""}},
        {"rx get null",
         GEN_TERVANE_RX_GET_CFG,
         0,
         false,
         24,
         true,
         STATUS_INFO_LENGTH_MISMATCH,
         24,
         {Msg("Error: GEN_TERVANE_RX_GET_CFG: out_buffer[" + kNull + "] is too short: 24, should be 24"), ""}},
        {"rx get 24", GEN_TERVANE_RX_GET_CFG, 0, false, 24, false, STATUS_SUCCESS, 24, {}},
        {"rx set 23",
         GEN_TERVANE_RX_SET_CFG,
         23,
         false,
         0,
         false,
         STATUS_INFO_LENGTH_MISMATCH,
         0,
         {Msg("Error: GEN_TERVANE_RX_SET_CFG: InBuffer[0x<p>] is too short: 23, should be 24"), ""}},
        {"rx set null",
         GEN_TERVANE_RX_SET_CFG,
         24,
         true,
         0,
         false,
         STATUS_INFO_LENGTH_MISMATCH,
         0,
         {Msg("Error: GEN_TERVANE_RX_SET_CFG: InBuffer[" + kNull + "] is too short: 24, should be 24"), ""}},
        {"throttle 63",
         GEN_TERVANE_TX_THROTTLE_CFG,
         63,
         false,
         0,
         false,
         STATUS_INFO_LENGTH_MISMATCH,
         0,
         {Msg("Error: GEN_TERVANE_TX_THROTTLE_CFG: InBuffer[0x<p>] is too short: 63, should be 64"), ""}},
        {"throttle null",
         GEN_TERVANE_TX_THROTTLE_CFG,
         64,
         true,
         0,
         false,
         STATUS_INFO_LENGTH_MISMATCH,
         0,
         {Msg("Error: GEN_TERVANE_TX_THROTTLE_CFG: InBuffer[" + kNull + "] is too short: 64, should be 64"), ""}},
        {"tx get 3",
         GEN_TERVANE_TX_GET_CFG,
         0,
         false,
         3,
         false,
         STATUS_INFO_LENGTH_MISMATCH,
         4,
         {Msg("Error: GEN_TERVANE_TX_GET_CFG: out_buffer[0x<p>] is too short: 3, should be 4"), ""}},
        {"tx get null",
         GEN_TERVANE_TX_GET_CFG,
         0,
         false,
         4,
         true,
         STATUS_INFO_LENGTH_MISMATCH,
         4,
         {Msg("Error: GEN_TERVANE_TX_GET_CFG: out_buffer[" + kNull + "] is too short: 4, should be 4"), ""}},
        {"tx set 3",
         GEN_TERVANE_TX_SET_CFG,
         3,
         false,
         0,
         false,
         STATUS_INFO_LENGTH_MISMATCH,
         0,
         {Msg("Error: GEN_TERVANE_TX_SET_CFG: InBuffer[0x<p>] is too short: 3, should be 4"), ""}},
        {"tx set null",
         GEN_TERVANE_TX_SET_CFG,
         4,
         true,
         0,
         false,
         STATUS_INFO_LENGTH_MISMATCH,
         0,
         {Msg("Error: GEN_TERVANE_TX_SET_CFG: InBuffer[" + kNull + "] is too short: 4, should be 4"), ""}},
        {"rx list null",
         GEN_TERVANE_RX_LIST_FILTER,
         0,
         false,
         0,
         true,
         STATUS_INFO_LENGTH_MISMATCH,
         0,
         {Msg("Error: GEN_TERVANE_RX_LIST_FILTER: buffer too short 0x00000000.")}},
        // A present output with no rx filter: rx_filter_test.cpp.
        {"statis pid 8/15",
         GEN_TERVANE_STATIS_QUERY_PID,
         8,
         false,
         15,
         false,
         STATUS_INFO_LENGTH_MISMATCH,
         0,
         {Msg("Error: GEN_TERVANE_STATIS_QUERY_PID[0]: 0xc0000004.")}},
        {"statis pid 7/16",
         GEN_TERVANE_STATIS_QUERY_PID,
         7,
         false,
         16,
         false,
         STATUS_INFO_LENGTH_MISMATCH,
         0,
         {Msg("Error: GEN_TERVANE_STATIS_QUERY_PID[0]: 0xc0000004.")}},
        {"statis nic 7",
         GEN_TERVANE_STATIS_QUERY_NIC,
         0,
         false,
         7,
         false,
         STATUS_INFO_LENGTH_MISMATCH,
         0,
         {Msg("Error: GEN_TERVANE_STATIS_QUERY_NIC out buf len: 7.")}},
        {"statis nic 8", GEN_TERVANE_STATIS_QUERY_NIC, 0, false, 8, false, STATUS_SUCCESS, 0, {}},
        {"proc name 31/260",
         GEN_TERVANE_GET_PROC_NAME,
         31,
         false,
         260,
         false,
         STATUS_INFO_LENGTH_MISMATCH,
         0,
         {Msg("Error: GEN_TERVANE_GET_PROC_NAME[pid 0]: 0xc0000004.")}},
        {"proc name 32/259",
         GEN_TERVANE_GET_PROC_NAME,
         32,
         false,
         259,
         false,
         STATUS_INFO_LENGTH_MISMATCH,
         0,
         {Msg("Error: GEN_TERVANE_GET_PROC_NAME[pid 0]: 0xc0000004.")}},
        {"flts set 3463", GEN_TERVANE_FLTS_SET, 3463, false, 1928, false, STATUS_INFO_LENGTH_MISMATCH, 0, {}},
        {"flts set out 1927", GEN_TERVANE_FLTS_SET, 3464, false, 1927, false, STATUS_INFO_LENGTH_MISMATCH, 0, {}},
        // Requests of full length: batch_*_test.cpp.
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        RX_SHAPING_CFG rx_before = Tervane_flt.rx_cfg;
        TX_SHAPING_CFG tx_before = Tervane_flt.tx_cfg;
        SHAPING_STATE shaping_before = Tervane_flt.shaping;
        std::vector<uint8_t> in(c.in_len, 0);
        for (size_t i = 0; i < 4 && i < in.size(); ++i) in[i] = 0xFF;  // a masked pid 0 where one is read
        size_t mark = Mark();
        IoctlCall r = IoctlOn(Controller(), c.code, in, c.in_len, c.out_len, c.in_null, c.out_null);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, c.information);
        EXPECT_THAT(WithoutPointers(LinesSince(mark)), ElementsAreArray(c.lines));
        if (r.status != STATUS_SUCCESS) {
            EXPECT_EQ(memcmp(&rx_before, &Tervane_flt.rx_cfg, sizeof(rx_before)), 0);
            EXPECT_EQ(memcmp(&tx_before, &Tervane_flt.tx_cfg, sizeof(tx_before)), 0);
            EXPECT_EQ(memcmp(&shaping_before, &Tervane_flt.shaping, sizeof(shaping_before)), 0);
        }
    }
}

// Plants distinct values in the counters and looks for them at fixed byte offsets, so moving a
// field of the statistics structure breaks this test as it would break a reader.
TEST_F(Commands, CountersAreCopiedWhole) {
    LoadAndOpen();
    Tervane_flt.frame_statistics.highq_frames = 3;
    Tervane_flt.frame_statistics.lowq_bytes = 0x1122334455667788ull;
    Tervane_flt.statis_nic_bytes = 0x0102030405060708ull;

    // The output is 40 bytes longer than the 560 of the structure, to see where the copy stops.
    IoctlCall r = Ioctl(GEN_FRAME_STATISTICS, {}, 600);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    std::vector<uint8_t> expect(560, 0);
    // The frame counter lies at offset 528 and the byte counter at 552, which makes the latter the
    // last eight bytes.
    expect[528] = 3;
    // Little-endian: i = 0 gives 0x88, and i = 7 gives 0x88 - 0x77 = 0x11.
    for (int i = 0; i < 8; ++i) expect[552 + i] = (uint8_t)(0x88 - 0x11 * i);
    EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.begin() + 560), expect);
    // Bytes past the structure keep the 0xA5 they held before the request.
    EXPECT_EQ(std::vector<uint8_t>(r.out.begin() + 560, r.out.end()), std::vector<uint8_t>(40, 0xA5));

    r = Ioctl(GEN_TERVANE_STATIS_QUERY_NIC, {}, 8);
    EXPECT_EQ(r.out, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    // The counters live in a global and were written by hand, so they are set back to zero here.
    Tervane_flt.statis_nic_bytes = 0;
    Tervane_flt.frame_statistics = {};
}

// Caller buffers are probed: an address outside the caller's live memory fails the request with
// the probe's status and changes nothing.
TEST_F(Commands, BadCallerBuffersFailAndChangeNothing) {
    // Every length in the table is sufficient, so the length checks pass and the address alone
    // decides the outcome.
    LoadAndOpen();
    HANDLE h = Controller();
    std::vector<uint8_t> before = Ioctl(GEN_TERVANE_RX_GET_CFG, {}, 24).out;
    // An address that was valid for the caller once but no longer is when the request arrives.
    void* freed = pu::Alloc(64);
    pu::Free(freed);
    // A local array stands for kernel memory, since it does not come from the caller's allocator.
    // Its zeros also serve at the end to show that no get request wrote into it.
    uint8_t kernel_buffer[64] = {};

    struct Case {
        const char* name;
        ULONG code;
        void* in;
        ULONG in_len;
        void* out;
        ULONG out_len;
    };
    const Case cases[] = {
        {"rx set from freed memory", GEN_TERVANE_RX_SET_CFG, freed, 24, nullptr, 0},
        {"rx set from kernel memory", GEN_TERVANE_RX_SET_CFG, kernel_buffer, 24, nullptr, 0},
        {"throttle from kernel memory", GEN_TERVANE_TX_THROTTLE_CFG, kernel_buffer, 64, nullptr, 0},
        {"rx get into kernel memory", GEN_TERVANE_RX_GET_CFG, nullptr, 0, kernel_buffer, 24},
        {"frame statistics into freed memory", GEN_FRAME_STATISTICS, nullptr, 0, freed, 560},
        {"nic bytes into kernel memory", GEN_TERVANE_STATIS_QUERY_NIC, nullptr, 0, kernel_buffer, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bypasses the Ioctl helper, because the exact pointers have to reach the driver.
        pu::IoResult r = pu::DeviceIoControl(h, c.code, c.in, c.in_len, c.out, c.out_len);
        EXPECT_EQ(r.status, STATUS_ACCESS_VIOLATION);
    }
    EXPECT_EQ(Ioctl(GEN_TERVANE_RX_GET_CFG, {}, 24).out, before);
    // The interval in force after loading, which the refused throttle request must not have
    // replaced.
    EXPECT_EQ(Tervane_flt.shaping.lowq_tx_interval, 640000);
    EXPECT_EQ(std::vector<uint8_t>(kernel_buffer, kernel_buffer + 64), std::vector<uint8_t>(64, 0));
}

// For example, process id 4 becomes 0xFFFFFFFB when masked. The upper 32 bits pass through
// unchanged in both directions.
TEST(UnmaskPid, ComplementsTheLowWordOnly) {
    struct Case {
        UINT64 masked, pid;
    };
    const Case cases[] = {
        {0x00000000FFFFFFFBull, 4},
        {0x00000000FFFFFFFFull, 0},
        {0x12345678FFFFFFFFull, 0x1234567800000000ull},
        {0, 0xFFFFFFFFull},
        {0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unmask_pid(c.masked), c.pid);
        // Complementing twice restores the value, so masking must undo unmasking for each row.
        EXPECT_EQ(mirlts_mask_pid(c.pid), c.masked);
    }
}

// Takes the plain process id and masks it as a client would. Any nonzero flag selects the first
// layout, as the cases with 1 and 7 show, and 0 selects the second.
PROC_NAME_QUERY Query(UINT64 pid, UINT64 major, UINT64 minor, UINT32 flag) {
    PROC_NAME_QUERY q = {};
    q.masked_pid = mirlts_mask_pid(pid);
    q.os_major = major;
    q.os_minor = minor;
    q.layout_flag = flag;
    // A conspicuous fill: if these bytes influenced the answer, the expected results would not
    // hold.
    memset(q.reserved, 0xEE, sizeof(q.reserved));  // not read
    return q;
}

// Gives the little-endian bytes of the name with a two-byte terminator, so n code units take 2 *
// (n + 1) bytes. The accented letter U+00E9 becomes E9 00.
std::vector<uint8_t> Utf16z(const std::u16string& s) {
    std::vector<uint8_t> v;
    for (char16_t ch : s) {
        v.push_back((uint8_t)(ch & 0xFF));
        v.push_back((uint8_t)(ch >> 8));
    }
    v.push_back(0);
    v.push_back(0);
    return v;
}

TEST_F(Commands, ProcessImageName) {
    LoadAndOpen();
    const std::u16string full = u"\\Device\\HarddiskVolume2\\opt\\agent\\s\u00e9rvice.exe";
    pt::AddProcess(1234, full, "service.exe");
    pt::AddProcess(77, std::nullopt, "averyverylongimagename.exe");
    pt::AddProcess(78, std::u16string(129, u'a'), "fits.exe");  // 258 bytes: exactly fills 260
    pt::AddProcess(79, std::u16string(130, u'b'), "toolong.exe");

    struct Case {
        const char* name;
        PROC_NAME_QUERY query;
        ULONG out_len;
        NTSTATUS status;
        std::vector<uint8_t> answer;  // the leading bytes of the output; the rest stays 0xA5
        std::vector<std::string> lines;
    };
    std::vector<uint8_t> short_name = Utf16z(u"averyverylongim");
    ASSERT_EQ(short_name.size(), 32u);
    const Case cases[] = {
        {"6.1 first layout", Query(1234, 6, 1, 1), 260, STATUS_SUCCESS, Utf16z(full), {}},
        {"6.1 second layout", Query(1234, 6, 1, 0), 260, STATUS_SUCCESS, Utf16z(full), {}},
        {"6.2 first layout", Query(1234, 6, 2, 7), 260, STATUS_SUCCESS, Utf16z(full), {}},
        {"6.2 second layout", Query(1234, 6, 2, 0), 260, STATUS_SUCCESS, Utf16z(full), {}},
        {"no full name: short name", Query(77, 6, 1, 1), 260, STATUS_SUCCESS, short_name, {}},
        {"258-byte name fits", Query(78, 6, 2, 0), 260, STATUS_SUCCESS, Utf16z(std::u16string(129, u'a')), {}},
        {"260-byte name does not",
         Query(79, 6, 2, 0),
         260,
         STATUS_INFO_LENGTH_MISMATCH,
         {},
         {Msg("Error: GEN_TERVANE_GET_PROC_NAME[pid 79]: 0xc0000004.")}},
        {"260-byte name, larger output",
         Query(79, 6, 2, 0),
         300,
         STATUS_SUCCESS,
         Utf16z(std::u16string(130, u'b')),
         {}},
        {"minor 3",
         Query(1234, 6, 3, 1),
         260,
         STATUS_NOT_IMPLEMENTED,
         {},
         {Msg("Error: GEN_TERVANE_GET_PROC_NAME[pid 1234]: 0xc0000002.")}},
        {"major 10",
         Query(1234, 10, 0, 0),
         260,
         STATUS_NOT_IMPLEMENTED,
         {},
         {Msg("Error: GEN_TERVANE_GET_PROC_NAME[pid 1234]: 0xc0000002.")}},
        {"unknown process",
         Query(4321, 6, 1, 1),
         260,
         STATUS_INVALID_PARAMETER,
         {},
         {Msg("Error: GEN_TERVANE_GET_PROC_NAME[pid 4321]: 0xc000000d.")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = Mark();
        IoctlCall r = Ioctl(GEN_TERVANE_GET_PROC_NAME, Bytes(c.query), c.out_len);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, 0u);
        std::vector<uint8_t> expect = c.answer;
        expect.resize(c.out_len, 0xA5);
        EXPECT_EQ(r.out, expect);
        EXPECT_THAT(LinesSince(mark), ElementsAreArray(c.lines));
        EXPECT_EQ(pt::ProcessReferences(), 0u);
    }
}

}  // namespace
}  // namespace mirlts_test
