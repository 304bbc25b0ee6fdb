// The dashboard's page, script and style sheet, built into the binary from live/web/.
#pragma once

#include <span>
#include <string_view>

namespace mirlts::live {

struct Asset {
    std::string_view path;  // as requested: "/", "/app.js", ...
    std::string_view type;  // its media type; the text is UTF-8
    std::string_view body;
};

std::span<const Asset> assets();

}  // namespace mirlts::live
