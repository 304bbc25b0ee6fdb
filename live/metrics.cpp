/*
 * Turns one Snapshot into the text a Prometheus server scrapes, appending everything to a single
 * string. The small helpers each append one piece: a number, a family's header lines, a sample
 * line. render_metrics calls them family by family, since the format wants all samples of a family
 * together under its header. Free text from rule lines goes through escape_label_value, which
 * first repairs the encoding with valid_utf8 and then quotes. Nothing here keeps state between
 * calls.
 */
#include "live/metrics.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace mirlts::live {

namespace {

// Length of the valid UTF-8 sequence at p (at most n bytes), or 0 if it is not one.
size_t utf8_sequence(const unsigned char* p, size_t n) {
    // Reads p[0] unchecked, so n must be at least 1. The lead byte gives the length and min, the
    // smallest code point that needs that length.
    const unsigned char c = p[0];
    size_t len;
    uint32_t min;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0)
        len = 2, min = 0x80;
    else if ((c & 0xF0) == 0xE0)
        len = 3, min = 0x800;
    else if ((c & 0xF8) == 0xF0)
        len = 4, min = 0x10000;
    else
        return 0;
    if (n < len) return 0;
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    uint32_t cp = c & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past the Unicode range have well-formed bits but are
    // still invalid: C0 80 decodes to 0, below min 0x80, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// A uint64_t has at most 20 digits, so the buffer suffices; to_chars writes no terminator, hence
// the append up to r.ptr.
void put_u64(std::string& out, uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The help text goes out unescaped, so it must hold no newline or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// labels is either empty or a complete set with its braces; values in it must already be escaped.
void sample(std::string& out, std::string_view name, std::string_view labels, uint64_t v) {
    out += name;
    out += labels;
    out += ' ';
    put_u64(out, v);
    out += '\n';
}

void single(std::string& out, std::string_view name, std::string_view type, std::string_view help, uint64_t v) {
    family(out, name, type, help);
    sample(out, name, "", v);
}

}  // namespace

std::string valid_utf8(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    size_t i = 0;
    while (i < v.size()) {
        const size_t len = utf8_sequence(p + i, v.size() - i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Advances one byte only, so a valid character right after a broken sequence survives:
            // E2 82 41 gives two U+FFFD and then "A".
            ++i;
        } else {
            out.append(v.data() + i, len);
            i += len;
        }
    }
    return out;
}

std::string escape_label_value(std::string_view v) {
    std::string out;
    out.reserve(v.size() + 8);
    // Comparing single bytes is enough: in valid UTF-8 the bytes of a multi-byte character are all
    // 0x80 or above and can't match these three.
    for (char c : valid_utf8(v)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string render_metrics(const Snapshot& s) {
    std::string out;
    out.reserve(2048 + s.apps.size() * 256);

    family(out, "mirlts_frames_total", "counter", "Frames the driver counted, by queue.");
    sample(out, "mirlts_frames_total", "{queue=\"high\"}", s.high.frames);
    sample(out, "mirlts_frames_total", "{queue=\"low\"}", s.low.frames);
    family(out, "mirlts_bytes_total", "counter", "Bytes the driver counted, by queue.");
    sample(out, "mirlts_bytes_total", "{queue=\"high\"}", s.high.bytes);
    sample(out, "mirlts_bytes_total", "{queue=\"low\"}", s.low.bytes);

    family(out, "mirlts_lowq_interval_seconds", "gauge", "The low queue's interval between packets.");
    out += "mirlts_lowq_interval_seconds ";
    {
        char buf[32];
        // Shortest form that reads back as the same double, independent of the locale: 2500000 us
        // becomes "2.5".
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(s.interval_us) / 1e6);
        out.append(buf, r.ptr);
    }
    out += '\n';

    single(out, "mirlts_window_over_total", "counter", "Throttle windows judged over the budget.", s.windows_over);
    single(out, "mirlts_window_under_total", "counter", "Throttle windows judged under the budget.", s.windows_under);

    // Label sets are built once per line: both series families name the same line.
    std::vector<std::string> labels;
    labels.reserve(s.apps.size());
    for (const auto& a : s.apps) {
        // The set is left without its closing brace so that the byte series can add a direction;
        // the line number keeps two lines with the same text apart.
        std::string l = "{line=\"";
        put_u64(l, a.line);
        l += "\",app=\"";
        l += escape_label_value(a.text);
        l += '"';
        labels.push_back(std::move(l));
    }
    family(out, "mirlts_app_bytes_total", "counter",
           "Bytes of an application line's flows, where a statis line counts them.");
    for (size_t i = 0; i < s.apps.size(); ++i) {
        const auto& a = s.apps[i];
        // An absent count yields no sample at all, which differs from a count of 0.
        if (a.rx_bytes) {
            out += "mirlts_app_bytes_total";
            out += labels[i];
            out += ",direction=\"rx\"} ";
            put_u64(out, *a.rx_bytes);
            out += '\n';
        }
        if (a.tx_bytes) {
            out += "mirlts_app_bytes_total";
            out += labels[i];
            out += ",direction=\"tx\"} ";
            put_u64(out, *a.tx_bytes);
            out += '\n';
        }
    }
    family(out, "mirlts_app_flows", "gauge", "Open flows an application line holds filters for.");
    for (size_t i = 0; i < s.apps.size(); ++i) {
        out += "mirlts_app_flows";
        out += labels[i];
        out += "} ";
        put_u64(out, s.apps[i].flows);
        out += '\n';
    }

    family(out, "mirlts_flow_events_total", "counter", "Flow events the driver reported, by event.");
    sample(out, "mirlts_flow_events_total", "{event=\"start\"}", s.flow_starts);
    sample(out, "mirlts_flow_events_total", "{event=\"end\"}", s.flow_ends);
    single(out, "mirlts_agent_filters", "gauge", "Driver filters the agent holds.", s.filters);
    single(out, "mirlts_agent_rules", "gauge", "Rule lines in force.", s.rules);
    single(out, "mirlts_agent_flows", "gauge", "Open flows the agent knows.", s.flows.size());
    single(out, "mirlts_host_connected", "gauge", "1 while the agent is connected to its host.",
           s.host == "connected" ? 1 : 0);
    return out;
}

}  // namespace mirlts::live
