// The controller's view of a TRAFFIC_RULE: typed fields, the wire encoding both ways, and the
// readable syntax of the command line ("tcp remote 10.0.0.2:443 local-port 8080").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abi/control.h"

namespace mirlts::ctl {

struct IpAddr {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // network order; IPv4 in the first four bytes

    static std::optional<IpAddr> parse(std::string_view text);
    static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
    std::string to_string() const;
    bool operator==(const IpAddr&) const = default;
};

enum class Proto { Tcp, Udp };

struct Rule {
    bool ipv6 = false;
    std::optional<Proto> transport;  // none: no protocol condition (outbound filters)
    std::optional<IpAddr> remote_addr;
    std::optional<IpAddr> local_addr;
    std::optional<uint16_t> remote_port;
    std::optional<uint16_t> local_port;
    uint32_t priority = 0;    // outbound: 0 low queue, 2/4/6 tagging
    bool tag = false;         // RULE_TAG_PRIORITY
    bool count_nic = false;   // RULE_COUNT_NIC
    uint64_t process_id = 0;  // statistics filters, plain (not masked)

    bool operator==(const Rule&) const = default;
};

// Always sets RULE_VALID; every byte that no field names is zero.
TRAFFIC_RULE encode_rule(const Rule& rule);
// Reads what the driver reads: wildcard fields whose bit is clear are left empty.
Rule decode_rule(const TRAFFIC_RULE& raw);

// "tcp v4 remote 10.0.0.2:443 local-port 53 prio 6 tag pid 12 nic", in a fixed order, only the
// parts that are set. The family is shown only when no address tells it.
std::string format_rule(const Rule& rule);

// Parses the rule words of a command. Accepted words, in any order:
//   tcp | udp                      the protocol
//   v4 | v6                        the family (otherwise told by the addresses; default v4)
//   remote ADDR[:PORT]             IPv6 with a port as [ADDR]:PORT
//   local ADDR[:PORT]
//   remote-port PORT | local-port PORT
//   tag                            (tx-prio) write the priority into the packet
//   nic                            (statis) count inbound bytes into the adapter total too
// On failure returns nullopt and sets *error to a sentence saying what is wrong.
std::optional<Rule> parse_rule(const std::vector<std::string>& words, std::string* error);

}  // namespace mirlts::ctl
