#include "agent/rules.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>

#include "controller/controller.h"

namespace mirlts::agent {

bool glob_match(const std::string& p, const std::string& t) {
    // Iterative with one backtrack point: linear enough for names and paths, no recursion to blow up.
    size_t pi = 0, ti = 0, star = std::string::npos, mark = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (star != std::string::npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

bool Selector::matches(const ProcessInfo& p) const {
    switch (kind) {
        case Kind::Name:
            return glob_match(pattern, p.name);
        case Kind::Exe:
            return !p.exe.empty() && glob_match(pattern, p.exe);
        case Kind::Uid:
            return p.uid && *p.uid == uid;
        case Kind::Unit:
            return !p.unit.empty() && glob_match(pattern, p.unit);
    }
    return false;
}

bool operator<(const FlowKey& a, const FlowKey& b) {
    auto tie = [](const FlowKey& k) {
        return std::make_tuple(k.protocol, k.ipv6, k.local_addr.bytes, k.local_port, k.remote_addr.has_value(),
                               k.remote_addr ? k.remote_addr->bytes : std::array<uint8_t, 16>{},
                               k.remote_port.value_or(0));
    };
    return tie(a) < tie(b);
}

bool AppRule::matches(const ProcessInfo& p, const FlowKey& f) const {
    for (const Selector& s : selectors)
        if (!s.matches(p)) return false;
    const ctl::Rule& r = action.rule;
    if (r.transport && *r.transport != f.protocol) return false;
    if (ipv6 && *ipv6 != f.ipv6) return false;
    if (r.remote_addr && (!f.remote_addr || *r.remote_addr != *f.remote_addr)) return false;
    if (r.remote_port && (!f.remote_port || *r.remote_port != *f.remote_port)) return false;
    if (r.local_addr && *r.local_addr != f.local_addr) return false;
    if (r.local_port && *r.local_port != f.local_port) return false;
    return true;
}

ctl::Rule AppRule::filter_for(const FlowKey& f) const {
    ctl::Rule r;
    r.ipv6 = f.ipv6;
    r.transport = f.protocol;
    r.local_addr = f.local_addr;
    r.local_port = f.local_port;
    r.remote_addr = f.remote_addr;
    r.remote_port = f.remote_port;
    r.priority = action.rule.priority;
    r.tag = action.rule.tag;
    r.count_nic = action.rule.count_nic;
    return r;
}

namespace {

// Where the next well-formed UTF-8 sequence ends, or npos when the bytes at `i` do not form one.
size_t utf8_next(const std::string& s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::string::npos;
    uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 0x2) return std::string::npos;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const uint32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_of[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::string::npos;
    return i + n;
}

bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        i = utf8_next(s, i);
        if (i == std::string::npos) return false;
    }
    return true;
}

struct LineError {
    std::string message;
};

Selector parse_selector(const std::string& word) {
    size_t eq = word.find('=');
    std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    Selector s{};
    if (key == "name")
        s.kind = Selector::Kind::Name;
    else if (key == "exe")
        s.kind = Selector::Kind::Exe;
    else if (key == "uid")
        s.kind = Selector::Kind::Uid;
    else if (key == "unit")
        s.kind = Selector::Kind::Unit;
    else
        throw LineError{"unknown selector '" + key + "=' (name=, exe=, uid= or unit=)"};
    if (value.empty()) throw LineError{"'" + key + "=' has an empty pattern, which no process can match"};
    if (s.kind == Selector::Kind::Uid) {
        auto v = ctl::parse_u64(value);
        if (!v || value.find_first_not_of("0123456789") != std::string::npos || *v > UINT32_MAX)
            throw LineError{"'" + value + "' is not a user id"};
        s.uid = *v;
        return s;
    }
    s.pattern = value;
    if (s.kind == Selector::Kind::Name) {
        // The kernel keeps 15 characters of a short name: a longer pattern without '*' never matches.
        size_t fixed = 0;
        for (char c : value) fixed += c != '*';
        if (fixed > 15) throw LineError{"'name=" + value + "' can never match: a short name has at most 15 characters"};
    }
    if (s.kind == Selector::Kind::Exe && value[0] != '/' && value[0] != '*' && value[0] != '?')
        throw LineError{"'exe=" + value + "' can never match: an executable's path starts with /"};
    return s;
}

std::optional<bool> family_of_words(const std::vector<std::string>& words, const ctl::Rule& rule) {
    for (const auto& w : words)
        if (w == "v4" || w == "v6") return w == "v6";
    if (rule.remote_addr || rule.local_addr) return rule.ipv6;
    return std::nullopt;
}

AppRule parse_app(const std::vector<std::string>& w) {
    AppRule app;
    size_t i = 1;
    for (; i < w.size() && w[i].find('=') != std::string::npos; ++i) {
        Selector s = parse_selector(w[i]);
        for (const Selector& other : app.selectors)
            if (other.kind == s.kind) throw LineError{"'" + w[i].substr(0, w[i].find('=') + 1) + "' is given twice"};
        app.selectors.push_back(s);
    }
    if (app.selectors.empty())
        throw LineError{i < w.size()
                            ? "an app line starts with a selector (name=, exe=, uid= or unit=), not '" + w[i] + "'"
                            : "an app line needs a selector and an action"};
    if (i >= w.size()) throw LineError{"an app line needs an action: rx, lowq, tx-prio 2|4|6 or statis"};
    if (!ctl::filter_kind(w[i])) throw LineError{"unknown action '" + w[i] + "' (rx, lowq, tx-prio or statis)"};
    std::vector<std::string> action(w.begin() + static_cast<long>(i), w.end());
    try {
        app.action = ctl::parse_filter_command(action, ctl::FilterWords::ForFlows);
    } catch (const ctl::CommandError& e) {
        throw LineError{action[0] + ": " + e.what()};
    }
    app.ipv6 = family_of_words(action, app.action.rule);
    return app;
}

RuleLine parse_line(const std::vector<std::string>& w) {
    RuleLine r;
    const std::string& c = w[0];
    try {
        if (c == "app") {
            r.what = parse_app(w);
        } else if (ctl::filter_kind(c)) {
            r.what = DriverFilterRule{ctl::parse_filter_command(w)};
        } else if (c == "throttle") {
            r.what = ThrottleRule{ctl::parse_throttle_command(w)};
        } else if (c == "rx-cfg") {
            r.what = RxCfgRule{ctl::parse_rx_cfg_set(w)};
        } else if (c == "tx-cfg") {
            r.what = TxCfgRule{ctl::parse_tx_cfg_set(w)};
        } else {
            throw LineError{"unknown word '" + c +
                            "' (app, rx, lowq, tx-prio, statis, throttle, rx-cfg set or tx-cfg set)"};
        }
    } catch (const ctl::CommandError& e) {
        throw LineError{c + ": " + e.what()};
    }
    return r;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::string w;
    for (char ch : line + " ") {
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\v' || ch == '\f') {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += ch;
        }
    }
    if (!w.empty()) words.push_back(w);
    return words;
}

}  // namespace

