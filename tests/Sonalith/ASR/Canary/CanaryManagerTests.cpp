// The recognizer's steps over scripted models that hear the tokens written into the audio.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "Sonalith/ASR/Canary/CanaryConfig.hpp"
#include "Sonalith/ASR/Canary/CanaryManager.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Base/CancellationError.hpp"
#include "tests/Sonalith/ASR/Canary/ScriptedCanary.hpp"
#include "tests/Sonalith/ASR/Canary/FloatWav.hpp"
#include "tests/Sonalith/Download/DownloadTestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace sonalith {
namespace {

using platform::MultiArrayDataType;
using testing::ScriptedCanary;
using testing::canary::frameSamples;
using testing::canary::say;
using Windows = std::vector<std::pair<int64_t, int64_t>>;

// The scripted models speak ids from 100 up as "w" plus the id minus 100, so 150 reads "w50".
std::string word(int64_t id) { return "w" + std::to_string(id - 100); }

class CanaryRecognizer : public ::testing::Test {
 protected:
  // The models are loaded from the folder where the ScriptedCanary built in each test wrote them,
  // so that ScriptedCanary must exist before this is called.
  CanaryManager manager(std::vector<int32_t> prompt = CanaryManager::defaultPrompt()) {
    return CanaryManager(CanaryModels::load(dir.path(), CanaryPrecision::int4), std::move(prompt));
  }
  // Shared by the scripted models and every manager of the test.
  parlune::testing::TempDir dir{"canary"};
  testing::CapturedWarnings warnings;
};

// Windows are 240000 samples long and start every 192000, so consecutive windows share 48000
// samples. For 432001 samples the second window stops at 432000, one sample short, so a third
// window starts at 384000. Empty audio still gets one empty window.
TEST(CanaryWindows, RangesOverTheRecording) {
  const std::vector<std::pair<int64_t, Windows>> cases = {
      {0, {{0, 0}}},
      {16000, {{0, 16000}}},
      {240000, {{0, 240000}}},
      {240001, {{0, 240000}, {192000, 240001}}},
      {432000, {{0, 240000}, {192000, 432000}}},
      {432001, {{0, 240000}, {192000, 432000}, {384000, 432001}}},
  };
  for (const auto& [n, windows] : cases) EXPECT_EQ(CanaryManager::windowRanges(n), windows) << n;
}

// The first index holding the largest value wins. NaN never wins, infinities count, and all-NaN or
// empty scores give 0. In the first case, 7 at index 20 ties with 7 at index 30 and index 20 wins,
// while the NaN at 18 is passed over.
TEST(CanaryArgmax, FirstLargestFiniteOrNumberValueWins) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // 40 scores: two blocks of 16 and a tail, with `at` set to `value`.
  const auto longer = [](std::vector<std::pair<size_t, float>> at, float rest = 1) {
    std::vector<float> scores(40, rest);
    for (const auto& [i, value] : at) scores[i] = value;
    return scores;
  };
  const std::vector<std::pair<std::vector<float>, int64_t>> cases = {
      {longer({{20, 7}, {30, 7}, {18, nan}}), 20},
      {longer({{3, 2}, {35, 9}}), 35},
      {longer({{0, nan}}, 1), 1},
      {longer({}, nan), 0},
      {longer({{17, inf}, {39, inf}}, -inf), 17},
      {{}, 0},
      {{1, 5, 5, 2}, 1},
      {{nan, 1, nan}, 1},
      {{-inf, -inf}, 0},
      {{2, inf, 3}, 1},
      {{std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest()}, 0},
  };
  for (const auto& [scores, expected] : cases) EXPECT_EQ(CanaryManager::argmax(scores), expected);
}

// The recorded length of 48000 shows the encoder got the true sample count, and nonZeroAfterLength
// being false shows that any padding past it is zeros.
TEST_F(CanaryRecognizer, TranscribesOneWindowFromZeroPaddedAudio) {
  ScriptedCanary models(dir.path());
  std::vector<float> audio(16000 * 3, 0.01f);
  say(audio, 2, 30), say(audio, 4, 31), say(audio, 5, 32);
  EXPECT_EQ(manager().transcribe(audio), "Hello, world");
  EXPECT_EQ(models.lengths, std::vector<int64_t>{48000});
  EXPECT_EQ(models.nonZeroAfterLength, std::vector<bool>{false});
  EXPECT_EQ(models.decoderCalls, 4);  // three tokens and the end token
}

