// A cue played through Qt Multimedia into a private PulseAudio null sink and recorded back from
// its monitor: the sound that reaches the speakers is the bundled file at the cues' volume.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

#include "Parlune/Shared/Scheduler.hpp"
#include "Parlune/Shared/Settings.hpp"
#include "tests/Parlune/HUD/CueResources.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/PulseAudioServer.hpp"
#include "tests/support/TempDir.hpp"

namespace parlune {
namespace {

size_t onset(const std::vector<float>& s, float threshold) {
  for (size_t i = 0; i < s.size(); ++i)
    if (std::fabs(s[i]) > threshold) return i;
  return s.size();
}

class CuePlayback : public ::testing::Test {
 protected:
  // Started before Qt opens audio, so Qt plays into this daemon only.
  testing::PulseAudioServer server;
  int argc = 0;
  QCoreApplication app{argc, nullptr};
  testing::TempDir dir{"parlune-cue-playback"};
};

TEST_F(CuePlayback, TheStartCueIsHeardAtAFifthOfItsFileLevel) {
  Settings settings(dir / "settings.json");
  QtScheduler scheduler;
  SoundCues cues(settings, scheduler, std::make_unique<QtCuePlayer>());

  const auto heard = dir / "heard.wav";
  server.record(heard);
  ASSERT_TRUE(testing::processEventsUntil([&] {
    std::error_code ec;
    return std::filesystem::file_size(heard, ec) > 4096 && !ec;
  }, 30000)) << "the recorder never got audio";
  // The first play of a sound that is still loading must be heard too.
  cues.preview(SoundCues::Cue::start);
  testing::processEventsUntil([] { return false; }, 2000);
  server.stopRecording();

  const auto bundled = testing::copyCueResource(SoundCues::sound(SoundCues::Theme::bell, SoundCues::Cue::start), dir.path());
  ASSERT_FALSE(bundled.empty());
  auto bundledAudio = sonalith::AudioFile::openForReading(bundled);
  auto heardAudio = sonalith::AudioFile::openForReading(heard);
  const auto file = testing::readFirstChannel(bundledAudio);
  const auto recording = testing::readFirstChannel(heardAudio);

  // On a loaded machine the stream can lose short stretches, so the recording is matched piece
  // by piece: each 20 ms of the file is looked for near its place in the recording, and the
  // level is read from the pieces found whole.
  const size_t heardStart = onset(recording, 0.01f * float(SoundCues::volume) / 2);
  ASSERT_LT(heardStart, recording.size()) << "nothing was heard";
  const long offset = long(heardStart) - long(onset(file, 0.01f));
  const size_t piece = 960, reach = 9600;
  size_t pieces = 0;
  std::vector<double> gains;
  for (size_t from = 0; from + piece <= file.size(); from += piece) {
    double ff = 0;
    for (size_t i = 0; i < piece; ++i) ff += double(file[from + i]) * file[from + i];
    if (ff < piece * 1e-4) continue;  // the silent ends
    ++pieces;
    double best = 0, gain = 0;
    for (long at = long(from) + offset - long(reach); at <= long(from) + offset + long(reach / 10); ++at) {
      if (at < 0 || size_t(at) + piece > recording.size()) continue;
      double fh = 0, hh = 0;
      for (size_t i = 0; i < piece; ++i) {
        const double h = recording[size_t(at) + i];
        fh += file[from + i] * h, hh += h * h;
      }
      const double correlation = hh > 0 ? fh / std::sqrt(ff * hh) : 0;
      if (correlation > best) best = correlation, gain = fh / ff;
    }
    if (best > 0.95) gains.push_back(gain);
  }
  ASSERT_GT(pieces, 10u);
  EXPECT_GE(gains.size(), pieces * 2 / 3) << "the recording is not the bundled sound";
  ASSERT_FALSE(gains.empty());
  std::sort(gains.begin(), gains.end());
  EXPECT_NEAR(gains[gains.size() / 2], SoundCues::volume, 0.01);
}

}  // namespace
}  // namespace parlune
