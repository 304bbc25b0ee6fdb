// Request fields, hex and addresses of the JSON-lines protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirlts::server {

using Json = nlohmann::ordered_json;

// Bounds on what one request may ask for, so that a single line can neither hang the host nor
// exhaust its memory: the largest IP datagram, a TCP header's largest data offset, a million packets,
// 16 MiB of user memory or buffer.
constexpr uint64_t kMaxPacketBytes = 65535;
constexpr uint64_t kMaxTcpHeader = 60;
constexpr uint64_t kMaxPacketCount = 1000000;
constexpr uint64_t kMaxChainLength = 1024;
constexpr uint64_t kMaxBufferBytes = 16u << 20;

// A request that cannot be served: it becomes {"ok": false, "error": what()}.
struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Integer fields take JSON integers only (no floats, no strings), so a u64 arrives in full.
uint64_t need_u64(const Json& req, const char* name);
std::optional<uint64_t> opt_u64(const Json& req, const char* name);
uint64_t u64_or(const Json& req, const char* name, uint64_t fallback);
// As need_u64, for fields whose range is narrower (a length, a port, a status).
uint64_t need_u64_max(const Json& req, const char* name, uint64_t max);
uint64_t u64_or_max(const Json& req, const char* name, uint64_t fallback, uint64_t max);
bool bool_or(const Json& req, const char* name, bool fallback);
std::string need_string(const Json& req, const char* name);
std::optional<std::string> opt_string(const Json& req, const char* name);
// Hex fields: even length, digits of either case.
std::vector<uint8_t> need_hex(const Json& req, const char* name);
std::optional<std::vector<uint8_t>> opt_hex(const Json& req, const char* name);

std::string to_hex(const uint8_t* data, size_t len);
inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }
// Throws ProtocolError naming `what` on a bad digit or an odd length.
std::vector<uint8_t> from_hex(std::string_view hex, const char* what);

// Deepest nesting of arrays and objects in a JSON text, strings skipped. Lets the reader refuse a
// line whose echo or teardown would recurse too deep, before parsing it.
size_t json_nesting_depth(std::string_view text);

// The text of the number that is the value of the top-level member `key` of a JSON object text
// (the last one, as parsing keeps it); nothing when that value is not a number.
std::optional<std::string_view> top_level_number_text(std::string_view text, std::string_view key);

}  // namespace mirlts::server
