// The dashboard's access token.
#pragma once

#include <string>
#include <string_view>

namespace mirlts::live {

// 32 random bytes from the kernel, as 64 hex digits. Throws std::runtime_error when the kernel has none.
std::string make_token();

// Compares in time that depends only on the lengths, so a caller cannot find the token byte by byte.
bool token_equal(std::string_view a, std::string_view b);

// Writes the token to `path` readable by its owner only (0600), replacing a file left by an earlier
// run; the directory is created 0700 when missing and must belong to this user, writable by no one else. Throws
// std::runtime_error naming the path on failure.
void write_token_file(const std::string& path, const std::string& token);

// The agent's runtime directory: /run/mirlts for root, $XDG_RUNTIME_DIR/mirlts otherwise
// (/tmp/mirlts-UID without it).
std::string default_runtime_dir();

}  // namespace mirlts::live
