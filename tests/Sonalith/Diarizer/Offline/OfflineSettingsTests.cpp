/*
 * Covers the offline diarizer's configuration: its defaults, window sizes, validation order and
 * messages, flat form and speaker-count helpers. It also covers the texts of
 * OfflineDiarizationError, lenient Base64 decoding, loading the PLDA psi vector from one of
 * several candidate files, and a Channel closed with an error. Most tests are case tables run in a
 * loop, with failure() turning a thrown OfflineDiarizationError into its message and code for
 * comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Base/Base64.hpp"
#include "Base/Channel.hpp"
#include "tests/support/Files.hpp"
#include "tests/support/TempDir.hpp"

using namespace sonalith;
using parlune::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The description of the OfflineDiarizationError `f` throws, with its case.
std::pair<std::string, OfflineDiarizationError::Code> failure(const std::function<void()>& f) {
  // Only OfflineDiarizationError is caught, and any other exception leaves the helper. When
  // nothing is thrown it returns "no error" with exportFailed, so a missing throw shows up as a
  // wrong message.
  try {
    f();
  } catch (const OfflineDiarizationError& e) {
    return {e.what(), e.code()};
  }
  return {"no error", OfflineDiarizationError::Code::exportFailed};
}

}  // namespace

TEST(OfflineDiarizerConfig, DefaultsPassAndGiveTheWindowSizes) {
  const auto config = OfflineDiarizerConfig::defaultConfig();
  EXPECT_NO_THROW(config.validate());
  // Default window and step in samples: 160000 and 32000 are 10 s and 2 s at 16 kHz.
  EXPECT_EQ(config.samplesPerWindow(), 160000);
  EXPECT_EQ(config.samplesPerStep(), 32000);
  auto tiny = config;
  // 0.00001 × 160000 = 1.6 samples, and the step comes out as 1, so it is not rounded up to 2.
  tiny.setSegmentationStepRatio(0.00001);
  EXPECT_EQ(tiny.samplesPerStep(), 1);
}

TEST(OfflineDiarizerConfig, ValidationReportsTheFirstRuleThatFails) {
  using Code = OfflineDiarizationError::Code;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case edits a default config. An empty description means validate() must pass; otherwise
  // the first failing rule's message and code must match.
  struct Case {
    std::function<void(OfflineDiarizerConfig&)> change;
    std::string description;  // empty: passes
    Code code = Code::invalidConfiguration;
  } cases[] = {
      {[](auto& c) { c.clustering.threshold = 2; }, ""},
      {[](auto& c) { c.clustering.threshold = 0; }, "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0"},
      {[&](auto& c) { c.clustering.threshold = nan; }, "Invalid configuration: clustering.threshold must be within (0, 2], got nan"},
      {[](auto& c) { c.clustering.warmStartFa = 0; },
       "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
      {[](auto& c) { c.segmentation.windowDurationSeconds = -1; },
       "Invalid configuration: segmentation.windowDurationSeconds must be positive, got -1.0"},
      {[](auto& c) { c.segmentation.sampleRate = 0; }, "Invalid configuration: sampleRate must be positive"},
      {[](auto& c) { c.segmentation.stepRatio = 1; }, ""},
      {[](auto& c) { c.segmentation.stepRatio = 1.5; }, "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
      // Windows of no sample or of more than any buffer can hold.
      {[](auto& c) { c.segmentation.windowDurationSeconds = 0.00001; },
       "Invalid configuration: segmentation window must hold at least one and at most 2^63 - 1 samples, got 0.16"},
      {[](auto& c) { c.segmentation.windowDurationSeconds = 1e300; },
       "Invalid configuration: segmentation window must hold at least one and at most 2^63 - 1 samples, got 1.6e+304"},
      {[](auto& c) { c.embedding.batchSize = 0; }, "Invalid batch size: embeddingBatchSize must be > 0", Code::invalidBatchSize},
      {[](auto& c) { c.embedding.batchSize = 33; }, "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits",
       Code::invalidBatchSize},
      {[](auto& c) { c.embedding.batchSize = 32; }, ""},
      {[](auto& c) { c.vbx.maxIterations = 0; }, "Invalid configuration: maxVBxIterations must be > 0, got 0"},
      {[](auto& c) { c.vbx.convergenceTolerance = 0; }, "Invalid configuration: convergenceTolerance must be positive"},
      {[](auto& c) { c.embedding.minSegmentDurationSeconds = -0.1; },
       "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
      {[](auto& c) { c.postProcessing.minGapDurationSeconds = -1; }, "Invalid configuration: minGapDuration must be >= 0"},
      {[](auto& c) { c.zeroVoteReembed.minDurationSeconds = -0.00001; },
       "Invalid configuration: zeroVoteReembed.minDurationSeconds must be >= 0, got -1e-05"},
      {[](auto& c) { c.segmentation.minDurationOn = -1; }, "Invalid configuration: segmentation.minDurationOn must be >= 0"},
      {[](auto& c) { c.segmentation.minDurationOff = -1; }, "Invalid configuration: segmentation.minDurationOff must be >= 0"},
      {[](auto& c) { c.segmentation.speechOnsetThreshold = 1.5f; },
       "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
      {[](auto& c) { c.segmentation.speechOnsetThreshold = 0.4f; },
       "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.5"},
      {[](auto& c) {
         // Zero onset and offset pass, so the offset may equal the onset and both may sit at 0.
         c.segmentation.speechOnsetThreshold = 0;
         c.segmentation.speechOffsetThreshold = 0;
       },
       ""},
      // Several rules fail: only the first is reported.
      {[](auto& c) {
         // Batch size, step ratio and iterations all fail, yet only the step ratio is reported, so
         // segmentation rules are checked before the batch-size and VBx rules.
         c.embedding.batchSize = 0;
         c.segmentation.stepRatio = 0;
         c.vbx.maxIterations = 0;
       },
       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 0.0"},
  };
  // The rows set these bounds: threshold 2 and step ratio 1 pass as the closed ends of their
  // ranges. Batch size 32 passes and 33 fails. An onset of 0.4 fails because the default offset of
  // 0.5 lies above it. The window rows are 0.00001 s and 1e300 s at 16000 samples per second,
  // which is 0.16 and 1.6e304 samples.
  for (const auto& c : cases) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    c.change(config);
    if (c.description.empty()) {
      EXPECT_NO_THROW(config.validate()) << c.description;
      continue;
    }
    const auto [description, code] = failure([&] { config.validate(); });
    EXPECT_EQ(description, c.description);
    EXPECT_EQ(code, c.code) << c.description;
  }
}

TEST(OfflineDiarizerConfig, FlatFormsAndSpeakerCounts) {
  // Flat is the one-level form; fields left unset take the defaults checked below.
  OfflineDiarizerConfig::Flat flat;
  flat.clusteringThreshold = 0.7;
  flat.embeddingBatchSize = 8;
  flat.embeddingExportPath = "/tmp/e.json";
  auto config = OfflineDiarizerConfig(flat);
  EXPECT_EQ(config.clustering.threshold, 0.7);
  EXPECT_EQ(config.embedding.batchSize, 8);
  EXPECT_EQ(config.export_.embeddingsPath, "/tmp/e.json");
  EXPECT_TRUE(config.clustering.constrainedAssignment);
  EXPECT_FALSE(config.zeroVoteReembed.enabled);
  EXPECT_EQ(config.zeroVoteReembed.minDurationSeconds, 0.4);
  config.setMinGapDuration(0.3);
  EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.3);

  // Each withSpeakers call returns a copy. An exact count clears the bounds, and a lower bound
  // without an upper one clears the exact count, while other settings such as the batch size carry
  // over.
  const auto bounded = config.withSpeakers(2, 5);
  const auto exact = bounded.withSpeakers(3);
  EXPECT_EQ(exact.clustering.numSpeakers, 3);
  EXPECT_FALSE(exact.clustering.minSpeakers || exact.clustering.maxSpeakers);
  const auto reopened = exact.withSpeakers(2, std::nullopt);
  EXPECT_EQ(reopened.clustering.minSpeakers, 2);
  EXPECT_FALSE(reopened.clustering.numSpeakers || reopened.clustering.maxSpeakers);
  EXPECT_EQ(reopened.embedding.batchSize, 8);
}

TEST(OfflineDiarizationError, Descriptions) {
  // Each factory puts a fixed description before its argument.
  EXPECT_STREQ(OfflineDiarizationError::noSpeechDetected().what(), "No speech detected in audio");
  EXPECT_STREQ(OfflineDiarizationError::modelNotLoaded("offline-diarizer").what(), "Model not loaded: offline-diarizer");
  EXPECT_STREQ(OfflineDiarizationError::exportFailed("x").what(), "Failed to export data: x");
  EXPECT_STREQ(OfflineDiarizationError::processingFailed("y").what(), "Processing failed: y");
}

TEST(Base64, SkippingOthersDecodesWhatStrictRefuses) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"QUJD\nREVG\n", "ABCDEF"}, {"QUI=", "AB"}, {"QQ==\r\n", "A"}, {"QUJ", "AB"}, {"", ""}, {"Q", std::nullopt},
      {"QUJD RA", "ABCD"},
  };
  // The lenient decoder skips newlines, carriage returns and spaces, accepts missing padding, and
  // returns nothing when a lone character is left over. The strict decoder refuses the same
  // wrapped text.
  for (const auto& c : cases) EXPECT_EQ(base64DecodeSkippingOthers(c.text), c.bytes) << c.text;
  EXPECT_FALSE(base64Decode("QUJD\nREVG\n"));
}

TEST(OfflineDiarizerModels, PsiFileCandidatesAndContent) {
  TempDir dir("offline-psi");
  const auto write = [&](const fs::path& file, const std::string& data) {
    parlune::testing::writeFile(file, "{\"tensors\": {\"psi\": {\"data_base64\": " + data + "}}}");
  };
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    // 256 floats of value i / 4, so element 5 is 1.25.
    float v = static_cast<float>(i) / 4;
    bytes.append(reinterpret_cast<const char*>(&v), 4);
  }
  // The two bytes left after the last whole float are ignored.
  const std::string encoded = base64Encode(bytes + "xy");  // 1026 bytes: two trailing bytes ignored
  std::string wrapped;
  // The text is wrapped at 60 characters per line, and each newline is then escaped as \n inside
  // the JSON string. The parsed document therefore holds real newlines, which the loader has to
  // skip.
  for (std::size_t i = 0; i < encoded.size(); i += 60) wrapped += encoded.substr(i, 60) + "\n";
  std::string quoted = "\"";
  for (char c : wrapped) quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
  quoted += "\"";

  // An empty folder has no candidate file.
  EXPECT_EQ(failure([&] { OfflineDiarizerModels::loadPLDAPsi(dir.path()); }).first,
            "Processing failed: PLDA parameters file not found in " + dir.path().string());
  // Found in the speaker-diarization-offline subfolder while it is the only copy.
  write(dir / "speaker-diarization-offline/plda-parameters.json", quoted);
  auto psi = OfflineDiarizerModels::loadPLDAPsi(dir.path());
  ASSERT_EQ(psi.size(), 256u);
  EXPECT_EQ(psi[5], 1.25);
  // The standard place wins over the later candidates, a copy at the top wins over it.
  write(dir / "speaker-diarization/plda-parameters.json", "\"AACAPw==\"");
  // The speaker-diarization copy is now read instead of the speaker-diarization-offline one, and
  // the top-level copy in turn wins over both.
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir.path()), std::vector<double>{1.0});
  write(dir / "plda-parameters.json", "\"AAAAQA==\"");
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir.path()), std::vector<double>{2.0});

  struct Case {
    std::string document;
    std::string description;
  } cases[] = {
      {"{\"tensors\": {\"psi\": {\"data_base64\": \"QUJD\"}}}", "Processing failed: PLDA psi tensor is empty"},
      {"{\"tensors\": {\"psi\": {\"data_base64\": \"\"}}}", "Processing failed: PLDA psi tensor is empty"},
      {"{\"tensors\": {\"psi\": [1, 2]}}", "Processing failed: Failed to decode PLDA psi parameters"},
      {"{\"tensors\": {\"psi\": {\"data_base64\": 5}}}", "Processing failed: Failed to decode PLDA psi parameters"},
      {"{\"tensors\": {}}", "Processing failed: Failed to decode PLDA psi parameters"},
      {"[1]", "Processing failed: Failed to decode PLDA psi parameters"},
      {"{\"tensors\": {\"psi\": {\"data_base64\": \"Q\"}}}", "Processing failed: Failed to decode PLDA psi parameters"},
  };
  // Each document goes into the top-level file, which every later load reads first. The empty
  // payload and the short one count as an empty tensor; a wrong structure or undecodable text
  // fails to decode.
  for (const auto& c : cases) {
    parlune::testing::writeFile(dir / "plda-parameters.json", c.document);
    EXPECT_EQ(failure([&] { OfflineDiarizerModels::loadPLDAPsi(dir.path()); }).first, c.description) << c.document;
  }
  // Not JSON at all: the reader's own error.
  parlune::testing::writeFile(dir / "plda-parameters.json", "{not json");
  // Malformed JSON surfaces as the parser's own exception rather than an OfflineDiarizationError,
  // so failure() would not catch it.
  EXPECT_ANY_THROW(OfflineDiarizerModels::loadPLDAPsi(dir.path()));
}

TEST(Channel, ClosedWithAnErrorDeliversTheValuesBeforeIt) {
  Channel<int> channel;
  // The jthread joins when the test ends, after the producer has sent, closed and tried to send
  // again.
  std::jthread producer([&] {
    channel.send(1);
    channel.send(2);
    channel.close(std::make_exception_ptr(std::runtime_error("segmentation failed")));
    channel.send(3);  // after the end: dropped
  });
  EXPECT_EQ(channel.pop(), 1);
  EXPECT_EQ(channel.pop(), 2);
  // The close error reaches the consumer with the same type and message.
  EXPECT_THROW(
      {
        try {
          channel.pop();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "segmentation failed");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(channel.pop(), std::runtime_error);  // and keeps ending so
  Channel<int> normal;
  // A plain close makes pop return an empty optional instead of throwing.
  normal.close();
  EXPECT_EQ(normal.pop(), std::nullopt);
}
