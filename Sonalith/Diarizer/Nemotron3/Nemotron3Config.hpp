#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonalith {

// The geometry and speaker-cache settings of one Nemotron 3 model. A mel frame is 10 ms; an
// encoder frame is subsamplingFactor mel frames; an output frame is 10 ms again.
struct Nemotron3Config {
  static constexpr int64_t numSpeakers = 8;
  static constexpr int64_t preEncoderDims = 512;
  static constexpr int64_t subsamplingFactor = 8;
  static constexpr int64_t melFeatures = 128;
  static constexpr int64_t sampleRate = 16000;
  static constexpr int64_t upsampleFactor = 8;
  static constexpr int64_t maxIndex = 99999;

  int64_t chunkLen = 0;
  int64_t chunkLeftContext = 0;
  int64_t chunkRightContext = 0;
  int64_t fifoLen = 0;
  int64_t spkcacheLen = 0;
  int64_t spkcacheUpdatePeriod = 0;
  float silenceThreshold = 0.2f;  // carried along; the cache update fills silence from the learned embedding
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;
  int64_t spkcacheSilFramesPerSpk = 1;
  bool debugMode = false;
  std::string modelFileName;
  bool splitGraph = false;

  Nemotron3Config(int64_t chunkLen, int64_t chunkLeftContext, int64_t chunkRightContext, int64_t fifoLen,
                  int64_t spkcacheLen, int64_t spkcacheUpdatePeriod, std::string modelFileName, bool splitGraph);

  static const Nemotron3Config offline;
  static const Nemotron3Config low;
  static const Nemotron3Config veryLow;
  static const Nemotron3Config ultraLow;
  static const Nemotron3Config fast;
  static const Nemotron3Config efficient;
  static const Nemotron3Config fast24;
  static const Nemotron3Config fast32;
  static const Nemotron3Config fast128;

  // A preset by its table name ("verylow", "fast32-split" ...), case-sensitive; a name ending in
  // "-int8" gives that preset's int8 bundle.
  static std::optional<Nemotron3Config> preset(std::string_view name);

  int64_t chunkEncFrames() const { return chunkLen + chunkLeftContext + chunkRightContext; }
  int64_t chunkMelFrames() const { return chunkEncFrames() * subsamplingFactor; }
  int64_t packedFrames() const { return spkcacheLen + fifoLen + chunkEncFrames(); }
  std::string hubSubdirectory() const { return splitGraph ? "split" : "monolithic"; }
  float outputFrameSeconds() const { return 0.01f; }
  double chunkSeconds() const { return static_cast<double>(chunkLen * subsamplingFactor) * 0.01; }
  double latencySeconds() const {
    return static_cast<double>((chunkLen + chunkRightContext) * subsamplingFactor) * 0.01;
  }

  // Why the fields cannot size the model's arrays (a negative or empty size, or one whose
  // element count, even as bytes, overflows); none when they can.
  std::optional<std::string> sizeProblem() const;

  bool operator==(const Nemotron3Config&) const = default;
};

}  // namespace sonalith
