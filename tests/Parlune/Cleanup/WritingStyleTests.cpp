/*
 * Tests WritingStyle, which maps each destination to a cleanup context of format and tone. It
 * keeps the user's tone choices in Settings under settingKeys::tone, with one key per
 * destination's raw value. The fixture gives each test its own settings file in a temporary
 * folder, and stored reads a destination's raw text straight from that file. A choice equal to the
 * destination's default is not stored. setTone writes the setting and emits tonesChanged only when
 * the held choices change. setTones replaces the held choices without writing anything.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Parlune/Cleanup/WritingStyle.hpp"
#include "Parlune/Shared/Settings.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {
using namespace parlune::testing;
using Format = CleanupContext::Format;
using Tone = CleanupContext::Tone;

class WritingStyleTest : public ::testing::Test {
 protected:
  TempDir dir;
  Settings settings{dir / "settings.json"};

  // Returns an empty optional when nothing is stored for the destination, which is how a default
  // choice appears on disk.
  std::optional<std::string> stored(Destination d) const { return settings.get(settingKeys::tone, rawValue(d)); }
};

TEST_F(WritingStyleTest, ContextsUseTheDefaultsUntilTheUserChooses) {
  WritingStyle style(settings);
  EXPECT_TRUE(style.tones().empty());
  // The defaults are formal for email and work chat, and casual for personal chat, notes and
  // other; each destination also has its own format.
  const std::pair<Destination, CleanupContext> expected[] = {
      {Destination::email, {Format::email, Tone::formal, {}}},
      {Destination::workChat, {Format::message, Tone::formal, {}}},
      {Destination::personalChat, {Format::message, Tone::casual, {}}},
      {Destination::notes, {Format::notes, Tone::casual, {}}},
      {Destination::other, {Format::general, Tone::casual, {}}},
  };
  for (const auto& [destination, context] : expected)
    EXPECT_EQ(style.context(destination), context) << rawValue(destination);
}

TEST_F(WritingStyleTest, ReadsOnlyTheTwoToneNames) {
  // Only the exact lowercase names are read. "Formal", "" and "formal " are dropped, so work chat
  // stays formal and other stays casual by default.
  settings.set(settingKeys::tone, "email", std::string("casual"));
  settings.set(settingKeys::tone, "workChat", std::string("Formal"));
  settings.set(settingKeys::tone, "personalChat", std::string("formal"));
  settings.set(settingKeys::tone, "notes", std::string(""));
  settings.set(settingKeys::tone, "other", std::string("formal "));
  WritingStyle style(settings);
  // Email's casual and personal chat's formal differ from the defaults, so these two are the only
  // held choices.
  EXPECT_EQ(style.tones(),
            (WritingStyle::Tones{{Destination::email, Tone::casual}, {Destination::personalChat, Tone::formal}}));
  EXPECT_EQ(style.context(Destination::email).tone, Tone::casual);
  EXPECT_EQ(style.context(Destination::workChat).tone, Tone::formal);
  EXPECT_EQ(style.context(Destination::personalChat).tone, Tone::formal);
  EXPECT_EQ(style.context(Destination::other).tone, Tone::casual);
}

TEST_F(WritingStyleTest, SetToneStoresOnlyWhatDiffersFromTheDefault) {
  settings.set(settingKeys::tone, "workChat", std::string("formal"));  // written by hand: the default
  WritingStyle style(settings);
  QSignalSpy changed(&style, &WritingStyle::tonesChanged);
  struct Step {
    Tone tone;
    Destination destination;
    std::optional<std::string> stored;
    bool notifies;
  };
  // Each step sets a tone and then checks three things: the stored text, whether exactly one
  // tonesChanged fired, and the resulting context. Setting work chat's formal default erases the
  // hand-written key and notifies, because the held map loses that entry. Repeating a step writes
  // nothing and stays silent. Setting personal chat back to casual erases its key.
  const Step steps[] = {
      // A stored default is held like any choice until the default is set again.
      {Tone::formal, Destination::workChat, std::nullopt, true},
      {Tone::formal, Destination::workChat, std::nullopt, false},
      {Tone::formal, Destination::personalChat, "formal", true},
      {Tone::formal, Destination::personalChat, "formal", false},
      {Tone::casual, Destination::email, "casual", true},
      {Tone::casual, Destination::personalChat, std::nullopt, true},
      {Tone::casual, Destination::personalChat, std::nullopt, false},
  };
  for (const auto& s : steps) {
    const int before = changed.count();
    style.setTone(s.tone, s.destination);
    const std::string what = rawValue(s.tone) + " for " + rawValue(s.destination);
    EXPECT_EQ(stored(s.destination), s.stored) << what;
    EXPECT_EQ(changed.count() - before, s.notifies ? 1 : 0) << what;
    EXPECT_EQ(style.context(s.destination).tone, s.tone) << what;
  }
  EXPECT_EQ(style.tones(), (WritingStyle::Tones{{Destination::email, Tone::casual}}));

  // What was stored is what a later start reads.
  Settings reread(settings.path());
  // A fresh Settings on the same path reads the file, so this checks what setTone wrote rather
  // than the in-memory copy.
  WritingStyle later(reread);
  EXPECT_EQ(later.tones(), style.tones());
}

TEST_F(WritingStyleTest, AssigningTonesNotifiesOnChangeAndWritesNothing) {
  WritingStyle style(settings);
  QSignalSpy changed(&style, &WritingStyle::tonesChanged);
  const WritingStyle::Tones tones{{Destination::notes, Tone::formal}};
  style.setTones(tones);
  // The second, identical assignment does not notify.
  style.setTones(tones);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(style.context(Destination::notes).tone, Tone::formal);
  // setTones changed the context but left the settings file untouched.
  EXPECT_EQ(stored(Destination::notes), std::nullopt);
  // Clearing the choices also counts as a change, so the count rises to 2.
  style.setTones({});
  EXPECT_EQ(changed.count(), 2);
}

}  // namespace
}  // namespace parlune
