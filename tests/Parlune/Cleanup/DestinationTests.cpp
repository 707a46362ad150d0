/*
 * Checks that destinationFor picks a Destination from an optional application identifier and an
 * optional web host. A known site wins; otherwise the application table decides; otherwise the
 * result is other. Further tests check the sizes of the application and site tables and the raw
 * names of the destinations. Also covered: the text header that CleanupContext builds from its
 * format, tone and vocabulary, and how two contexts compare.
 */
#include <gtest/gtest.h>

#include "Parlune/Cleanup/CleanupContext.hpp"
#include "Parlune/Cleanup/Destination.hpp"

namespace parlune {
namespace {

using Format = CleanupContext::Format;
using Tone = CleanupContext::Tone;

// Hosts compare without regard to case and match a listed domain or any subdomain of it, but not a
// domain that merely ends with the same letters or contains it earlier. Identifiers must match
// exactly, including case. Missing and empty values both fall through to other.
TEST(Destination, HostDecidesBeforeTheApplication) {
  struct Case {
    std::optional<std::string> bundleID;
    std::optional<std::string> host;
    Destination expected;
  };
  const Case cases[] = {
      // A browser showing a known site takes the site's destination.
      {"org.mozilla.firefox", "mail.google.com", Destination::email},
      {"org.mozilla.firefox", "Mail.Google.COM", Destination::email},
      {"com.google.Chrome", "acme.slack.com", Destination::workChat},
      {"com.google.Chrome", "www.messenger.com", Destination::personalChat},
      {"com.google.Chrome", "www.notion.so", Destination::notes},
      // Letters of a domain without the dot before them are another site.
      {"com.google.Chrome", "notslack.com", Destination::other},
      {"com.google.Chrome", "slack.com.evil.example", Destination::other},
      // The site wins over an application that has a destination of its own.
      {"org.mozilla.thunderbird", "discord.com", Destination::personalChat},
      // A host without an application identifier still counts.
      {std::nullopt, "outlook.office365.com", Destination::email},
      {std::nullopt, "keep.google.com", Destination::notes},
      // An unknown host falls back to the application.
      {"com.tinyspeck.slackmacgap", "example.com", Destination::workChat},
      {"md.obsidian", std::nullopt, Destination::notes},
      {"org.telegram.desktop", std::nullopt, Destination::personalChat},
      // This desktop's own mail, chat and notes applications.
      {"org.gnome.Evolution", std::nullopt, Destination::email},
      {"org.kde.kmail2", std::nullopt, Destination::email},
      {"im.riot.Riot", std::nullopt, Destination::workChat},
      {"net.cozic.joplin_desktop", std::nullopt, Destination::notes},
      // Identifiers compare exactly.
      {"org.mozilla.Thunderbird", std::nullopt, Destination::other},
      {"com.microsoft.outlook", std::nullopt, Destination::other},
      {"org.gnome.TextEditor", std::nullopt, Destination::other},
      {std::nullopt, "example.com", Destination::other},
      {std::nullopt, std::nullopt, Destination::other},
      {"", "", Destination::other},
  };
  for (const auto& c : cases) {
    // Names both inputs in the failure message, with "(none)" for a missing one.
    EXPECT_EQ(destinationFor(c.bundleID, c.host), c.expected)
        << c.bundleID.value_or("(none)") << " / " << c.host.value_or("(none)");
  }
}

// An identifier listed under two destinations would make the lookup below disagree with one of its
// entries.
TEST(Destination, TablesHoldEachEntryOnceWithItsDestination) {
  const auto& apps = destinationApplications();
  EXPECT_EQ(apps.size(), 46u);
  // Looks each identifier up with no host, so only the application table can decide.
  for (const auto& [id, destination] : apps) EXPECT_EQ(destinationFor(id, std::nullopt), destination) << id;

  const auto& sites = destinationSites();
  ASSERT_EQ(sites.size(), 4u);
  // Site groups must come in this order, with 11, 5, 5 and 3 domains.
  const std::pair<Destination, size_t> expected[] = {
      {Destination::email, 11}, {Destination::workChat, 5}, {Destination::personalChat, 5}, {Destination::notes, 3}};
  for (size_t i = 0; i < sites.size(); ++i) {
    EXPECT_EQ(sites[i].first, expected[i].first);
    EXPECT_EQ(sites[i].second.size(), expected[i].second);
    // A domain listed under an earlier destination would shadow this one.
    for (auto domain : sites[i].second) EXPECT_EQ(destinationFor(std::nullopt, std::string(domain)), sites[i].first);
  }
}

// allDestinations lists the cases in this order, and rawValue gives each case's own name.
TEST(Destination, RawValuesAreTheCaseNames) {
  std::vector<std::string> raw;
  for (auto d : allDestinations) raw.push_back(rawValue(d));
  EXPECT_EQ(raw, (std::vector<std::string>{"email", "workChat", "personalChat", "notes", "other"}));
}

// General format and casual tone are left out of the header, and with neither of them nor any
// vocabulary there is no header at all. Vocabulary goes on its own line after the format and tone,
// joined by "; ".
TEST(CleanupContextHeader, NamesWhatDiffersFromPlainText) {
  struct Case {
    CleanupContext context;
    std::optional<std::string> header;
  };
  const Case cases[] = {
      {{Format::general, Tone::casual, {}}, std::nullopt},
      {{Format::general, Tone::casual, {"Parlune"}}, "[vocab: Parlune]"},
      {{Format::general, Tone::formal, {}}, "[tone: formal]"},
      {{Format::email, Tone::formal, {}}, "[format: email] [tone: formal]"},
      {{Format::message, Tone::casual, {}}, "[format: message]"},
      {{Format::notes, Tone::formal, {"Kubernetes", "Dr. Okafor"}},
       "[format: notes] [tone: formal]\n[vocab: Kubernetes; Dr. Okafor]"},
      {{Format::message, Tone::casual, {"a", "b", "c"}}, "[format: message]\n[vocab: a; b; c]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.context.header(), c.header) << c.header.value_or("(none)");
}

// Vocabulary order matters for equality, and so does a different tone.
TEST(CleanupContextHeader, ContextsCompareVocabularyInOrder) {
  const CleanupContext a{Format::email, Tone::formal, {"x", "y"}};
  EXPECT_EQ(a, (CleanupContext{Format::email, Tone::formal, {"x", "y"}}));
  EXPECT_NE(a, (CleanupContext{Format::email, Tone::formal, {"y", "x"}}));
  EXPECT_NE(a, (CleanupContext{Format::email, Tone::casual, {"x", "y"}}));
}

}  // namespace
}  // namespace parlune
