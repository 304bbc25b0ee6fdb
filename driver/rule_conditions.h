// The controller's match rule turned into filtering-platform conditions.
#pragma once

#include "driver/records.h"

// At most one condition per rule field: protocol, two addresses, two ports.
#define RULE_MAX_CONDITIONS 5

inline bool rule_is_ipv4(const TRAFFIC_RULE* rule) { return rule_ip_family(rule->flags) == RULE_IP_FAMILY_V4; }

// One condition each, always FWP_MATCH_EQUAL. Addresses of IPv6 rules refer into `rule`, which must
// stay unchanged until the engine call that uses the condition has returned.
void rule_protocol_condition(FWPM_FILTER_CONDITION0* condition, const TRAFFIC_RULE* rule);
void rule_addr_condition(FWPM_FILTER_CONDITION0* condition, const GUID& key, const TRAFFIC_RULE* rule,
                         const uint8_t* addr);
void rule_port_condition(FWPM_FILTER_CONDITION0* condition, const GUID& key, const uint8_t* port);

// The outbound conditions of a rule, written from index 0 into a zero-filled array in the order
// protocol, remote address, local address, remote port, local port, each only when its flag is
// set. Returns how many were written (0 to 5); checks nothing.
UINT32 build_rule_conditions(FWPM_FILTER_CONDITION0 conditions[RULE_MAX_CONDITIONS], const TRAFFIC_RULE* rule);
