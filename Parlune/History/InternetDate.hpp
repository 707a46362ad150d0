#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace parlune {

// ISO 8601 internet date-times as the history file keeps them: "2025-03-14T09:26:53Z", UTC,
// whole seconds (fractions are dropped). Reading also takes a numeric offset ("+01:00").
std::string formatInternetDate(std::chrono::system_clock::time_point date);
std::optional<std::chrono::system_clock::time_point> parseInternetDate(std::string_view text);

}  // namespace parlune
