/*
 * Checks the FSMN frame detector in two layers. decide turns per-frame silence probabilities into
 * millisecond segments, and detect runs preprocessor and scorer models over audio in overlapping
 * windows and must give what decide gives for the whole recording. ScriptedFsmnModels writes model
 * packages into a temporary folder and records the windows it receives and how often the scorer
 * runs. This lets the tests check where windows fall, the empty and oversized cases, and the file
 * names that load needs. A last test covers where the models folder is looked up.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <utility>
#include <vector>

#include "Base/Environment.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/VAD/Fsmn/FsmnVadManager.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/VadTestModels.hpp"

using namespace sonalith;
using parlune::testing::fsmnFrameAudio;
using parlune::testing::ScriptedFsmnModels;
using parlune::testing::TempDir;

namespace {

using Segments = std::vector<FsmnVadSegment>;

// Silence probabilities: runs of (speech?, frames).
std::vector<float> frames(std::initializer_list<std::pair<bool, int>> runs) {
  std::vector<float> p;
  // Speech frames get a silence probability of 0, and silent frames get 1.
  for (auto [speech, count] : runs) p.insert(p.end(), static_cast<std::size_t>(count), speech ? 0.0f : 1.0f);
  return p;
}

constexpr bool S = true;
constexpr bool Q = false;

}  // namespace

TEST(FsmnVadDecision, EverySequence) {
  struct Case {
    const char* label;
    std::vector<float> silence;
    Segments expected;
  };
  // A silence probability of exactly 0.2 still counts as speech, while the next float above it
  // does not, so the limit is inclusive.
  std::vector<float> atLimit(100, 0.2f);
  std::vector<float> aboveLimit(100, 0.2000001f);
  // Frames are 10 ms each, since 100 frames give a segment ending at 1000 ms. 7000 frames of
  // speech (70 s) are cut at 60000 ms, and the second segment starts at 59660, before the cut.
  const Case cases[] = {
      {"speech only, open at the end", frames({{S, 100}}), {{0, 1000}}},
      {"closed after 80 counted frames", frames({{Q, 50}, {S, 100}, {Q, 200}}), {{290, 1630}}},
      {"still open at the end", frames({{Q, 50}, {S, 100}, {Q, 50}}), {{290, 2000}}},
      {"14 speech frames never open", frames({{Q, 10}, {S, 14}, {Q, 100}}), {}},
      {"15 do, reaching back to 0", frames({{Q, 10}, {S, 15}, {Q, 100}}), {{0, 380}}},
      {"0.2 counts as speech", atLimit, {{0, 1000}}},
      {"just above 0.2 does not", aboveLimit, {}},
      {"cut at 60 s, reopened at once", frames({{S, 7000}}), {{0, 60000}, {59660, 70000}}},
      {"a pause of 79 frames still splits", frames({{Q, 10}, {S, 30}, {Q, 79}, {S, 30}, {Q, 200}}),
       {{0, 530}, {980, 1620}}},
      {"silence only", frames({{Q, 500}}), {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FsmnVadManager::decide(c.silence), c.expected) << c.label;
}

class FsmnVadScripted : public ::testing::Test {
 protected:
  TempDir dir{"fsmn"};
};

TEST_F(FsmnVadScripted, WindowsNeitherRepeatNorLoseFrames) {
  // Speech patterns around both window seams (frames 3052 and 6102 of the collected result).
  struct Case {
    const char* label;
    int64_t total;
    std::vector<std::pair<int64_t, int64_t>> speech;  // [first, last) frames
  } cases[] = {
      {"one long speech over 70 s", 7000, {{0, 7000}}},
      {"speech across the first seam", 7000, {{3000, 3100}}},
      {"speech ending at the first seam", 4000, {{2900, 3052}, {3600, 3700}}},
      {"speech starting at the second seam", 6500, {{6102, 6300}}},
      {"one window exactly", 3052, {{100, 3052}}},
  };
  for (const auto& c : cases) {
    auto silenceOf = [&](int64_t frame) {
      for (auto [a, b] : c.speech) {
        if (frame >= a && frame < b) return 0.0f;
      }
      return 1.0f;
    };
    // ideal is the silence sequence for the whole recording, scored by decide in one pass, and the
    // windowed detect result must equal it exactly.
    std::vector<float> ideal(static_cast<std::size_t>(c.total));
    for (int64_t f = 0; f < c.total; ++f) ideal[static_cast<std::size_t>(f)] = silenceOf(f);

    TempDir models("fsmn-models");
    // The scripted models answer from silenceOf as a function of the frame index.
    ScriptedFsmnModels scripted(models.path(), silenceOf);
    FsmnVadManager manager(FsmnVadModels::load(models.path()));
    EXPECT_EQ(manager.detect(fsmnFrameAudio(c.total)), FsmnVadManager::decide(ideal)) << c.label;
  }

  ScriptedFsmnModels scripted(dir.path(), [](int64_t) { return 0.0f; });
  FsmnVadManager manager(FsmnVadModels::load(dir.path()));
  EXPECT_EQ(manager.detect(fsmnFrameAudio(7000)), (Segments{{0, 60000}, {59660, 70000}}));
  // Read as start and frame count, the windows cover 0 to 3052, 3050 to 6102 and 6100 to 7000.
  // Each starts two frames before the previous one ended, and together they reach the 7000th
  // frame.
  const std::vector<std::pair<int64_t, int64_t>> windows{{0, 3052}, {3050, 3052}, {6100, 900}};
  EXPECT_EQ(scripted.windows(), windows);
  EXPECT_EQ(scripted.scorerCalls(), 3);
}

TEST_F(FsmnVadScripted, EmptyRecordingCallsNoModel) {
  ScriptedFsmnModels scripted(dir.path(), [](int64_t) { return 0.0f; });
  FsmnVadManager manager(FsmnVadModels::load(dir.path()));
  // An empty recording returns no segments, and no window is ever handed to the models.
  EXPECT_TRUE(manager.detect(std::vector<float>{}).empty());
  EXPECT_TRUE(scripted.windows().empty());
}

TEST_F(FsmnVadScripted, MoreFramesThanTheScorerHoldsIsAnError) {
  // Here the preprocessor reports 3073 frames per window, more than the scorer takes. detect
  // throws a processingFailed ASRError whose message holds that count, and it does so before any
  // scorer call.
  ScriptedFsmnModels scripted(dir.path(), [](int64_t) { return 0.0f; }, [](int64_t) { return int64_t{3073}; });
  FsmnVadManager manager(FsmnVadModels::load(dir.path()));
  try {
    manager.detect(fsmnFrameAudio(100));
    FAIL() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
    EXPECT_NE(std::string(e.what()).find("3073"), std::string::npos) << e.what();
  }
  EXPECT_EQ(scripted.scorerCalls(), 0);
}

TEST_F(FsmnVadScripted, APreprocessorThatMakesTooFewFramesStillEnds) {
  // One frame per window can never move the next window forward.
  ScriptedFsmnModels scripted(dir.path(), [](int64_t) { return 0.0f; }, [](int64_t) { return int64_t{1}; });
  FsmnVadManager manager(FsmnVadModels::load(dir.path()));
  // detect must stop after that single window and return no segments rather than loop.
  EXPECT_TRUE(manager.detect(fsmnFrameAudio(4000)).empty());
  EXPECT_EQ(scripted.windows().size(), 1u);
}

TEST_F(FsmnVadScripted, ModelsAreLoadedByNameFromTheFolder) {
  // Each model is looked up by name. With no files the preprocessor is reported missing, and after
  // removing only FsmnVad.mlmodelc the scorer is the one reported.
  EXPECT_FALSE(FsmnVadModels::modelsExist(dir.path()));
  try {
    FsmnVadModels::load(dir.path());
    FAIL() << "no error";
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(), "ASR processing failed: FSMN-VAD model not found: FsmnVadPreprocessor");
  }
  ScriptedFsmnModels scripted(dir.path(), [](int64_t) { return 0.0f; });
  EXPECT_TRUE(FsmnVadModels::modelsExist(dir.path()));
  std::filesystem::remove_all(dir / "FsmnVad.mlmodelc");
  try {
    FsmnVadModels::load(dir.path());
    FAIL() << "no error";
  } catch (const ASRError& e) {
    EXPECT_STREQ(e.what(), "ASR processing failed: FSMN-VAD model not found: FsmnVad");
  }
}

TEST(FsmnVadModelsFolder, OnlyThePackagesModelsFolderIsUsed) {
  TempDir data("fsmn-data");
  const auto folder = data / "Sonalith/Models/fsmn-vad";
  ScriptedFsmnModels scripted(folder, [](int64_t) { return 0.0f; });
  {
    // With XDG_DATA_HOME set to the temporary folder, the models are found under
    // Sonalith/Models/fsmn-vad below it, and downloadAndLoad loads them from there.
    Environment::ScopedOverride env({{"XDG_DATA_HOME", data.path().string()}});
    EXPECT_EQ(FsmnVadModels::download(), folder);  // present: no download
    FsmnVadModels::downloadAndLoad();
  }
  // Without a models folder nothing is looked for elsewhere (such as the temporary folder).
  Environment::ScopedOverride none({});
  // An empty environment gives no models folder, so both download and load throw ASRError.
  EXPECT_THROW(FsmnVadModels::download(), ASRError);
  EXPECT_THROW(FsmnVadManager::load(), ASRError);
}
