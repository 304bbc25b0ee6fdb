/*
 * Turns members of a parsed request into typed values, converts bytes to and from hex, and scans
 * raw request text for what a parsed value no longer shows. The field readers share one lookup and
 * throw ProtocolError on bad input, which the server's guarded() turns into a failure reply. The
 * two text scanners keep no state between calls: the server measures nesting before it parses a
 * line, and extracts a number's own spelling only after parsing has succeeded.
 */
#include "host/server_json.h"

#include <algorithm>

namespace mirlts::server {

namespace {

// A null member counts as absent, so it takes the fallback or the "missing field" error, not a
// type error. The pointer refers into `req` and must not outlive it.
const Json* find_field(const Json& req, const char* name) {
    auto it = req.find(name);
    if (it == req.end() || it->is_null()) return nullptr;
    return &*it;
}

[[noreturn]] void bad_type(const char* name, const char* kind) {
    throw ProtocolError(std::string("field '") + name + "' must be " + kind);
}

uint64_t as_u64(const Json& v, const char* name) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    // The parser stores non-negative integers as unsigned, so this branch mainly meets negatives.
    // Without the sign check, -1 would be cast to 18446744073709551615. Floats, even 1.0, fall
    // through to the type error.
    if (v.is_number_integer()) {
        int64_t s = v.get<int64_t>();
        if (s < 0) bad_type(name, "an integer >= 0");
        return static_cast<uint64_t>(s);
    }
    bad_type(name, "an integer");
}

uint64_t check_max(uint64_t v, const char* name, uint64_t max) {
    if (v > max) throw ProtocolError(std::string("field '") + name + "' must be at most " + std::to_string(max));
    return v;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

uint64_t need_u64(const Json& req, const char* name) {
    const Json* v = find_field(req, name);
    if (!v) throw ProtocolError(std::string("missing field '") + name + "'");
    return as_u64(*v, name);
}

std::optional<uint64_t> opt_u64(const Json& req, const char* name) {
    const Json* v = find_field(req, name);
    if (!v) return std::nullopt;
    return as_u64(*v, name);
}

uint64_t u64_or(const Json& req, const char* name, uint64_t fallback) { return opt_u64(req, name).value_or(fallback); }

uint64_t need_u64_max(const Json& req, const char* name, uint64_t max) {
    return check_max(need_u64(req, name), name, max);
}

uint64_t u64_or_max(const Json& req, const char* name, uint64_t fallback, uint64_t max) {
    // The fallback is checked too, so one above `max` throws even when the field is absent.
    return check_max(u64_or(req, name, fallback), name, max);
}

bool bool_or(const Json& req, const char* name, bool fallback) {
    const Json* v = find_field(req, name);
    if (!v) return fallback;
    if (!v->is_boolean()) bad_type(name, "true or false");
    return v->get<bool>();
}

std::optional<std::string> opt_string(const Json& req, const char* name) {
    const Json* v = find_field(req, name);
    if (!v) return std::nullopt;
    if (!v->is_string()) bad_type(name, "a string");
    return v->get<std::string>();
}

std::string need_string(const Json& req, const char* name) {
    auto s = opt_string(req, name);
    if (!s) throw ProtocolError(std::string("missing field '") + name + "'");
    return *s;
}

std::vector<uint8_t> from_hex(std::string_view hex, const char* what) {
    // An even length keeps index 2 * i + 1 below in range. An empty string passes and gives an
    // empty vector.
    if (hex.size() % 2) throw ProtocolError(std::string("field '") + what + "' has an odd number of hex digits");
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        // Checked before the digits are combined, since hex_digit returns -1 for a bad one. "4f"
        // gives 4 << 4 | 15 = 79.
        if (hi < 0 || lo < 0) throw ProtocolError(std::string("field '") + what + "' is not hex");
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::vector<uint8_t>> opt_hex(const Json& req, const char* name) {
    auto s = opt_string(req, name);
    if (!s) return std::nullopt;
    return from_hex(*s, name);
}

std::vector<uint8_t> need_hex(const Json& req, const char* name) { return from_hex(need_string(req, name), name); }

std::string to_hex(const uint8_t* data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out(len * 2, '0');
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

size_t json_nesting_depth(std::string_view text) {
    size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        // Brackets inside a string don't nest, and an escaped quote doesn't end it.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        // `[[1],{}]` gives 2. A closing bracket at depth 0 is ignored, because the text is still
        // unparsed and the unsigned count would wrap.
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth)
            --depth;
    }
    return deepest;
}

namespace {

size_t skip_space(std::string_view t, size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
    return i;
}

}  // namespace

// For key `id`, `{"a":{"id":1},"id":2.50}` gives `2.50`: the inner `id` sits at depth 2. The
// result is a view into `text`, so the caller must keep that alive or copy it.
std::optional<std::string_view> top_level_number_text(std::string_view text, std::string_view key) {
    std::optional<std::string_view> found;
    size_t depth = 0;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c != '"') {
            if (c == '[' || c == '{')
                ++depth;
            else if ((c == ']' || c == '}') && depth)
                --depth;
            ++i;
            continue;
        }
        size_t start = ++i;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        // Skipping an escape moves two characters and may step past the end, hence the min.
        std::string_view name = text.substr(start, std::min(i, text.size()) - start);
        i = skip_space(text, i + 1);
        // Only a string followed by a colon is a member's name.
        if (depth != 1 || i >= text.size() || text[i] != ':') continue;
        i = skip_space(text, i + 1);
        // `i` now stands at the value, so the main loop walks it and counts its brackets.
        if (name != key) continue;
        size_t end = i;
        while (end < text.size() && std::string_view("+-.0123456789eE").find(text[end]) != std::string_view::npos)
            ++end;
        // Assigned for every match, so a later duplicate wins, and one whose value is not a number
        // clears an earlier find.
        found = end > i ? std::optional(text.substr(i, end - i)) : std::nullopt;
    }
    return found;
}

}  // namespace mirlts::server
