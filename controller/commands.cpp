/*
 * Parses the words of filter and configuration commands into records and writes filters and
 * throttle settings back as words. The small number, duration and rate parsers return nullopt for
 * malformed text; the command parsers turn that into a CommandError that carries the command's
 * name. Durations are held in units of 100 ns throughout. Range checks happen while parsing, and
 * the steps that fill the records afterwards cast without checking, so a new setting needs its
 * limit in the parser.
 */
#include "controller/commands.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "controller/controller.h"

namespace mirlts::ctl {

std::optional<uint64_t> parse_u64(const std::string& s) {
    uint64_t v = 0;
    int base = 10;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    // The length test keeps a bare "0x" out of this branch; it is then read as decimal, stops at
    // the "x" and is refused.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        b += 2;
    }
    auto [p, ec] = std::from_chars(b, e, v, base);
    // from_chars stops at the first character it can't use, so `p != e` is what refuses "12abc".
    // Signs and spaces are refused as well, and a number over 64 bits sets `ec`.
    if (s.empty() || ec != std::errc() || p != e) return std::nullopt;
    return v;
}

// The message names the range only when the caller set a limit below the full 64 bits.
uint64_t need_u64(const std::string& s, const std::string& what, const std::string& cmd, uint64_t max) {
    auto v = parse_u64(s);
    if (!v || *v > max)
        throw CommandError(
            "'" + s + "' is not a valid " + what + (max != UINT64_MAX ? " (0 to " + std::to_string(max) + ")" : ""),
            cmd);
    return *v;
}

std::optional<uint64_t> parse_duration(const std::string& text) {
    struct Unit {
        const char* suffix;
        uint64_t ticks;
    };
    // "s" has to stay last, since "64ms" also ends in "s" and would leave "64m" as its number. The
    // 0 for "ns" marks the one unit finer than a tick, which is divided instead of multiplied.
    static const Unit units[] = {{"ns", 0}, {"us", 10}, {"ms", 10000}, {"s", 10000000}};
    for (const Unit& u : units) {
        size_t n = std::strlen(u.suffix);
        // The text must be longer than the suffix, so a unit without a number does not match it.
        if (text.size() <= n || text.compare(text.size() - n, n, u.suffix) != 0) continue;
        auto v = parse_u64(text.substr(0, text.size() - n));
        if (!v) return std::nullopt;
        if (u.ticks == 0) {
            if (*v % 100) return std::nullopt;  // the driver's unit is 100 ns
            return *v / 100;
        }
        // Checked by division beforehand, because the product would wrap silently. For example,
        // "64ms" gives 64 * 10000 = 640000.
        if (*v > UINT64_MAX / u.ticks) return std::nullopt;
        return *v * u.ticks;
    }
    return std::nullopt;
}

// Tries the largest unit first and takes the first that divides evenly: 15000 ticks are no whole
// number of milliseconds and give "1500us". Zero divides by every unit, so it is kept out of the
// first two and comes out as "0us". In the last form the two zeros are added as text, so 3 gives
// "300ns" with no multiplication to overflow.
std::string format_duration(uint64_t ticks) {
    char buf[64];
    if (ticks % 10000000 == 0 && ticks)
        std::snprintf(buf, sizeof buf, "%" PRIu64 "s", ticks / 10000000);
    else if (ticks % 10000 == 0 && ticks)
        std::snprintf(buf, sizeof buf, "%" PRIu64 "ms", ticks / 10000);
    else if (ticks % 10 == 0)
        std::snprintf(buf, sizeof buf, "%" PRIu64 "us", ticks / 10);
    else
        std::snprintf(buf, sizeof buf, "%" PRIu64 "00ns", ticks);
    return buf;
}

std::optional<uint32_t> filter_kind(const std::string& w) {
    if (w == "rx") return FLT_KIND_RX;
    if (w == "tx-prio") return FLT_KIND_TX_PRIO;
    if (w == "lowq") return FLT_KIND_TX_LOWQ;
    if (w == "statis") return FLT_KIND_STATIS;
    return std::nullopt;
}

