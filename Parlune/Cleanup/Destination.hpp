#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace parlune {

// Where a dictation goes, from the focused application and the web site shown in it.
enum class Destination { email, workChat, personalChat, notes, other };

inline constexpr std::array<Destination, 5> allDestinations{Destination::email, Destination::workChat,
                                                            Destination::personalChat, Destination::notes,
                                                            Destination::other};

std::string rawValue(Destination destination);

// A known web host decides first (a browser showing webmail is email whatever the browser), then
// the application identifier, exactly as given; everything else is `other`. Any thread.
Destination destinationFor(const std::optional<std::string>& bundleID, const std::optional<std::string>& host);

// The tables behind destinationFor, built once on first use. Application identifiers are the
// reverse-domain ones that platform::identifyApplication gives the applications it knows.
const std::unordered_map<std::string, Destination>& destinationApplications();
// In matching order; lower-case domains, each also matching its subdomains.
const std::vector<std::pair<Destination, std::vector<std::string_view>>>& destinationSites();

}  // namespace parlune
