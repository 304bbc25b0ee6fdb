#include <cstring>

#include "driver/shaping_cfg.h"
#include "driver_fixture.h"

namespace mirlts_test {
namespace {

const std::vector<uint8_t> kDefaultRxCfg = {0xad, 0xb5, 0x12, 0x00, 0x13, 0x00, 0x00, 0x0f, 0x10, 0x00, 0x00, 0x00,
                                            0x40, 0x42, 0x0f, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x9c, 0x00, 0x00, 0x00};

RX_SHAPING_CFG CfgFromBytes(const std::vector<uint8_t>& bytes) {
    RX_SHAPING_CFG cfg;
    memcpy(&cfg, bytes.data(), sizeof(cfg));
    return cfg;
}

TEST(RxCfgDecode, Table) {
    struct Case {
        const char* name;
        RX_SHAPING_CFG cfg;
        UINT64 window;
        ULONG slot, slot_count, part, mask, options, select;
        UINT64 high_bytes, low_bytes;
        ULONG span;
    };
    RX_SHAPING_CFG zero = {};
    RX_SHAPING_CFG extreme = {};
    // slot_code 7, mask_code 3, part_code 3, every option bit, rate_select, widest volumes.
    extreme.word0 = 0xFFFFFFFFu;
    extreme.word1 = 0xFFFFFFFFu;  // reserved bits 28-31 set as well
    extreme.span_units = 255;
    const Case cases[] = {
        {"default", CfgFromBytes(kDefaultRxCfg), 1280000ull * 15, 1280000, 15, 160000, 8191, 0xB, 3125, 299ull * 125,
         19ull * 125, 16 * 20000},
        {"all zero", zero, 0, 40000, 0, 2500, 16383, 0, 3125, 0, 0, 0},
        {"extreme", extreme, 5120000ull * 15, 5120000, 15, 2560000, 2047, 0xF, 6250, 0xFFFFFull * 125,
         0xFFFFFFull * 125, 255 * 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SHAPING_STATE s;
        memset(&s, 0x5A, sizeof(s));
        rx_cfg_decode(&s, &c.cfg);
        EXPECT_EQ(s.window_100ns, c.window);
        EXPECT_EQ(s.sample_slot_100ns, c.slot);
        EXPECT_EQ(s.slot_count, c.slot_count);
        EXPECT_EQ(s.slot_part_100ns, c.part);
        EXPECT_EQ(s.slot_mask, c.mask);
        EXPECT_EQ(s.option_flags, c.options);
        EXPECT_EQ(s.select_value, c.select);
        EXPECT_EQ(s.base_value, 100000u);
        EXPECT_EQ(s.high_volume_bytes, c.high_bytes);
        EXPECT_EQ(s.low_volume_bytes, c.low_bytes);
        EXPECT_EQ(s.span_100ns, c.span);
        EXPECT_EQ(s.pass_thru_off_100ns, c.slot);
    }
}

TEST(RxCfgDecode, CodeTables) {
    const ULONG ms[8] = {4, 8, 16, 32, 64, 128, 256, 512};
    for (ULONG code = 0; code < 8; ++code) EXPECT_EQ(slot_code_to_ms(code), ms[code]);
    const ULONG masks[4] = {16383, 8191, 4095, 2047};
    for (ULONG code = 0; code < 4; ++code) EXPECT_EQ(mask_code_to_mask(code), masks[code]);
    // Code 0 gives a sixteenth of the slot, 80000 of 1280000, and code 3 half of it, 640000.
    for (ULONG code = 0; code < 4; ++code) EXPECT_EQ(slot_part(1280000, code), 1280000u >> (4 - code));
}

class ShapingCfg : public DriverFixture {};

TEST_F(ShapingCfg, LoadDefaults) {
    LoadOk();
    const SHAPING_STATE& s = Tervane_flt.shaping;
    EXPECT_EQ(s.throttle_direction, 1);
    EXPECT_EQ(s.window_start, (UINT64)pt::kVirtualClockStart);
    // Not the 3125 and 100000 that the rx decode yields for these two fields: after load they hold
    // 1 and 5, as they do after a throttle record.
    EXPECT_EQ(s.select_value, 1u);
    EXPECT_EQ(s.base_value, 5u);
    EXPECT_EQ(s.lowq_tx_interval, 640000);
    EXPECT_EQ(s.aux_interval, 20000u);
    EXPECT_EQ(s.sample, 30000000u);
    EXPECT_EQ(s.max, 522000u);
    EXPECT_EQ(s.min, 150000u);
    // Until a throttle record arrives the window length, budget and step are 0 and no window is
    // judged.
    EXPECT_EQ(s.threshold_sample, 0u);
    EXPECT_EQ(s.threshold_max, 0u);
    EXPECT_EQ(s.step, 0u);
    EXPECT_THAT(pt::DebugLines(), ::testing::Contains("pass_thru_off_100ns 1280000, sample_slot_100ns 1280000"));
}

TEST_F(ShapingCfg, RxGetBeforeSetReturnsDefaultBytes) {
    LoadAndOpen();
    // The buffer is larger than the record on purpose: 24 bytes are written and the 16 behind them
    // must keep their fill.
    IoctlCall r = Ioctl(GEN_TERVANE_RX_GET_CFG, {}, 40);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 24u);
    EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.begin() + 24), kDefaultRxCfg);
    EXPECT_EQ(std::vector<uint8_t>(r.out.begin() + 24, r.out.end()), std::vector<uint8_t>(16, 0xA5));