// Empty audio still runs the encoder with length 0, and the decoder runs once, returning only the
// end token.
TEST_F(CanaryRecognizer, EmptyAudioAndImmediateEndGiveEmptyText) {
  ScriptedCanary models(dir.path());
  EXPECT_EQ(manager().transcribe(std::vector<float>{}), "");
  EXPECT_EQ(models.lengths, std::vector<int64_t>{0});
  EXPECT_EQ(models.decoderCalls, 1);
}

// Ids 20 and 3 add nothing to the text. The unknown 9999 is dropped, yet the words around it stay
// separated, as with the dropped 31 that otherwise supplies the comma.
TEST_F(CanaryRecognizer, DetokenizesPiecesTagsAndUnknownIds) {
  ScriptedCanary models(dir.path());
  const auto canary = manager();
  const std::vector<std::pair<std::vector<int64_t>, std::string>> cases = {
      {{30, 31, 32}, "Hello, world"},
      {{20, 30, 31, 32}, "Hello, world"},
      {{30, 20, 32, 3}, "Hello world"},
      {{30, 9999, 32}, "Hello world"},
      {{20}, ""},
      {{}, ""},
  };
  for (const auto& [ids, text] : cases) EXPECT_EQ(canary.detokenize(ids), text);
}

// Every output is Float16 and the encoder gives no length, but the scripted tokens 150 and 199
// still come out as words.
TEST_F(CanaryRecognizer, WidensFloat16OutputsAndWorksWithoutEncoderLength) {
  ScriptedCanary models(dir.path(), {.encoderType = MultiArrayDataType::Float16,
                                     .decoderType = MultiArrayDataType::Float16,
                                     .logitsType = MultiArrayDataType::Float16,
                                     .encoderLength = false});
  std::vector<float> audio(16000, 0.0f);
  say(audio, 1, 150), say(audio, 3, 199);
  EXPECT_EQ(manager().transcribe(audio), "w50 w99");
}

// A 128-id prompt fills the scripted decoder's 128 positions, so no step can be taken and the
// decoder is never called. An empty prompt is refused by the constructor.
TEST_F(CanaryRecognizer, PromptFillingTheDecoderYieldsNothingWithoutRunningIt) {
  ScriptedCanary models(dir.path(), {.promptLength = 128});
  std::vector<float> audio(16000, 0.0f);
  say(audio, 1, 150);
  EXPECT_EQ(manager(std::vector<int32_t>(128, 7)).transcribe(audio), "");
  EXPECT_EQ(models.decoderCalls, 0);
  EXPECT_THROW(manager({}), std::invalid_argument);
}

