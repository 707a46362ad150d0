/*
 * Table-driven test of identifyApplication. It maps a window's WM_CLASS instance and class, plus
 * an optional desktop file id, to an application identifier and a display name. Known names get
 * fixed identifiers from tables, and a known desktop id wins over the class. Other windows fall
 * back to the class, or to the instance when the class is empty. When both are empty, neither
 * result is set.
 */
#include <gtest/gtest.h>

#include "Platform/Desktop/ApplicationIdentity.hpp"

namespace platform {
namespace {

TEST(ApplicationIdentity, KnownApplicationsGetTheIdentifiersOfTheTables) {
  // Each case gives the inputs followed by the expected identifier and name.
  struct Case {
    const char* instance;
    const char* klass;
    std::optional<std::string> desktop;
    std::optional<std::string> id;
    std::optional<std::string> name;
  };
  // The name is the class exactly as given, with its case kept, even when the identifier comes
  // from a table. Desktop ids are recognized with or without the ".desktop" suffix.
  const Case cases[] = {
      {"Navigator", "firefox", std::nullopt, "org.mozilla.firefox", "firefox"},
      {"Navigator", "Firefox-esr", std::nullopt, "org.mozilla.firefox", "Firefox-esr"},
      {"google-chrome", "Google-chrome", std::nullopt, "com.google.Chrome", "Google-chrome"},
      {"chromium", "Chromium", std::nullopt, "org.chromium.Chromium", "Chromium"},
      {"Mail", "thunderbird", std::nullopt, "org.mozilla.thunderbird", "thunderbird"},
      {"slack", "Slack", std::nullopt, "com.tinyspeck.slackmacgap", "Slack"},
      {"x", "y", "com.slack.Slack.desktop", "com.tinyspeck.slackmacgap", "y"},  // desktop id first
      {"teams-for-linux", "teams-for-linux", std::nullopt, "com.microsoft.teams2", "teams-for-linux"},
      {"zapzap", "ZapZap", "com.rtosta.zapzap.desktop", "net.whatsapp.WhatsApp", "ZapZap"},
      // This desktop's mail, chat and notes applications, by their plain WM_CLASS names.
      {"evolution", "Evolution", std::nullopt, "org.gnome.Evolution", "Evolution"},
      {"geary", "Geary", std::nullopt, "org.gnome.Geary", "Geary"},
      {"kmail", "kmail", std::nullopt, "org.kde.kmail2", "kmail"},
      {"x", "y", "org.kde.kmail2.desktop", "org.kde.kmail2", "y"},
      {"element", "Element", std::nullopt, "im.riot.Riot", "Element"},
      {"mattermost", "Mattermost", std::nullopt, "com.mattermost.Desktop", "Mattermost"},
      {"@joplinapp-desktop", "Joplin", std::nullopt, "net.cozic.joplin_desktop", "Joplin"},
      {"gnote", "Gnote", "org.gnome.Gnote", "org.gnome.Gnote", "Gnote"},
      {"gnome-text-editor", "Gnome-text-editor", "org.gnome.TextEditor", "org.gnome.TextEditor", "Gnome-text-editor"},
      {"xterm", "XTerm", std::nullopt, "XTerm", "XTerm"},
      {"only-instance", "", std::nullopt, "only-instance", "only-instance"},
      {"", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto identity = identifyApplication(c.instance, c.klass, c.desktop);
    // Streaming the instance and class names the failing case.
    EXPECT_EQ(identity.applicationID, c.id) << c.instance << "/" << c.klass;
    EXPECT_EQ(identity.name, c.name) << c.instance << "/" << c.klass;
  }
}

}  // namespace
}  // namespace platform