    r = Ioctl(GEN_TERVANE_TX_GET_CFG, {}, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(r.out, std::vector<uint8_t>(4, 0));
}

TEST_F(ShapingCfg, SetThenGetReturnsTheSameBytes) {
    LoadAndOpen();
    std::vector<uint8_t> rx(24);
    // 37 is odd, so all 24 bytes differ and a byte that is moved or lost shows up.
    for (size_t i = 0; i < rx.size(); ++i) rx[i] = (uint8_t)(0xF0 ^ (i * 37));
    std::vector<uint8_t> longer = rx;
    longer.push_back(0x77);  // only the first 24 bytes count
    EXPECT_EQ(Ioctl(GEN_TERVANE_RX_SET_CFG, longer, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(GEN_TERVANE_RX_GET_CFG, {}, 24).out, rx);
    // Setting the record must also decode it into the live state, not just keep the bytes for the
    // next get. This copy starts uninitialised, so only fields the decode writes may be compared.
    SHAPING_STATE expect;
    RX_SHAPING_CFG cfg = CfgFromBytes(rx);
    rx_cfg_decode(&expect, &cfg);
    EXPECT_EQ(Tervane_flt.shaping.window_100ns, expect.window_100ns);
    EXPECT_EQ(Tervane_flt.shaping.span_100ns, expect.span_100ns);

    std::vector<uint8_t> tx = {0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(Ioctl(GEN_TERVANE_TX_SET_CFG, tx, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(GEN_TERVANE_TX_GET_CFG, {}, 4).out, tx);
}

// The fixed aux, max and min values differ from the load defaults, so a field left unstored is
// noticed.
TX_THROTTLE_CFG Throttle(INT64 interval, UINT64 sample, UINT64 threshold_sample, UINT64 threshold_max, ULONG step) {
    TX_THROTTLE_CFG cfg = {};
    cfg.lowq_tx_interval = interval;
    cfg.aux_interval = 30000;
    cfg.sample = sample;
    cfg.max = 700000;
    cfg.min = 100000;
    cfg.threshold_sample = threshold_sample;
    cfg.threshold_max = threshold_max;
    cfg.step = step;
    cfg.reserved = 0xFFFFFFFFu;  // not read
    return cfg;
}

TEST_F(ShapingCfg, ThrottleApplyStoresAndReports) {
    LoadAndOpen();
    SHAPING_STATE& s = Tervane_flt.shaping;
    // Values a fresh window would not have, planted to prove the request leaves the window and
    // direction alone.
    s.highq_curr = 1234;
    s.lowq_curr = 99;
    s.throttle_direction = -1;
    UINT64 start = s.window_start;

    size_t mark = Mark();
    EXPECT_EQ(Ioctl(GEN_TERVANE_TX_THROTTLE_CFG, Bytes(Throttle(320000, 0, 5000000, 60000, 5)), 0).status,
              STATUS_SUCCESS);
    EXPECT_THAT(LinesSince(mark), ::testing::ElementsAre("Set min 100000, max 700000, sample 0ms",
                                                         "Threshold shaping set sample 500ms, step 5, max 60000"));
    EXPECT_EQ(s.sample, 30000000u);  // 0 means 3 s
    EXPECT_EQ(s.lowq_tx_interval, 320000);
    EXPECT_EQ(s.aux_interval, 30000u);
    EXPECT_EQ(s.max, 700000u);
    EXPECT_EQ(s.min, 100000u);
    EXPECT_EQ(s.threshold_sample, 5000000u);
    EXPECT_EQ(s.threshold_max, 60000u);
    EXPECT_EQ(s.step, 5u);
    EXPECT_EQ(s.select_value, 1u);
    EXPECT_EQ(s.base_value, 5u);
    // The running window goes on.
    EXPECT_EQ(s.window_start, start);
    EXPECT_EQ(s.highq_curr, 1234u);
    EXPECT_EQ(s.lowq_curr, 99u);
    EXPECT_EQ(s.throttle_direction, -1);
}

TEST_F(ShapingCfg, DegenerateThrottleRecordIsRefusedAndChangesNothing) {
    LoadAndOpen();
    struct Case {
        const char* name;
        TX_THROTTLE_CFG cfg;
        const char* line;
    };
    // Each record breaks one limit and is well formed otherwise: step below 2, window 0, or
    // interval below 1.
    const Case cases[] = {
        {"step 0", Throttle(320000, 1, 5000000, 1, 0),
         "Error: GEN_TERVANE_TX_THROTTLE_CFG: interval 320000, threshold sample 5000000, step 0 out of range."},
        {"step 1", Throttle(320000, 1, 5000000, 1, 1),
         "Error: GEN_TERVANE_TX_THROTTLE_CFG: interval 320000, threshold sample 5000000, step 1 out of range."},
        {"window 0", Throttle(320000, 1, 0, 1, 5),
         "Error: GEN_TERVANE_TX_THROTTLE_CFG: interval 320000, threshold sample 0, step 5 out of range."},
        {"interval 0", Throttle(0, 1, 5000000, 1, 5),
         "Error: GEN_TERVANE_TX_THROTTLE_CFG: interval 0, threshold sample 5000000, step 5 out of range."},
        {"interval negative", Throttle(-7, 1, 5000000, 1, 5),
         "Error: GEN_TERVANE_TX_THROTTLE_CFG: interval -7, threshold sample 5000000, step 5 out of range."},
    };
    SHAPING_STATE before = Tervane_flt.shaping;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = Mark();
        EXPECT_EQ(Ioctl(GEN_TERVANE_TX_THROTTLE_CFG, Bytes(c.cfg), 0).status, STATUS_INVALID_PARAMETER);
        EXPECT_THAT(LinesSince(mark), ::testing::ElementsAre(Msg(c.line)));
        // Comparing the whole state catches a partial store, such as max or min written before the
        // refusal.
        EXPECT_EQ(memcmp(&before, &Tervane_flt.shaping, sizeof(before)), 0);
    }
    // The smallest well-formed record is taken as sent, an interval below the clamp included.
    EXPECT_EQ(Ioctl(GEN_TERVANE_TX_THROTTLE_CFG, Bytes(Throttle(5, 1, 1, 0, 2)), 0).status, STATUS_SUCCESS);
    // The lower clamp of 20 applies when a window is judged, not when the record is stored.
    EXPECT_EQ(Tervane_flt.shaping.lowq_tx_interval, 5);
}

}  // namespace
}  // namespace mirlts_test
