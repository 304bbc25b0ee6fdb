/*
 * Turns a rule between three forms: the words a person types, the typed Rule, and the TRAFFIC_RULE
 * record with its flag bits and byte arrays. Typed words go through parse_rule, which hands
 * addresses to parse_endpoint and IpAddr::parse, and the result goes through encode_rule; the way
 * back is decode_rule and then format_rule. The functions share no state, and bad input comes back
 * as an empty optional or false plus a message. Both addresses of a rule and its ipv6 flag must
 * agree on the family, because the record has one family field for both.
 */
#include "controller/rule.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace mirlts::ctl {

// IPv4 is tried first and v6 is set only when the IPv6 attempt succeeds. inet_pton needs a
// terminated string, hence the copy, and takes numeric forms only, so host names, empty text and
// trailing characters give nullopt.
std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    std::string s(text);
    IpAddr a;
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.v6 = true;
        return a;
    }
    return std::nullopt;
}

IpAddr IpAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IpAddr r;
    r.bytes[0] = a;
    r.bytes[1] = b;
    r.bytes[2] = c;
    r.bytes[3] = d;
    return r;
}

std::string IpAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

namespace {

// Writes the high byte first whatever the host's byte order: 443 is 0x01BB and becomes 01 BB,
// which get_port joins again as 1 * 256 + 187.
void put_port(uint8_t out[2], uint16_t port) {
    out[0] = static_cast<uint8_t>(port >> 8);
    out[1] = static_cast<uint8_t>(port);
}

uint16_t get_port(const uint8_t in[2]) { return static_cast<uint16_t>(in[0] << 8 | in[1]); }

// Accepts decimal digits only, and all of the text must be used up: "80x", "-1", "+1", " 80" and
// "" give nullopt, as does a value above max or beyond 64 bits. max must itself fit in 32 bits, or
// the final cast would drop bits.
std::optional<uint32_t> parse_number(std::string_view s, uint64_t max) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > max) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// A port without an address gives an empty string, so format_rule calls this only when the address
// is set and writes a lone port as its own word.
std::string endpoint_text(const std::optional<IpAddr>& addr, const std::optional<uint16_t>& port) {
    std::string s;
    if (addr && port) {
        s = addr->v6 ? "[" + addr->to_string() + "]:" : addr->to_string() + ":";
        s += std::to_string(*port);
    } else if (addr) {
        s = addr->to_string();
    }
    return s;
}

// "ADDR", "ADDR:PORT", "[V6ADDR]:PORT" or a bare IPv6 address.
bool parse_endpoint(const std::string& text, std::optional<IpAddr>* addr, std::optional<uint16_t>* port,
                    std::string* error) {
    std::string host = text;
    std::optional<std::string> port_text;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) {
            *error = "missing ']' in '" + text + "'";
            return false;
        }
        // For "[2001:db8::2]:80" the closing bracket is at index 12, so the host is the 11
        // characters after the opening one and the rest is ":80".
        host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':' || rest.size() == 1) {
                *error = "expected ':PORT' after ']' in '" + text + "'";
                return false;
            }
            port_text = rest.substr(1);
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        // One colon cannot belong to an IPv6 address, whose shortest form "::" has two, so it must
        // separate a port.
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    } else if (size_t colon = text.rfind(':'); colon != std::string::npos && colon > 0 && colon + 1 < text.size() &&
                                               text.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
                                               IpAddr::parse(text.substr(0, colon)) && IpAddr::parse(text)) {
        // Both readings hold: an address, or a shorter one with a port. Guessing loses one of them.
        std::string shorter = text.substr(0, colon), port = text.substr(colon + 1);
        *error = "'" + text + "' is ambiguous: an IPv6 address with a port needs brackets, like [" + shorter +
                 "]:" + port + " (or [" + text + "] for the address alone)";
        return false;
    }
    if (host.find('/') != std::string::npos) {
        *error = "'" + text + "': rules match one address; prefixes are not supported";
        return false;
    }
    auto a = IpAddr::parse(host);
    if (!a) {
        *error = "'" + host + "' is not an IPv4 or IPv6 address";
        return false;
    }
    *addr = *a;
    if (port_text) {
        auto p = parse_number(*port_text, 65535);
        if (!p) {
            *error = "'" + *port_text + "' is not a port (0 to 65535)";
            return false;
        }
        *port = static_cast<uint16_t>(*p);
    }
    return true;
}

}  // namespace

