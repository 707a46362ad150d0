// The bundled cue sounds, read back from the HUD's resources through the speech library's
// audio-file reader.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/Parlune/HUD/CueResources.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {

// One decoded cue sound: its name, sample rate, channel count and the samples of its first
// channel.
struct Sound {
  std::string name;
  double rate = 0;
  uint32_t channels = 0;
  std::vector<float> samples;
};

// A cue missing from the resources comes back with no samples and rate 0, which the ASSERT in the
// test catches before rate is used as a divisor.
Sound readResource(const CueSoundSource& source, const testing::TempDir& dir) {
  const auto file = testing::copyCueResource(source, dir.path());
  if (file.empty()) return {source.name, 0, 0, {}};
  auto audio = sonalith::AudioFile::openForReading(file);
  return {source.name, audio.processingFormat().sampleRate, audio.processingFormat().channelCount,
          testing::readFirstChannel(audio)};
}

// Largest absolute sample in [from, to); the end is clamped to the sample count.
double peak(const std::vector<float>& s, size_t from, size_t to) {
  double p = 0;
  for (size_t i = from; i < to && i < s.size(); ++i) p = std::max(p, double(std::fabs(s[i])));
  return p;
}

// Normalised correlation at zero lag over the shorter length: 1 for the same sound.
double similarity(const std::vector<float>& a, const std::vector<float>& b) {
  // The cross term covers only the shared length while each energy covers its own full length, so
  // a longer sound lowers the score.
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) ab += double(a[i]) * b[i];
  for (float x : a) aa += double(x) * x;
  for (float x : b) bb += double(x) * x;
  return std::fabs(ab) / std::sqrt(aa * bb);
}

TEST(CueSoundFiles, EveryThemeHasShortCleanSoundsThatDifferFromEachOther) {
  testing::TempDir dir("parlune-cue-files");
  std::vector<Sound> sounds;
  // Every theme is paired with every cue, and each pair must resolve to a bundled file.
  for (auto theme : SoundCues::allThemes) {
    for (auto cue : SoundCues::allCues) {
      const auto source = SoundCues::sound(theme, cue);
      SCOPED_TRACE(source.name);
      Sound s = readResource(source, dir);
      ASSERT_FALSE(s.samples.empty()) << "not among the resources";
      EXPECT_EQ(s.rate, 48000);
      EXPECT_EQ(s.channels, 1u);
      const double seconds = double(s.samples.size()) / s.rate;
      EXPECT_GE(seconds, 0.05);
      EXPECT_LE(seconds, 1.0) << "a cue must not outlast the start of speech";
      // Each sound is expected to peak at 0.5, give or take 0.01.
      EXPECT_NEAR(peak(s.samples, 0, s.samples.size()), 0.5, 0.01);
      // At 48000 Hz, 3 ms is 144 samples that must stay almost silent at each end.
      const size_t ends = size_t(0.003 * s.rate);  // no click at either end
      EXPECT_LT(peak(s.samples, 0, ends), 1e-3);
      EXPECT_LT(peak(s.samples, s.samples.size() - ends, s.samples.size()), 1e-3);
      sounds.push_back(std::move(s));
    }
  }
  // Each of the 27 sounds is compared with every other one, which gives 351 pairs.
  ASSERT_EQ(sounds.size(), 27u);
  for (size_t i = 0; i < sounds.size(); ++i)
    for (size_t j = i + 1; j < sounds.size(); ++j)
      EXPECT_LT(similarity(sounds[i].samples, sounds[j].samples), 0.9) << sounds[i].name << " and " << sounds[j].name;
}

TEST(CueSoundFiles, UnknownSoundsAreNotAmongTheResources) {
  // The system sound "Tink" resolves, but the same name as a bundled resource, a bundled name
  // asked for as a system sound and an unknown name all resolve to nothing, and load returns
  // nullptr for each.
  EXPECT_TRUE(QFile::exists(QString::fromStdString(QtCuePlayer::resourcePath({CueSoundSource::Kind::system, "Tink"}))));
  for (const CueSoundSource& missing : {CueSoundSource{CueSoundSource::Kind::resource, "Tink"},
                                        CueSoundSource{CueSoundSource::Kind::system, "bell-start"},
                                        CueSoundSource{CueSoundSource::Kind::system, "NoSuchSound"}}) {
    SCOPED_TRACE(missing.name);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(QtCuePlayer::resourcePath(missing))));
    EXPECT_EQ(QtCuePlayer().load(missing), nullptr);
  }
}

}  // namespace
}  // namespace parlune
