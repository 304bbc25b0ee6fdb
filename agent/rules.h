// The rules file: driver lines (mirltsctl's own filter and configuration commands) and application
// lines (`app SELECTOR... ACTION [RULE-WORDS...]`), read whole or refused whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "controller/commands.h"

namespace mirlts::agent {

// `*` any run of characters, `?` one character; everything else stands for itself.
bool glob_match(const std::string& pattern, const std::string& text);

// What a process is, as far as the selectors look.
struct ProcessInfo {
    std::string name;  // short name, as /proc/PID/comm (at most 15 characters)
    std::string exe;   // full path of its executable; empty when unknown
    std::optional<uint64_t> uid;
    std::string unit;  // systemd unit of its cgroup ("backup.service"), empty when none
};

struct Selector {
    enum class Kind { Name, Exe, Uid, Unit } kind;
    std::string pattern;  // glob (name, exe, unit)
    uint64_t uid = 0;
    bool matches(const ProcessInfo& p) const;
};

// The flow a rule is asked about.
struct FlowKey {
    ctl::Proto protocol = ctl::Proto::Tcp;
    bool ipv6 = false;
    ctl::IpAddr local_addr;
    uint16_t local_port = 0;
    std::optional<ctl::IpAddr> remote_addr;  // none for a UDP flow, whose far end is not fixed
    std::optional<uint16_t> remote_port;
    bool operator==(const FlowKey&) const = default;
};
bool operator<(const FlowKey& a, const FlowKey& b);

struct AppRule {
    std::vector<Selector> selectors;  // all must hold
    ctl::FilterCommand action;        // its rule holds the narrowing words, the tag and nic options
    std::optional<bool> ipv6;         // the family the words name (v4, v6 or an address); none: either
    bool matches(const ProcessInfo& p, const FlowKey& f) const;
    // The filter for exactly this flow.
    ctl::Rule filter_for(const FlowKey& f) const;
};

struct DriverFilterRule {
    ctl::FilterCommand filter;
};
struct ThrottleRule {
    ctl::ThrottleCommand throttle;
};
struct RxCfgRule {
    ctl::RxCfgSet set;
};
struct TxCfgRule {
    uint32_t value = 0;
};

struct RuleLine {
    uint32_t line = 0;  // where it starts in the file
    std::string text;   // its words joined by one space: comments and continuations removed
    std::variant<DriverFilterRule, ThrottleRule, RxCfgRule, TxCfgRule, AppRule> what;
    bool is_app() const { return std::holds_alternative<AppRule>(what); }
};

struct ParsedRules {
    std::vector<RuleLine> rules;
    std::vector<std::string> errors;  // "FILE:LINE: message", in file order
    bool ok() const { return errors.empty(); }
};

inline constexpr size_t kMaxLineBytes = 4096;  // one line, continuations joined

// Reads a whole rules file's text; `file` names it in errors. Any error refuses the whole file:
// callers apply `rules` only when `errors` is empty.
ParsedRules parse_rules(const std::string& text, const std::string& file);

// As parse_rules, reading FILE; an unreadable file is one error ("FILE: cannot read: why").
ParsedRules parse_rules_file(const std::string& path);

}  // namespace mirlts::agent
