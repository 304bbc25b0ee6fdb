// The words of the filter and configuration commands (`rx`, `lowq`, `tx-prio`, `statis`, `throttle`,
// `rx-cfg set`, `tx-cfg set`) turned into records, and filters back into those words. mirltsctl's prompt
// and the agent's rules file both read them, so a line means the same in either.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "abi/control.h"
#include "controller/records.h"
#include "controller/rule.h"

namespace mirlts::ctl {

// Words that do not form the command. `command` names the command whose usage line fits the
// error (empty when none does).
struct CommandError : std::runtime_error {
    CommandError(const std::string& message, std::string cmd) : std::runtime_error(message), command(std::move(cmd)) {}
    std::string command;
};

// Decimal, or hexadecimal with 0x; nullopt when malformed.
std::optional<uint64_t> parse_u64(const std::string& text);
// As parse_u64, up to `max`; throws CommandError("'X' is not a valid WHAT (0 to MAX)", cmd).
uint64_t need_u64(const std::string& text, const std::string& what, const std::string& cmd, uint64_t max = UINT64_MAX);

// "64ms", "500us", "2s", "100ns" (a multiple of 100 ns) as 100-ns units; nullopt when malformed.
std::optional<uint64_t> parse_duration(const std::string& text);
// The shortest of those forms that is exact: 640000 -> "64ms".
std::string format_duration(uint64_t ticks);

// FLT_KIND_* of "rx", "tx-prio", "lowq", "statis"; nullopt for any other word.
std::optional<uint32_t> filter_kind(const std::string& word);

struct FilterCommand {
    uint32_t kind = 0;  // one FLT_KIND_*
    Rule rule;          // priority (tx-prio) and process id (statis) included
};

enum class FilterWords {
    Driver,  // a filter as given: `statis pid PID ...`, rx and statis name tcp or udp
    // The action of a rule about an application's flows: each flow gives the protocol, the ends and
    // the process, so `statis` takes no pid and no protocol is needed.
    ForFlows,
};

// words[0] is the command: rx RULE | lowq RULE | tx-prio 2|4|6 RULE [tag] | statis pid PID RULE [nic].
FilterCommand parse_filter_command(const std::vector<std::string>& words, FilterWords mode = FilterWords::Driver);
// The words after the command's name that give it back: "6 tcp remote 10.0.0.2:443 tag",
// "pid 12 udp v4 nic".
std::string filter_rule_text(uint32_t kind, const Rule& rule);
// The whole command, as parse_filter_command reads it: "tx-prio 6 tcp remote 10.0.0.2:443 tag".
std::string format_filter_command(uint32_t kind, const Rule& rule);

// throttle window=DURATION budget=BYTES|rate=BYTES/s step=N [interval=] [aux=] [sample=] [max=] [min=]
struct ThrottleCommand {
    uint64_t window = 0;           // 100-ns units
    uint64_t budget = 0;           // bytes per window
    std::optional<uint64_t> rate;  // bytes per second, when the budget was given as a rate
    uint64_t step = 0;
    uint64_t interval = 640000, aux = 20000, sample = 30000000;  // the driver's load-time values
    uint64_t max = 0, min = 0;

    TX_THROTTLE_CFG record() const;
};
ThrottleCommand parse_throttle_command(const std::vector<std::string>& words);
// "throttle window=500ms budget=250000 step=5 interval=64ms aux=2ms sample=3s max=522000 min=150000"
// (every setting, so that it reads back the same whatever the defaults become).
std::string format_throttle_command(const TX_THROTTLE_CFG& cfg);
// "500k/s", "2M/s", "1500/s" as bytes per second (k and M are powers of 1000); nullopt when malformed.
std::optional<uint64_t> parse_rate(const std::string& text);

// rx-cfg set FIELD=VALUE...: the fields it changes, the others keep their values.
struct RxCfgSet {
    std::vector<std::pair<std::string, uint32_t>> fields;  // in the order given
    void apply(RxCfgFields& f) const;
};
// The names `rx-cfg set` takes, in the record's order.
const std::vector<std::string>& rx_cfg_field_names();
RxCfgSet parse_rx_cfg_set(const std::vector<std::string>& words);
// tx-cfg set VALUE
uint32_t parse_tx_cfg_set(const std::vector<std::string>& words);

}  // namespace mirlts::ctl