TEST_F(CanaryRecognizer, RejectsOutputsOutsideTheLimits) {
  struct Case {
    const char* name;
    ScriptedCanary::Options options;
    std::string message;
  };
  // Each bad shape fails with processingFailed, and the message names the output and its
  // dimensions.
  const std::vector<Case> cases = {
      {"narrow encoder", {.encoderShape = {1, 512, 188}}, "Canary encoder produced `encoder` of shape 1x512x188"},
      {"short encoder", {.encoderShape = {1, 1024, 100}}, "Canary encoder produced `encoder` of shape 1x1024x100"},
      {"flat encoder", {.encoderShape = {1024, 188}}, "Canary encoder produced `encoder` of shape 1024x188"},
      {"short decoder", {.decoderShape = {1, 64, 1024}}, "Canary decoder produced `decoder` of shape 1x64x1024"},
      {"narrow decoder", {.decoderShape = {1, 128, 512}}, "Canary decoder produced `decoder` of shape 1x128x512"},
  };
  for (const auto& c : cases) {
    ScriptedCanary models(dir.path(), c.options);
    try {
      manager().transcribe(std::vector<float>(16000, 0.0f));
      ADD_FAILURE() << c.name;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed) << c.name;
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// A stop requested before transcribing throws before the first decoder step.
TEST_F(CanaryRecognizer, StopsBetweenDecoderSteps) {
  ScriptedCanary models(dir.path());
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(manager().transcribe(std::vector<float>(16000, 0.0f), stop.get_token()), CancellationError);
  EXPECT_EQ(models.decoderCalls, 0);
}

// Words at random frames of a recording, and the text they make.
struct Recording {
  std::vector<float> audio;
  std::vector<std::string> words;
};

// The first word falls on frame 1 to 3, and each later word follows after a gap of minGap to
// maxGap frames. Words stop once a frame would start at or past the end of the audio, and ids are
// drawn from 100 to 199.
Recording randomRecording(std::mt19937& random, int64_t samples, int64_t minGap, int64_t maxGap) {
  Recording r{std::vector<float>(static_cast<size_t>(samples), 0.0f), {}};
  for (int64_t frame = 1 + static_cast<int64_t>(random() % 3); frame * frameSamples < samples;
       frame += minGap + static_cast<int64_t>(random() % static_cast<unsigned>(maxGap - minGap + 1))) {
    const int64_t id = 100 + static_cast<int64_t>(random() % 100);
    say(r.audio, frame, id);
    r.words.push_back(word(id));
  }
  return r;
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Lengths run from one second to just under 120 seconds, so most rounds span several windows. The
// fixed seed makes every run the same.
TEST_F(CanaryRecognizer, RandomRecordingsOfAnyLengthGiveTheirText) {
  ScriptedCanary models(dir.path());
  const auto canary = std::make_unique<CanaryManager>(CanaryModels::load(dir.path(), CanaryPrecision::int4));
  std::mt19937 random(102);
  for (int round = 0; round < 8; ++round) {
    const int64_t samples = 16000 + static_cast<int64_t>(random() % (120 * 16000 - 16000));
    const auto recording = randomRecording(random, samples, 2, 4);
    EXPECT_EQ(canary->transcribe(recording.audio), joined(recording.words)) << samples << " samples";
  }
}

TEST_F(CanaryRecognizer, FloatWavFilesGiveTheirText) {
  ScriptedCanary models(dir.path());
  auto canary = manager();
  std::mt19937 random(7);
  // One second, a length that is not a whole number of windows, and 120 seconds, each read back
  // from a float WAV file.
  for (const int64_t samples : {int64_t{16000}, int64_t{500000}, int64_t{120 * 16000}}) {
    const auto recording = randomRecording(random, samples, 2, 5);
    testing::writeFloatWav(dir / "recording.wav", recording.audio);
    EXPECT_EQ(canary.transcribe(dir / "recording.wav"), joined(recording.words)) << samples << " samples";
  }
}

// 300000 samples make two windows, the second starting at sample 192000. Words at frames 10 to 90
// lie only in the first window and words from frame 195 only in the second, while the seam words
// at frames 152 onward fall in both. Four shared tokens are merged into one copy, but three are
// kept twice, once from each window.
TEST_F(CanaryRecognizer, SeamWordsMergeFromFourSharedTokensAndDoubleBelow) {
  ScriptedCanary models(dir.path());
  auto canary = manager();
  // The 3 s shared by the two windows are frames 150 to 187 of the first.
  for (const int shared : {3, 4}) {
    std::vector<float> audio(300000, 0.0f);
    std::vector<std::string> before, seam, after;
    for (int i = 0; i < 5; ++i) say(audio, 10 + 20 * i, 100 + i), before.push_back(word(100 + i));
    for (int i = 0; i < shared; ++i) say(audio, 152 + 8 * i, 110 + i), seam.push_back(word(110 + i));
    for (int i = 0; i < 3; ++i) say(audio, 195 + 10 * i, 120 + i), after.push_back(word(120 + i));
    std::vector<std::string> expected = before;
    expected.insert(expected.end(), seam.begin(), seam.end());
    if (shared < 4) expected.insert(expected.end(), seam.begin(), seam.end());
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(canary.transcribe(audio), joined(expected)) << shared << " shared tokens";
  }
}

}  // namespace
}  // namespace sonalith
