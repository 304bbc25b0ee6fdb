/*
 * Translates the flagged fields of a controller rule into equality conditions for a platform
 * filter. build_rule_conditions tests the flags and calls one helper per field; the helpers
 * themselves do not check whether their field is set. Addresses and ports are stored in the rule
 * as network-order bytes and are converted to host-order numbers, except IPv6 addresses, which are
 * passed by pointer.
 */
#include "driver/rule_conditions.h"

void rule_protocol_condition(FWPM_FILTER_CONDITION0* condition, const TRAFFIC_RULE* rule) {
    condition->fieldKey = FWPM_CONDITION_IP_PROTOCOL;
    condition->matchType = FWP_MATCH_EQUAL;
    condition->conditionValue.type = FWP_UINT8;
    // 6 is TCP and 17 is UDP; a transport other than TCP is matched as UDP.
    condition->conditionValue.uint8 = rule_transport(rule->flags) == RULE_TRANSPORT_TCP ? 6 : 17;
}

void rule_addr_condition(FWPM_FILTER_CONDITION0* condition, const GUID& key, const TRAFFIC_RULE* rule,
                         const uint8_t* addr) {
    condition->fieldKey = key;
    condition->matchType = FWP_MATCH_EQUAL;
    if (rule_is_ipv4(rule)) {
        // The engine compares IPv4 addresses as host-order numbers.
        condition->conditionValue.type = FWP_UINT32;
        // Bytes 10, 0, 0, 1 become 0x0A000001.
        condition->conditionValue.uint32 =
            ((UINT32)addr[0] << 24) | ((UINT32)addr[1] << 16) | ((UINT32)addr[2] << 8) | (UINT32)addr[3];
    } else {
        // The engine only reads through the pointer; the bytes stay in the rule copy.
        condition->conditionValue.type = FWP_BYTE_ARRAY16_TYPE;
        condition->conditionValue.byteArray16 = (FWP_BYTE_ARRAY16*)const_cast<uint8_t*>(addr);
    }
}

void rule_port_condition(FWPM_FILTER_CONDITION0* condition, const GUID& key, const uint8_t* port) {
    condition->fieldKey = key;
    condition->matchType = FWP_MATCH_EQUAL;
    condition->conditionValue.type = FWP_UINT16;
    // Bytes 0x01 and 0xBB become 0x01BB, port 443.
    condition->conditionValue.uint16 = (UINT16)(((UINT16)port[0] << 8) | port[1]);
}

// Conditions are packed without gaps: a rule with only protocol and remote port fills entries 0
// and 1 and returns 2. With no flag set the result is 0.
UINT32 build_rule_conditions(FWPM_FILTER_CONDITION0 conditions[RULE_MAX_CONDITIONS], const TRAFFIC_RULE* rule) {
    UINT32 n = 0;
    if (rule->flags & RULE_HAS_PROTOCOL) rule_protocol_condition(&conditions[n++], rule);
    if (rule->flags & RULE_HAS_REMOTE_ADDR)
        rule_addr_condition(&conditions[n++], FWPM_CONDITION_IP_REMOTE_ADDRESS, rule, rule->remote_addr);
    if (rule->flags & RULE_HAS_LOCAL_ADDR)
        rule_addr_condition(&conditions[n++], FWPM_CONDITION_IP_LOCAL_ADDRESS, rule, rule->local_addr);
    if (rule->flags & RULE_HAS_REMOTE_PORT)
        rule_port_condition(&conditions[n++], FWPM_CONDITION_IP_REMOTE_PORT, rule->remote_port);
    if (rule->flags & RULE_HAS_LOCAL_PORT)
        rule_port_condition(&conditions[n++], FWPM_CONDITION_IP_LOCAL_PORT, rule->local_port);
    return n;
}
