#pragma once

#include <optional>
#include <string>

namespace parlune {

enum class Destination { email, workChat, personalChat, notes, other };

std::string rawValue(Destination destination);
// A known web host decides first, then a known application; everything else is `other`.
Destination destinationFor(const std::optional<std::string>& bundleID, const std::optional<std::string>& host);

}  // namespace parlune