// Takes the words that belong to the kind off the front, then leaves the rest to parse_rule().
// "tx-prio 6 tcp" thus keeps 6 as the priority and passes on only "tcp". Checks that depend on the
// kind or the mode follow, once the rule is known.
FilterCommand parse_filter_command(const std::vector<std::string>& w, FilterWords mode) {
    if (w.empty()) throw CommandError("no command", "");
    const std::string& c = w[0];
    auto kind = filter_kind(c);
    if (!kind) throw CommandError("unknown filter kind '" + c + "' (rx, tx-prio, lowq or statis)", "");
    std::vector<std::string> rule_words(w.begin() + 1, w.end());
    uint32_t priority = 0;
    uint64_t pid = 0;
    if (*kind == FLT_KIND_TX_PRIO) {
        if (rule_words.empty()) throw CommandError("give the priority: 2, 4 or 6", c);
        auto p = parse_u64(rule_words[0]);
        if (!p || (*p != 2 && *p != 4 && *p != 6))
            throw CommandError("priority must be 2, 4 or 6, not '" + rule_words[0] + "'", c);
        priority = static_cast<uint32_t>(*p);
        // The rule's own words must start at the front for parse_rule().
        rule_words.erase(rule_words.begin());
    } else if (*kind == FLT_KIND_STATIS && mode == FilterWords::Driver) {
        if (rule_words.size() < 2 || rule_words[0] != "pid")
            throw CommandError("give the process: statis pid PID ...", c);
        pid = need_u64(rule_words[1], "process id", c);
        rule_words.erase(rule_words.begin(), rule_words.begin() + 2);
    } else if (*kind == FLT_KIND_STATIS && !rule_words.empty() && rule_words[0] == "pid") {
        throw CommandError("an application's statis counts for each of its processes: give no pid", c);
    }
    std::string why;
    auto rule = parse_rule(rule_words, &why);
    if (!rule) throw CommandError(why, c);
    // parse_rule() isn't told the kind, so words that suit only one kind have to be refused here.
    if (rule->tag && *kind != FLT_KIND_TX_PRIO) throw CommandError("'tag' belongs to tx-prio filters", c);
    if (rule->count_nic && *kind != FLT_KIND_STATIS) throw CommandError("'nic' belongs to statis filters", c);
    // The inbound filters always match one protocol (UDP when none is named), so make it explicit.
    if (mode == FilterWords::Driver && (*kind == FLT_KIND_RX || *kind == FLT_KIND_STATIS) && !rule->transport)
        throw CommandError("an " + c + " filter always matches one protocol: give tcp or udp", c);
    // Set last, because parse_rule() returns a new rule. Both stay 0 for kinds that have no such
    // word, and the process id also for a statis action in ForFlows mode.
    rule->priority = priority;
    rule->process_id = pid;
    return {*kind, *rule};
}

// Puts back what parse_filter_command() took off the front, in the same order. For statis it
// writes the pid, which is the Driver form; ForFlows mode would refuse it.
std::string filter_rule_text(uint32_t kind, const Rule& rule) {
    std::string extra = kind == FLT_KIND_TX_PRIO  ? std::to_string(rule.priority) + " "
                        : kind == FLT_KIND_STATIS ? "pid " + std::to_string(rule.process_id) + " "
                                                  : "";
    return extra + format_rule(rule);
}

std::string format_filter_command(uint32_t kind, const Rule& rule) {
    return std::string(kind_name(kind)) + " " + filter_rule_text(kind, rule);
}

// "500k/s" loses its "/s", then the "k" sets the scale to 1000, and 500 * 1000 gives 500000. The
// unit is required: a bare "500" gives nullopt, as does "k/s", which has no digits left.
std::optional<uint64_t> parse_rate(const std::string& text) {
    if (text.size() < 3 || text.compare(text.size() - 2, 2, "/s") != 0) return std::nullopt;
    std::string number = text.substr(0, text.size() - 2);
    uint64_t scale = 1;
    if (!number.empty() && (number.back() == 'k' || number.back() == 'M')) {
        scale = number.back() == 'k' ? 1000 : 1000000;
        number.pop_back();
    }
    // Hexadecimal would make "0x1k" mean something surprising.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    auto v = parse_u64(number);
    // Tested before multiplying, so a rate too large for 64 bits is refused instead of wrapping.
    if (!v || *v > UINT64_MAX / scale) return std::nullopt;
    return *v * scale;
}

