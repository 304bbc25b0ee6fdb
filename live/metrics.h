// The agent's metrics in the Prometheus text exposition format, version 0.0.4.
#pragma once

#include <string>
#include <string_view>

#include "live/snapshot.h"

namespace mirlts::live {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string render_metrics(const Snapshot& s);

// A label value as the format quotes it: backslash, double quote and newline escaped, and bytes
// that are not UTF-8 replaced by U+FFFD (the server refuses a whole scrape over one bad byte).
std::string escape_label_value(std::string_view v);

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view v);

}  // namespace mirlts::live