// The family bits come from rule.ipv6 alone, not from the v6 flag of either address, so the caller
// must keep them in agreement as parse_rule does. Each optional field sets its presence bit
// together with its bytes; an absent one leaves both zero.
TRAFFIC_RULE encode_rule(const Rule& rule) {
    TRAFFIC_RULE raw;
    std::memset(&raw, 0, sizeof raw);
    uint32_t flags = RULE_VALID;
    flags |= (rule.ipv6 ? 0u : RULE_IP_FAMILY_V4) << RULE_IP_FAMILY_SHIFT;
    if (rule.transport) {
        flags |= RULE_HAS_PROTOCOL;
        flags |= (*rule.transport == Proto::Tcp ? RULE_TRANSPORT_TCP : 2u) << RULE_TRANSPORT_SHIFT;
    }
    if (rule.remote_addr) {
        flags |= RULE_HAS_REMOTE_ADDR;
        std::memcpy(raw.remote_addr, rule.remote_addr->bytes.data(), 16);
    }
    if (rule.local_addr) {
        flags |= RULE_HAS_LOCAL_ADDR;
        std::memcpy(raw.local_addr, rule.local_addr->bytes.data(), 16);
    }
    if (rule.remote_port) {
        flags |= RULE_HAS_REMOTE_PORT;
        put_port(raw.remote_port, *rule.remote_port);
    }
    if (rule.local_port) {
        flags |= RULE_HAS_LOCAL_PORT;
        put_port(raw.local_port, *rule.local_port);
    }
    if (rule.tag) flags |= RULE_TAG_PRIORITY;
    if (rule.count_nic) flags |= RULE_COUNT_NIC;
    raw.flags = flags;
    raw.priority = rule.priority;
    raw.process_id = rule.process_id;
    return raw;
}

// Inverse of encode_rule. A transport code other than TCP reads as Udp, and a field whose presence
// bit is clear stays empty even if its bytes are not zero.
Rule decode_rule(const TRAFFIC_RULE& raw) {
    Rule r;
    uint32_t flags = raw.flags;
    r.ipv6 = rule_ip_family(flags) != RULE_IP_FAMILY_V4;
    if (flags & RULE_HAS_PROTOCOL) r.transport = rule_transport(flags) == RULE_TRANSPORT_TCP ? Proto::Tcp : Proto::Udp;
    auto addr = [&](const uint8_t* bytes) {
        IpAddr a;
        a.v6 = r.ipv6;
        // Only four bytes are taken for IPv4, so that anything behind them in the record cannot
        // make two equal addresses compare as different.
        std::memcpy(a.bytes.data(), bytes, r.ipv6 ? 16 : 4);
        return a;
    };
    if (flags & RULE_HAS_REMOTE_ADDR) r.remote_addr = addr(raw.remote_addr);
    if (flags & RULE_HAS_LOCAL_ADDR) r.local_addr = addr(raw.local_addr);
    if (flags & RULE_HAS_REMOTE_PORT) r.remote_port = get_port(raw.remote_port);
    if (flags & RULE_HAS_LOCAL_PORT) r.local_port = get_port(raw.local_port);
    r.tag = flags & RULE_TAG_PRIORITY;
    r.count_nic = flags & RULE_COUNT_NIC;
    r.priority = raw.priority;
    r.process_id = raw.process_id;
    return r;
}

