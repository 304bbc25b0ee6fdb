#include "driver/rule_conditions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A rule whose address and port fields all hold something, so a wildcard shows as a missing
// condition and not as a zero value.
TRAFFIC_RULE FullRule(uint32_t flags) {
    TRAFFIC_RULE r;
    memset(&r, 0xEE, sizeof(r));  // reserved bytes and unread flags bits may hold anything
    r.flags = flags;
    const uint8_t remote[16] = {192, 168, 1, 10, 0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t local[16] = {10, 0, 0, 1, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    memcpy(r.remote_addr, remote, 16);
    memcpy(r.local_addr, local, 16);
    r.remote_port[0] = 0x01;  // 443
    r.remote_port[1] = 0xBB;
    r.local_port[0] = 0xC3;  // 50000
    r.local_port[1] = 0x50;
    return r;
}

// Neither family nor transport is masked, so a value too wide for its field would spill into the
// neighbouring bits; the cases below pass 0 to 3.
uint32_t Flags(uint32_t bits, uint32_t family, uint32_t transport) {
    return bits | (family << RULE_IP_FAMILY_SHIFT) | (transport << RULE_TRANSPORT_SHIFT);
}

// What one condition should be: its key, its type and, for integer types, its value; for
// 16-byte addresses, the rule field it must point at.
struct Expect {
    const GUID* key;
    FWP_DATA_TYPE type;
    uint64_t value;   // integer types
    int addr_offset;  // FWP_BYTE_ARRAY16_TYPE: offset of the 16 bytes in the rule
};

const Expect kProtoTcp = {&FWPM_CONDITION_IP_PROTOCOL, FWP_UINT8, 6, 0};
const Expect kProtoUdp = {&FWPM_CONDITION_IP_PROTOCOL, FWP_UINT8, 17, 0};
// IPv4 addresses are expected as one integer with the first byte highest: 192, 168, 1, 10 gives
// 0xC0A8010A.
const Expect kRemoteV4 = {&FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_UINT32, 0xC0A8010Au, 0};
const Expect kLocalV4 = {&FWPM_CONDITION_IP_LOCAL_ADDRESS, FWP_UINT32, 0x0A000001u, 0};
// Offset 4 is where remote_addr starts, after the 4-byte flags; local_addr follows its 16 bytes at
// 4 + 16 = 20.
const Expect kRemoteV6 = {&FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_BYTE_ARRAY16_TYPE, 0, 4};
const Expect kLocalV6 = {&FWPM_CONDITION_IP_LOCAL_ADDRESS, FWP_BYTE_ARRAY16_TYPE, 0, 20};
// Ports are stored high byte first and expected as plain integers: 0x01, 0xBB gives 256 + 187 =
// 443, and 0xC3, 0x50 gives 49920 + 80 = 50000.
const Expect kRemotePort = {&FWPM_CONDITION_IP_REMOTE_PORT, FWP_UINT16, 443, 0};
const Expect kLocalPort = {&FWPM_CONDITION_IP_LOCAL_PORT, FWP_UINT16, 50000, 0};

TEST(RuleConditions, FlagCombinations) {
    const uint32_t all =
        RULE_HAS_PROTOCOL | RULE_HAS_REMOTE_ADDR | RULE_HAS_LOCAL_ADDR | RULE_HAS_REMOTE_PORT | RULE_HAS_LOCAL_PORT;
    struct Case {
        const char* name;
        uint32_t flags;
        std::vector<Expect> conditions;
    };
    const Case cases[] = {
        {"no condition bits: matches everything", Flags(RULE_VALID, 1, 1), {}},
        {"valid bit is not read", Flags(0, 1, 1), {}},
        {"all five in order, IPv4 TCP", Flags(all, 1, 1), {kProtoTcp, kRemoteV4, kLocalV4, kRemotePort, kLocalPort}},
        {"all five, family 0 is IPv6", Flags(all, 0, 1), {kProtoTcp, kRemoteV6, kLocalV6, kRemotePort, kLocalPort}},
        {"family 2 is IPv6", Flags(RULE_HAS_REMOTE_ADDR | RULE_HAS_LOCAL_ADDR, 2, 1), {kRemoteV6, kLocalV6}},
        {"family 3 is IPv6", Flags(RULE_HAS_LOCAL_ADDR, 3, 1), {kLocalV6}},
        {"transport 0 is UDP", Flags(RULE_HAS_PROTOCOL, 1, 0), {kProtoUdp}},
        {"transport 2 is UDP", Flags(RULE_HAS_PROTOCOL, 1, 2), {kProtoUdp}},
        {"transport 3 is UDP", Flags(RULE_HAS_PROTOCOL, 1, 3), {kProtoUdp}},
        {"remote port without protocol", Flags(RULE_HAS_REMOTE_PORT, 1, 1), {kRemotePort}},
        {"addresses before ports", Flags(RULE_HAS_LOCAL_PORT | RULE_HAS_REMOTE_ADDR, 1, 1), {kRemoteV4, kLocalPort}},
        {"local address only", Flags(RULE_HAS_LOCAL_ADDR, 1, 1), {kLocalV4}},
        {"high bits and nic/tag bits ignored",
         Flags(RULE_HAS_REMOTE_PORT | RULE_COUNT_NIC | RULE_TAG_PRIORITY | 0xFFFFF000u, 1, 1),
         {kRemotePort}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRAFFIC_RULE rule = FullRule(c.flags);
        FWPM_FILTER_CONDITION0 conds[RULE_MAX_CONDITIONS] = {};
        UINT32 n = build_rule_conditions(conds, &rule);
        ASSERT_EQ(n, c.conditions.size());
        for (UINT32 i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            const Expect& e = c.conditions[i];
            EXPECT_EQ(conds[i].fieldKey, *e.key);
            EXPECT_EQ(conds[i].matchType, FWP_MATCH_EQUAL);
            ASSERT_EQ(conds[i].conditionValue.type, e.type);
            switch (e.type) {
                case FWP_UINT8:
                    EXPECT_EQ(conds[i].conditionValue.uint8, e.value);
                    break;
                case FWP_UINT16:
                    EXPECT_EQ(conds[i].conditionValue.uint16, e.value);
                    break;
                case FWP_UINT32:
                    EXPECT_EQ(conds[i].conditionValue.uint32, e.value);
                    break;
                default:
                    // A reference into the rule copy itself, not to bytes of its own.
                    EXPECT_EQ((const void*)conds[i].conditionValue.byteArray16, (const uint8_t*)&rule + e.addr_offset);
                    break;
            }
        }
        for (UINT32 i = n; i < RULE_MAX_CONDITIONS; ++i) EXPECT_EQ(conds[i].conditionValue.type, FWP_EMPTY) << i;
    }
}

}  // namespace