TX_THROTTLE_CFG ThrottleCommand::record() const {
    TX_THROTTLE_CFG cfg;
    // Cleared first, so that no byte of the record, padding included, is left indeterminate.
    std::memset(&cfg, 0, sizeof cfg);
    cfg.lowq_tx_interval = static_cast<int64_t>(interval);
    cfg.aux_interval = aux;
    cfg.sample = sample;
    cfg.max = max;
    cfg.min = min;
    cfg.threshold_sample = window;
    cfg.threshold_max = budget;
    // Narrowing loses nothing for a parsed command, as parse_throttle_command() limits step to 32
    // bits; a command filled in by hand has no such check.
    cfg.step = static_cast<uint32_t>(step);
    return cfg;
}

// Reads the settings in any order, a repeated one replacing the earlier, and checks them together
// at the end. The optionals tell a setting that was not given from one given as 0, which decides
// both the missing-setting error and the defaults.
ThrottleCommand parse_throttle_command(const std::vector<std::string>& w) {
    const std::string c = w.empty() ? "throttle" : w[0];
    ThrottleCommand t;
    std::optional<uint64_t> window, budget, rate, step, max, min;
    for (size_t i = 1; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos) throw CommandError("expected NAME=VALUE, not '" + w[i] + "'", c);
        std::string name = w[i].substr(0, eq), value = w[i].substr(eq + 1);
        // Parses the current `value` and throws on a missing unit, so each duration setting gets
        // the same error.
        auto dur = [&]() {
            auto d = parse_duration(value);
            if (!d) throw CommandError("'" + value + "' is not a duration; give a unit: 64ms, 500us, 1s, 100ns", c);
            return *d;
        };
        if (name == "interval")
            t.interval = dur();
        else if (name == "aux")
            t.aux = dur();
        else if (name == "sample")
            t.sample = dur();
        else if (name == "window")
            window = dur();
        else if (name == "budget")
            budget = need_u64(value, "byte count", c);
        else if (name == "max")
            max = need_u64(value, "byte count", c);
        else if (name == "min")
            min = need_u64(value, "byte count", c);
        else if (name == "step")
            step = need_u64(value, "step", c, 0xFFFFFFFF);
        else if (name == "rate") {
            rate = parse_rate(value);
            if (!rate)
                throw CommandError("'" + value + "' is not a rate; give bytes per second: 500k/s, 2M/s, 1500/s", c);
        } else {
            throw CommandError("unknown throttle setting '" + name + "'", c);
        }
    }
    if (budget && rate) throw CommandError("give budget or rate, not both", c);
    if (!window || !(budget || rate) || !step) throw CommandError("window, budget (or rate) and step are needed", c);
    // The throttle divides by step and step - 1, needs a window of at least one unit, and the worker
    // divides by the interval: values outside that would stall or break shaping.
    if (*step < 2) throw CommandError("step must be at least 2", c);
    if (*window == 0) throw CommandError("window must be longer than 0", c);
    // The upper bound matters because record() stores the interval as a signed 64-bit number;
    // anything larger would turn negative there.
    if (t.interval == 0 || t.interval > INT64_MAX) throw CommandError("interval must be longer than 0", c);
    if (rate) {
        // rate x window, the window in 100-ns units; in 128 bits, a day's window at any rate fits.
        unsigned __int128 b = static_cast<unsigned __int128>(*rate) * *window / 10000000;
        if (b > UINT64_MAX) throw CommandError("rate x window does not fit a 64-bit budget", c);
        if (b == 0) throw CommandError("rate x window is less than one byte", c);
        budget = static_cast<uint64_t>(b);
    }
    t.window = *window;
    t.budget = *budget;
    t.rate = rate;
    t.step = *step;
    // The defaults scale with the sample time, at 174000 and 50000 bytes per second. The default
    // sample of 30000000 units is 3 seconds, giving 522000 and 150000.
    t.max = max.value_or(t.sample * 174000 / 10000000);
    t.min = min.value_or(t.sample * 50000 / 10000000);
    return t;
}

