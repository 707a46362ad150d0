/*
 * Tests SoundCues against a settings file written before launch, a manually advanced scheduler and
 * a recording player. The player's shared log lists each load, volume, play and stop with its time
 * and sound. CueRig writes the stored JSON, opens Settings on it, and hands SoundCues the player.
 * The rig keeps its own reference to the log, so the log stays readable after the cues are
 * destroyed. The tests cover reading and storing the enabled flag and theme, low-volume previews,
 * per-theme sound caching, retrying a missing sound, and the timed previewAll sequence.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Parlune/HUD/SoundCues.hpp"
#include "Parlune/Shared/ManualScheduler.hpp"
#include "Parlune/Shared/Settings.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/RecordingCuePlayer.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {

using namespace std::chrono_literals;
using testing::RecordingCuePlayer;
using Call = RecordingCuePlayer::Call;
using Cue = SoundCues::Cue;
using Theme = SoundCues::Theme;

struct CueRig {
  testing::TempDir dir{"parlune-cues"};
  std::filesystem::path file = dir / "settings.json";
  ManualScheduler scheduler;
  std::shared_ptr<RecordingCuePlayer::Log> log = std::make_shared<RecordingCuePlayer::Log>();
  std::unique_ptr<Settings> settings;
  std::unique_ptr<SoundCues> cues;

  // `stored`: the settings file as it was before launch.
  explicit CueRig(const std::string& stored = "{}") {
    // The file must exist before Settings opens it, so stored choices are what SoundCues sees at
    // construction.
    testing::writeFile(file, stored);
    settings = std::make_unique<Settings>(file);
    // The player is given 500 ms: in the preview test a sound is still playing 50 ms in and
    // finished by 1050 ms.
    cues = std::make_unique<SoundCues>(*settings, scheduler,
                                       std::make_unique<RecordingCuePlayer>(log, scheduler, 500ms));
  }
  std::vector<std::string> played() const {
    std::vector<std::string> out;
    // Names of the played sounds, in play order.
    for (const auto& c : log->only("play")) out.push_back(c.sound);
    return out;
  }
};

TEST(SoundCues, StoredChoicesAtLaunch) {
  struct Case {
    const char* stored;
    bool enabled;
    Theme theme;
  };
  // With nothing stored, cues are off and the theme is bell. Theme names match case-sensitively,
  // unknown names and values of the wrong JSON type fall back to the defaults, and "yes" does not
  // count as true.
  const std::vector<Case> cases = {
      {"{}", false, Theme::bell},
      {R"({"soundCueTheme": "classic", "soundCuesEnabled": true})", true, Theme::classic},
      {R"({"soundCueTheme": "Classic"})", false, Theme::bell},
      {R"({"soundCueTheme": "chime"})", false, Theme::bell},
      {R"({"soundCueTheme": 3, "soundCuesEnabled": "yes"})", false, Theme::bell},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    CueRig rig(c.stored);
    EXPECT_EQ(rig.cues->isEnabled(), c.enabled);
    EXPECT_EQ(rig.cues->theme(), c.theme);
  }
}

TEST(SoundCues, AssignmentsAlwaysStoreAndSignalOnlyOnChange) {
  // Unreadable stored values read as the defaults; assigning those defaults must still write them.
  CueRig rig(R"({"soundCueTheme": "chime", "soundCuesEnabled": "yes"})");
  QSignalSpy themeSpy(rig.cues.get(), &SoundCues::themeChanged);
  QSignalSpy enabledSpy(rig.cues.get(), &SoundCues::isEnabledChanged);

  rig.cues->setTheme(Theme::bell);
  rig.cues->setIsEnabled(false);
  EXPECT_EQ(themeSpy.count(), 0);
  EXPECT_EQ(enabledSpy.count(), 0);
  // The raw file text is checked for the flag, because reading back false could not tell a written
  // false from a missing key.
  EXPECT_EQ(Settings(rig.file).get(settingKeys::soundCueTheme), "bell");
  EXPECT_NE(testing::readFile(rig.file).find("\"soundCuesEnabled\": false"), std::string::npos);

  rig.cues->setTheme(Theme::kalimba);
  // Setting the same theme twice signals only once.
  rig.cues->setTheme(Theme::kalimba);
  rig.cues->setIsEnabled(true);
  EXPECT_EQ(themeSpy.count(), 1);
  EXPECT_EQ(enabledSpy.count(), 1);
  Settings reread(rig.file);
  EXPECT_EQ(reread.get(settingKeys::soundCueTheme), "kalimba");
  EXPECT_TRUE(reread.get(settingKeys::soundCuesEnabled));
}

TEST(SoundCues, PreviewRestartsTheOneSoundOfACueAtLowVolume) {
  CueRig rig;
  ASSERT_FALSE(rig.cues->isEnabled()) << "a preview plays with cues off too";
  rig.cues->preview(Cue::start);
  rig.scheduler.advance(50ms);
  rig.cues->preview(Cue::start);  // still sounding: stopped and played again
  rig.scheduler.advance(1s);
  rig.cues->preview(Cue::start);  // finished: played again without a stop
  // The sound is loaded once and each play is preceded by volume 0.2. A stop comes only at 50 ms,
  // while the first play is still sounding; by 1050 ms it has finished.
  const std::vector<Call> expected = {
      {0ms, "bell-start", 1, "load"},        {0ms, "bell-start", 1, "volume", 0.2}, {0ms, "bell-start", 1, "play"},
      {50ms, "bell-start", 1, "stop"},       {50ms, "bell-start", 1, "volume", 0.2}, {50ms, "bell-start", 1, "play"},
      {1050ms, "bell-start", 1, "volume", 0.2}, {1050ms, "bell-start", 1, "play"},
  };
  EXPECT_EQ(rig.log->calls, expected);
}

TEST(SoundCues, SoundsAreKeptPerThemeAndCue) {
  CueRig rig;
  rig.cues->preview(Cue::start);
  rig.cues->preview(Cue::stop);
  rig.cues->setTheme(Theme::classic);
  rig.cues->preview(Cue::start);
  rig.cues->setTheme(Theme::bell);
  rig.cues->preview(Cue::start);
  // The classic theme maps the start cue to "Tink", and returning to bell reuses the sound it
  // already loaded.
  EXPECT_EQ(rig.played(), (std::vector<std::string>{"bell-start", "bell-stop", "Tink", "bell-start"}));
  std::vector<std::string> loads;
  for (const auto& c : rig.log->only("load")) loads.push_back(c.sound);
  EXPECT_EQ(loads, (std::vector<std::string>{"bell-start", "bell-stop", "Tink"})) << "a theme change keeps earlier sounds";
}

TEST(SoundCues, AMissingSoundIsSilentAndLookedForAgain) {
  CueRig rig;
  rig.log->missing = {"bell-stop"};
  rig.cues->preview(Cue::stop);
  rig.cues->preview(Cue::stop);
  // A missing sound logs nothing at all, not even a load.
  EXPECT_TRUE(rig.log->calls.empty());
  rig.log->missing.clear();
  rig.cues->preview(Cue::stop);
  // Its absence is not remembered: once the sound exists, the next preview loads and plays it.
  EXPECT_EQ(rig.played(), std::vector<std::string>{"bell-stop"});
}

TEST(SoundCues, PreviewAllPlaysTheThreeCuesSevenTenthsApart) {
  CueRig rig(R"({"soundCueTheme": "bright"})");
  rig.cues->previewAll();
  // The first sound comes only when the scheduler runs, not inside previewAll().
  EXPECT_TRUE(rig.log->calls.empty()) << "the sequence starts at the next turn, not inside the call";
  rig.scheduler.advance(3s);
  const auto plays = rig.log->only("play");
  ASSERT_EQ(plays.size(), 3u);
  // The bright theme plays start, stop and cancel as Ping, Glass and Funk, 700 ms apart.
  EXPECT_EQ(plays[0].sound, "Ping");
  EXPECT_EQ(plays[1].sound, "Glass");
  EXPECT_EQ(plays[2].sound, "Funk");
  EXPECT_EQ(plays[0].at, 0ms);
  EXPECT_EQ(plays[1].at, 700ms);
  EXPECT_EQ(plays[2].at, 1400ms);
}

TEST(SoundCues, PreviewAllSequencesOverlapAndEndWithTheirOwner) {
  CueRig rig;
  rig.cues->previewAll();
  rig.scheduler.advance(350ms);
  rig.cues->previewAll();
  rig.scheduler.advance(3s);
  std::vector<std::pair<Scheduler::Duration, std::string>> plays;
  for (const auto& c : rig.log->only("play")) plays.emplace_back(c.at, c.sound);
  const std::vector<std::pair<Scheduler::Duration, std::string>> expected = {
      {0ms, "bell-start"},   {350ms, "bell-start"}, {700ms, "bell-stop"},
      {1050ms, "bell-stop"}, {1400ms, "bell-cancel"}, {1750ms, "bell-cancel"}};
  // The second sequence, started 350 ms later, does not cancel the first; the two interleave, each
  // playing start, stop and cancel at its own 0, 700 and 1400 ms.
  EXPECT_EQ(plays, expected);

  rig.cues->previewAll();
  rig.scheduler.advance(100ms);
  rig.log->calls.clear();
  // A sequence only 100 ms in still has stop and cancel pending; destroying the cues must drop
  // them.
  rig.cues.reset();
  rig.scheduler.advance(3s);
  EXPECT_TRUE(rig.log->calls.empty()) << "nothing plays after the cues are gone";
}

}  // namespace
}  // namespace parlune
