/*
 * Derives an application identifier and a display name from what a window reports about itself.
 * lookUp lower-cases a key and finds it in a fixed table. identifyApplication tries the desktop
 * file id, then the WM_CLASS class, then the instance against that table. If none matches, it
 * falls back to the raw values in the same order. The name comes from the class, or else from the
 * instance, and never depends on the table.
 */
#include "Platform/Desktop/ApplicationIdentity.hpp"

#include <unordered_map>

#include "Base/AsciiText.hpp"

namespace platform {
namespace {

// Keys are lower-case WM_CLASS names or desktop file ids (with ".desktop" removed).
const std::unordered_map<std::string, std::string>& knownApplications() {
  // Built once on first use; initialisation of a function-local static is thread-safe in C++.
  // Several keys lead to one identifier, so a package name, a desktop id and a window class of the
  // same application all give the same result.
  static const std::unordered_map<std::string, std::string> table = {
      // Browsers
      {"firefox", "org.mozilla.firefox"},
      {"firefox-esr", "org.mozilla.firefox"},
      {"org.mozilla.firefox", "org.mozilla.firefox"},
      {"firefox-developer-edition", "org.mozilla.firefoxdeveloperedition"},
      {"firefoxdeveloperedition", "org.mozilla.firefoxdeveloperedition"},
      {"firefox-nightly", "org.mozilla.nightly"},
      {"zen", "app.zen-browser.zen"},
      {"zen-browser", "app.zen-browser.zen"},
      {"app.zen_browser.zen", "app.zen-browser.zen"},
      {"google-chrome", "com.google.Chrome"},
      {"com.google.chrome", "com.google.Chrome"},
      {"google-chrome-beta", "com.google.Chrome.beta"},
      {"google-chrome-unstable", "com.google.Chrome.dev"},
      {"chromium", "org.chromium.Chromium"},
      {"chromium-browser", "org.chromium.Chromium"},
      {"org.chromium.chromium", "org.chromium.Chromium"},
      {"brave-browser", "com.brave.Browser"},
      {"com.brave.browser", "com.brave.Browser"},
      {"brave-browser-beta", "com.brave.Browser.beta"},
      {"brave-browser-nightly", "com.brave.Browser.nightly"},
      {"microsoft-edge", "com.microsoft.edgemac"},
      {"com.microsoft.edge", "com.microsoft.edgemac"},
      {"microsoft-edge-beta", "com.microsoft.edgemac.Beta"},
      {"microsoft-edge-dev", "com.microsoft.edgemac.Dev"},
      {"vivaldi", "com.vivaldi.Vivaldi"},
      {"vivaldi-stable", "com.vivaldi.Vivaldi"},
      {"com.vivaldi.vivaldi", "com.vivaldi.Vivaldi"},
      {"opera", "com.operasoftware.Opera"},
      {"com.opera.opera", "com.operasoftware.Opera"},
      // Mail, chat and notes
      {"thunderbird", "org.mozilla.thunderbird"},
      {"thunderbird-esr", "org.mozilla.thunderbird"},
      {"org.mozilla.thunderbird", "org.mozilla.thunderbird"},
      {"evolution", "org.gnome.Evolution"},
      {"geary", "org.gnome.Geary"},
      {"kmail", "org.kde.kmail2"},
      {"kmail2", "org.kde.kmail2"},
      {"mailspring", "com.getmailspring.Mailspring"},
      {"claws-mail", "org.claws_mail.Claws-Mail"},
      {"slack", "com.tinyspeck.slackmacgap"},
      {"com.slack.slack", "com.tinyspeck.slackmacgap"},
      {"microsoft teams - preview", "com.microsoft.teams"},
      {"teams", "com.microsoft.teams"},
      {"teams-for-linux", "com.microsoft.teams2"},
      {"com.github.ismaelmartinez.teams_for_linux", "com.microsoft.teams2"},
      {"element", "im.riot.Riot"},
      {"element-desktop", "im.riot.Riot"},
      {"mattermost", "com.mattermost.Desktop"},
      {"zulip", "org.zulip.Zulip"},
      {"discord", "com.hnc.Discord"},
      {"com.discordapp.discord", "com.hnc.Discord"},
      {"telegramdesktop", "org.telegram.desktop"},
      {"telegram-desktop", "org.telegram.desktop"},
      {"org.telegram.desktop", "org.telegram.desktop"},
      {"wasistlos", "net.whatsapp.WhatsApp"},
      {"com.github.xeco23.wasistlos", "net.whatsapp.WhatsApp"},
      {"whatsapp-for-linux", "net.whatsapp.WhatsApp"},
      {"com.github.eneshecan.whatsappforlinux", "net.whatsapp.WhatsApp"},
      {"zapzap", "net.whatsapp.WhatsApp"},
      {"com.rtosta.zapzap", "net.whatsapp.WhatsApp"},
      {"caprine", "com.facebook.archon"},
      {"com.sindresorhus.caprine", "com.facebook.archon"},
      {"signal", "org.whispersystems.signal-desktop"},
      {"org.signal.signal", "org.whispersystems.signal-desktop"},
      {"obsidian", "md.obsidian"},
      {"md.obsidian.obsidian", "md.obsidian"},
      {"logseq", "com.logseq.logseq"},
      {"com.logseq.logseq", "com.logseq.logseq"},
      {"joplin", "net.cozic.joplin_desktop"},
      {"@joplinapp-desktop", "net.cozic.joplin_desktop"},
      {"gnote", "org.gnome.Gnote"},
      {"knotes", "org.kde.knotes"},
      {"zim", "org.zim_wiki.Zim"},
  };
  return table;
}

std::optional<std::string> lookUp(const std::string& key) {
  // An empty key never matches, so empty window fields cannot hit the table.
  if (key.empty()) return std::nullopt;
  // The table's keys are lower case, so a class of "Abc" is looked up as "abc".
  auto it = knownApplications().find(sonalith::ascii::lowercased(key));
  if (it == knownApplications().end()) return std::nullopt;
  return it->second;
}

}  // namespace

ApplicationIdentity identifyApplication(const std::string& wmInstance, const std::string& wmClass,
                                        const std::optional<std::string>& desktopFileID) {
  ApplicationIdentity identity;
  // A local copy, so stripping the suffix leaves the caller's value unchanged.
  std::optional<std::string> desktop = desktopFileID;
  if (desktop) {
    const std::string suffix = ".desktop";
    // For example, "abc.desktop" has 11 characters and is cut to 3, giving "abc". The strict
    // comparison leaves a bare ".desktop" as it is, so the suffix is never stripped down to
    // nothing.
    if (desktop->size() > suffix.size() && desktop->ends_with(suffix)) desktop->resize(desktop->size() - suffix.size());
    // Only an empty given id gets here; it is dropped, so it is neither looked up nor used as a
    // fallback.
    if (desktop->empty()) desktop.reset();
  }
  // Table matches win over raw values, and the desktop id is tried first.
  if (desktop) identity.applicationID = lookUp(*desktop);
  if (!identity.applicationID) identity.applicationID = lookUp(wmClass);
  if (!identity.applicationID) identity.applicationID = lookUp(wmInstance);
  // The fallbacks keep their original case. For example, with desktop id "Abc.desktop", class
  // "Abc" and no table entry for "abc", all three lookups fail, and the identifier becomes "Abc",
  // taken from the stripped desktop id.
  if (!identity.applicationID && desktop) identity.applicationID = desktop;
  if (!identity.applicationID && !wmClass.empty()) identity.applicationID = wmClass;
  if (!identity.applicationID && !wmInstance.empty()) identity.applicationID = wmInstance;
  // The name ignores the desktop id. When class and instance are both empty, the name stays unset.
  if (!wmClass.empty()) identity.name = wmClass;
  else if (!wmInstance.empty()) identity.name = wmInstance;
  // Both fields are unset only when every input is empty or absent.
  return identity;
}

}  // namespace platform