// The record holds no rate, so a throttle given with rate= comes back with the budget worked out
// from it.
std::string format_throttle_command(const TX_THROTTLE_CFG& cfg) {
    return "throttle window=" + format_duration(cfg.threshold_sample) + " budget=" + std::to_string(cfg.threshold_max) +
           " step=" + std::to_string(cfg.step) +
           " interval=" + format_duration(static_cast<uint64_t>(cfg.lowq_tx_interval)) +
           " aux=" + format_duration(cfg.aux_interval) + " sample=" + format_duration(cfg.sample) +
           " max=" + std::to_string(cfg.max) + " min=" + std::to_string(cfg.min);
}

namespace {

// A field's name as typed and the largest value accepted for it. This limit is the only range
// check, since RxCfgSet::apply() assigns without one.
struct RxCfgField {
    const char* name;
    uint64_t max;
};
// The record's fields, in its order, each as wide as its bits.
const RxCfgField kRxCfgFields[] = {
    {"slot_code", 7},    {"mask_code", 3},          {"part_code", 3},         {"option_bits", 15},
    {"rate_select", 1},  {"high_volume", 0xFFFFF},  {"low_volume", 0xFFFFFF}, {"slot_count", 15},
    {"span_units", 255}, {"base_rate", 0xFFFFFFFF}, {"low_rate", 0xFFFFFFFF}, {"high_rate", 0xFFFFFFFF},
};

}  // namespace

// Built once from the table, so the names offered are the ones the parser accepts. A new field
// also needs a branch in RxCfgSet::apply(), which ignores a name it has none for.
const std::vector<std::string>& rx_cfg_field_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto& f : kRxCfgFields) n.push_back(f.name);
        return n;
    }();
    return names;
}

void RxCfgSet::apply(RxCfgFields& f) const {
    // Applied in the order given, so the last value wins when a field is named twice.
    for (const auto& [name, v] : fields) {
        if (name == "slot_code")
            f.slot_code = v;
        else if (name == "mask_code")
            f.mask_code = v;
        else if (name == "part_code")
            f.part_code = v;
        else if (name == "option_bits")
            f.option_bits = v;
        else if (name == "rate_select")
            f.rate_select = v;
        else if (name == "high_volume")
            f.high_volume = v;
        else if (name == "low_volume")
            f.low_volume = v;
        else if (name == "slot_count")
            f.slot_count = v;
        else if (name == "span_units")
            f.span_units = static_cast<uint8_t>(v);
        else if (name == "base_rate")
            f.base_rate = v;
        else if (name == "low_rate")
            f.low_rate = v;
        else if (name == "high_rate")
            f.high_rate = v;
    }
}

RxCfgSet parse_rx_cfg_set(const std::vector<std::string>& w) {
    const std::string c = w.empty() ? "rx-cfg" : w[0];
    // At least one field has to follow "set"; a bare "rx-cfg set" is an error, not an empty
    // change.
    if (w.size() < 3 || w[1] != "set") throw CommandError("expected 'set FIELD=VALUE...'", c);
    RxCfgSet set;
    for (size_t i = 2; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos) throw CommandError("expected FIELD=VALUE, not '" + w[i] + "'", c);
        std::string name = w[i].substr(0, eq);
        const RxCfgField* fld = nullptr;
        for (const auto& x : kRxCfgFields)
            if (name == x.name) fld = &x;
        if (!fld) throw CommandError("unknown field '" + name + "'", c);
        // The cast keeps the whole value, as no limit in the table exceeds 32 bits.
        set.fields.emplace_back(name, static_cast<uint32_t>(need_u64(w[i].substr(eq + 1), name, c, fld->max)));
    }
    return set;
}

// Needs exactly three words, so a second value is refused instead of ignored. The number may be
// decimal or 0x hexadecimal, and the limit makes the cast lossless.
uint32_t parse_tx_cfg_set(const std::vector<std::string>& w) {
    const std::string c = w.empty() ? "tx-cfg" : w[0];
    if (w.size() != 3 || w[1] != "set") throw CommandError("expected 'set VALUE'", c);
    return static_cast<uint32_t>(need_u64(w[2], "32-bit value", c, 0xFFFFFFFF));
}

}  // namespace mirlts::ctl