ParsedRules parse_rules(const std::string& text, const std::string& file) {
    ParsedRules out;
    auto error = [&](uint32_t line, const std::string& msg) {
        out.errors.push_back(file + ":" + std::to_string(line) + ": " + msg);
    };
    std::string logical;
    uint32_t start = 0, number = 0;
    bool too_long = false, bad_utf8 = false;
    size_t pos = 0;
    while (pos < text.size() || !logical.empty()) {
        size_t end = text.find('\n', pos);
        bool last = end == std::string::npos;
        std::string physical = text.substr(pos, last ? std::string::npos : end - pos);
        pos = last ? text.size() : end + 1;
        ++number;
        if (logical.empty() && !too_long && !bad_utf8) start = number;
        if (!valid_utf8(physical)) bad_utf8 = true;
        // A '#' at the start of a word comments out the rest of the physical line, a final
        // backslash in it included; otherwise a final backslash continues the rule.
        size_t comment = std::string::npos;
        for (size_t i = 0; i < physical.size(); ++i)
            if (physical[i] == '#' && (i == 0 || std::isspace(static_cast<unsigned char>(physical[i - 1])))) {
                comment = i;
                break;
            }
        bool more = false;
        if (comment != std::string::npos) {
            physical.resize(comment);
        } else {
            size_t stop = physical.find_last_not_of(" \t\r");
            if (stop != std::string::npos && physical[stop] == '\\') {
                more = !last;  // a continuation at the end of the file continues into nothing
                physical.resize(stop);
            }
        }
        if (logical.size() + physical.size() + 1 > kMaxLineBytes)
            too_long = true;
        else
            logical += physical + " ";
        if (more) continue;
        if (bad_utf8)
            error(start, "the line is not valid UTF-8");
        else if (too_long)
            error(start, "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
        else if (std::vector<std::string> w = words_of(logical); !w.empty()) {
            try {
                RuleLine r = parse_line(w);
                r.line = start;
                for (const auto& x : w) r.text += (r.text.empty() ? "" : " ") + x;
                out.rules.push_back(std::move(r));
            } catch (const LineError& e) {
                error(start, e.message);
            }
        }
        logical.clear();
        too_long = bad_utf8 = false;
        if (last) break;
    }
    return out;
}

ParsedRules parse_rules_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    ParsedRules out;
    if (!in) {
        out.errors.push_back(path + ": cannot read it: " + std::strerror(errno));
        return out;
    }
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) {
        out.errors.push_back(path + ": cannot read it");
        return out;
    }
    return parse_rules(s.str(), path);
}

}  // namespace mirlts::agent
