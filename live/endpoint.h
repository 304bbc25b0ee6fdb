// Where the agent serves its metrics or its dashboard: ADDR:PORT as the command line gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirlts::live {

struct Endpoint {
    std::string host;   // numeric, without brackets: "127.0.0.1", "::1"
    uint16_t port = 0;  // 0: any free port, chosen when the server binds
    bool loopback = false;

    // As a URL's authority: "127.0.0.1:8080", "[::1]:8080".
    std::string authority(uint16_t bound_port) const;
};

// Parses "A.B.C.D:PORT", "[V6]:PORT" or "localhost:PORT" (taken as 127.0.0.1). Names other than
// localhost are refused: a name that resolves elsewhere later would move the server off loopback.
// On failure returns nothing and sets `error` to a message for the user.
std::optional<Endpoint> parse_endpoint(const std::string& text, std::string& error);

}  // namespace mirlts::live
