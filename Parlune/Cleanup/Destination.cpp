#include "Parlune/Cleanup/Destination.hpp"

#include <array>
#include <string_view>

namespace parlune {

std::string rawValue(Destination destination) {
  switch (destination) {
    case Destination::email: return "email";
    case Destination::workChat: return "workChat";
    case Destination::personalChat: return "personalChat";
    case Destination::notes: return "notes";
    case Destination::other: break;
  }
  return "other";
}

namespace {

struct Known {
  std::string_view name;
  Destination destination;
};

constexpr std::array<Known, 9> knownHosts = {{
    {"mail.google.com", Destination::email},
    {"outlook.live.com", Destination::email},
    {"outlook.office.com", Destination::email},
    {"slack.com", Destination::workChat},
    {"teams.microsoft.com", Destination::workChat},
    {"web.whatsapp.com", Destination::personalChat},
    {"messenger.com", Destination::personalChat},
    {"discord.com", Destination::personalChat},
    {"notion.so", Destination::notes},
}};

constexpr std::array<Known, 7> knownApplications = {{
    {"org.mozilla.thunderbird", Destination::email},
    {"org.gnome.Evolution", Destination::email},
    {"com.tinyspeck.slackmacgap", Destination::workChat},
    {"com.microsoft.teams", Destination::workChat},
    {"org.telegram.desktop", Destination::personalChat},
    {"com.hnc.Discord", Destination::personalChat},
    {"md.obsidian", Destination::notes},
}};

bool hostMatches(std::string_view host, std::string_view site) {
  if (host == site) return true;
  return host.size() > site.size() && host.ends_with(site) && host[host.size() - site.size() - 1] == '.';
}

}  // namespace

Destination destinationFor(const std::optional<std::string>& bundleID, const std::optional<std::string>& host) {
  if (!bundleID) return Destination::other;
  if (host) {
    for (const auto& known : knownHosts)
      if (hostMatches(*host, known.name)) return known.destination;
  }
  for (const auto& known : knownApplications)
    if (*bundleID == known.name) return known.destination;
  return Destination::other;
}

}  // namespace parlune