// The result can be split into words and given to parse_rule again. Priority and process id are
// not part of it; the shell's rule_text puts them in front.
std::string format_rule(const Rule& rule) {
    std::vector<std::string> parts;
    if (rule.transport) parts.push_back(*rule.transport == Proto::Tcp ? "tcp" : "udp");
    if (!rule.remote_addr && !rule.local_addr) parts.push_back(rule.ipv6 ? "v6" : "v4");
    if (rule.remote_addr)
        parts.push_back("remote " + endpoint_text(rule.remote_addr, rule.remote_port));
    else if (rule.remote_port)
        parts.push_back("remote-port " + std::to_string(*rule.remote_port));
    if (rule.local_addr)
        parts.push_back("local " + endpoint_text(rule.local_addr, rule.local_port));
    else if (rule.local_port)
        parts.push_back("local-port " + std::to_string(*rule.local_port));
    if (rule.tag) parts.push_back("tag");
    if (rule.count_nic) parts.push_back("nic");
    std::string s;
    for (const auto& p : parts) s += (s.empty() ? "" : " ") + p;
    return s;
}

std::optional<Rule> parse_rule(const std::vector<std::string>& words, std::string* error) {
    Rule r;
    std::optional<bool> family;  // true: v6
    auto fail = [&](std::string msg) -> std::optional<Rule> {
        *error = std::move(msg);
        return std::nullopt;
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Takes the word after the current one and moves the loop index past it, so that the loop
        // does not read an address or port as a rule word. Null means the line ended.
        auto value = [&](const char* what) -> const std::string* {
            if (i + 1 >= words.size()) return nullptr;
            (void)what;
            return &words[++i];
        };
        if (w == "tcp" || w == "udp") {
            if (r.transport) return fail("give the protocol only once");
            r.transport = w == "tcp" ? Proto::Tcp : Proto::Udp;
        } else if (w == "v4" || w == "v6") {
            // A repeated family word is accepted and the last one counts.
            family = w == "v6";
        } else if (w == "remote" || w == "local") {
            const std::string* v = value("address");
            if (!v) return fail("'" + w + "' needs an address, like 10.0.0.2:443 or [2001:db8::2]:80");
            auto& addr = w == "remote" ? r.remote_addr : r.local_addr;
            auto& port = w == "remote" ? r.remote_port : r.local_port;
            if (addr) return fail("give the " + w + " address only once");
            std::string why;
            if (!parse_endpoint(*v, &addr, &port, &why)) return fail(why);
        } else if (w == "remote-port" || w == "local-port") {
            const std::string* v = value("port");
            if (!v) return fail("'" + w + "' needs a port number");
            auto p = parse_number(*v, 65535);
            if (!p) return fail("'" + *v + "' is not a port (0 to 65535)");
            auto& port = w == "remote-port" ? r.remote_port : r.local_port;
            if (port) return fail("give the " + w.substr(0, w.find('-')) + " port only once");
            port = static_cast<uint16_t>(*p);
        } else if (w == "tag") {
            r.tag = true;
        } else if (w == "nic") {
            r.count_nic = true;
        } else {
            return fail("unknown rule word '" + w +
                        "' (expected tcp, udp, v4, v6, remote, local, remote-port, local-port, tag or nic)");
        }
    }
    std::optional<bool> by_addr;
    for (const auto* a : {&r.remote_addr, &r.local_addr}) {
        if (!*a) continue;
        if (by_addr && *by_addr != (*a)->v6) return fail("the remote and local addresses are of different families");
        by_addr = (*a)->v6;
    }
    if (family && by_addr && *family != *by_addr)
        return fail(std::string("the address is IPv") + (*by_addr ? "6" : "4") + " but the rule says " +
                    (*family ? "v6" : "v4"));
    // An address decides the family, then a v4 or v6 word, then the default of v4. The checks
    // above have already refused a word that contradicts an address.
    r.ipv6 = by_addr.value_or(family.value_or(false));
    return r;
}

}  // namespace mirlts::ctl
