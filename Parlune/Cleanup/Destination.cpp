/*
 * Classifies where dictated text is headed by matching the shown web host against known domains,
 * then the focused application's identifier against a fixed table. Both tables are function-local
 * statics built once; destinationFor only reads them, lower-casing the host but comparing the
 * identifier exactly. The first domain match wins, in the order of destinationSites, and anything
 * unmatched is other.
 */
#include "Parlune/Cleanup/Destination.hpp"

#include "Base/AsciiText.hpp"

namespace parlune {

// A value outside the listed cases falls out of the switch and reads as "other".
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

const std::unordered_map<std::string, Destination>& destinationApplications() {
  // The per-destination lists are flattened into one identifier-to-destination map; emplace keeps
  // the first entry, so an identifier listed twice keeps the destination it was first given.
  static const auto table = [] {
    const std::pair<Destination, std::vector<const char*>> lists[] = {
        {Destination::email,
         {"com.apple.mail", "com.microsoft.Outlook", "com.readdle.SparkDesktop", "com.readdle.smartemail-Mac",
          "com.superhuman.electron", "com.mimestream.Mimestream", "it.bloop.airmail2", "com.freron.MailMate",
          "com.canarymail.mac", "com.postbox-inc.postbox", "org.mozilla.thunderbird", "org.gnome.Evolution",
          "org.gnome.Geary", "org.kde.kmail2", "com.getmailspring.Mailspring", "org.claws_mail.Claws-Mail"}},
        {Destination::workChat,
         {"com.tinyspeck.slackmacgap", "com.microsoft.teams2", "com.microsoft.teams", "com.google.Chat",
          "im.riot.Riot", "com.mattermost.Desktop", "org.zulip.Zulip"}},
        {Destination::personalChat,
         {"com.apple.MobileSMS", "net.whatsapp.WhatsApp", "desktop.WhatsApp", "com.hnc.Discord",
          "ru.keepcoder.Telegram", "org.telegram.desktop", "org.whispersystems.signal-desktop", "com.facebook.archon",
          "com.facebook.archon.developerID", "com.apple.iChat"}},
        {Destination::notes,
         {"com.apple.Notes", "com.apple.reminders", "notion.id", "md.obsidian", "net.shinyfrog.bear",
          "com.agiletortoise.Drafts-OSX", "com.lukilabs.lukiapp", "com.culturedcode.ThingsMac", "com.logseq.logseq",
          "net.cozic.joplin_desktop", "org.gnome.Gnote", "org.kde.knotes", "org.zim_wiki.Zim"}},
    };
    std::unordered_map<std::string, Destination> apps;
    for (const auto& [destination, ids] : lists)
      for (const char* id : ids) apps.emplace(id, destination);
    return apps;
  }();
  return table;
}

const std::vector<std::pair<Destination, std::vector<std::string_view>>>& destinationSites() {
  // The domains are string literals, so the views stay valid for the program's life; order matters
  // because destinationFor returns at the first match.
  static const std::vector<std::pair<Destination, std::vector<std::string_view>>> sites = {
      {Destination::email,
       {"mail.google.com", "outlook.live.com", "outlook.office.com", "outlook.office365.com", "mail.yahoo.com",
        "mail.proton.me", "mail.protonmail.com", "app.fastmail.com", "mail.zoho.com", "mail.aol.com", "app.hey.com"}},
      {Destination::workChat,
       {"slack.com", "teams.microsoft.com", "teams.cloud.microsoft", "chat.google.com", "zulipchat.com"}},
      {Destination::personalChat,
       {"web.whatsapp.com", "web.telegram.org", "messenger.com", "discord.com", "messages.google.com"}},
      {Destination::notes, {"notion.so", "keep.google.com", "evernote.com"}},
  };
  return sites;
}

namespace {

// The domain itself or any subdomain of it; "notslack.com" is not "slack.com".
bool hostMatches(std::string_view host, std::string_view domain) {
  // Example: "app.slack.com" against "slack.com": 13 > 9, the suffix matches and the character at
  // 13 - 9 - 1 = 3 is a dot, so true; "notslack.com" has 't' at index 2, so false.
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

Destination destinationFor(const std::optional<std::string>& bundleID, const std::optional<std::string>& host) {
  if (host) {
    // Only the host is lower-cased; the table's domains are already lower case, so
    // "Mail.Google.com" matches.
    const std::string lowered = sonalith::ascii::lowercased(*host);
    for (const auto& [destination, domains] : destinationSites())
      for (std::string_view domain : domains)
        if (hostMatches(lowered, domain)) return destination;
  }
  // A host that matched nothing falls back to the application; no identifier means other.
  if (!bundleID) return Destination::other;
  const auto& apps = destinationApplications();
  auto it = apps.find(*bundleID);
  return it != apps.end() ? it->second : Destination::other;
}

}  // namespace parlune
