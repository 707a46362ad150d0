#pragma once

#include <cstdint>
#include <optional>

#include "Sonalith/ASR/Parakeet/TDT/Decoder/ASRConfig.hpp"
#include "Sonalith/ASR/Parakeet/TDT/Decoder/TdtConfig.hpp"
#include "Sonalith/Shared/Language.hpp"

namespace sonalith {

// Window geometry, confirmation rule and recognizer settings of one sliding-window stream.
// A window is left context + centre chunk + right context; windows hop by the chunk.
struct SlidingWindowAsrConfig {
  double chunkSeconds = 11.0;
  double hypothesisChunkSeconds = 2.0;  // carried for callers; the windowing does not read it
  double leftContextSeconds = 2.0;
  double rightContextSeconds = 2.0;
  double minContextForConfirmation = 10.0;
  double confirmationThreshold = 0.85;
  std::optional<TdtConfig> tdtConfig;
  std::optional<Language> language;

  static constexpr int64_t sampleRate = 16000;
  static constexpr int64_t maxWindowSamples = 240000;

  static SlidingWindowAsrConfig defaultConfig();  // `default`
  static SlidingWindowAsrConfig streaming();
  // Chunk d, hypothesis min(d / 2, 1), contexts 2 s, minimum context 10 s, threshold t.
  static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);
  static SlidingWindowAsrConfig fromChunkDuration(double confirmationThreshold, double chunkDuration) {
    return custom(chunkDuration, confirmationThreshold);
  }

  // Each part truncated to whole samples on its own, then added.
  int64_t windowSamples() const;
  int64_t chunkSamples() const;
  int64_t leftContextSamples() const;
  int64_t rightContextSamples() const;
  // The batch defaults with only the decoding limits taken from here.
  ASRConfig asrConfig() const;
  // Throws SlidingWindowAsrError::invalidConfiguration: a window over the model's input, and
  // values a stream cannot run with (non-finite or huge seconds, a chunk under one sample,
  // negative contexts).
  void validate() const;

  SlidingWindowAsrConfig applying(const TdtConfig& config) const;
  SlidingWindowAsrConfig applying(std::optional<Language> language) const;

  bool operator==(const SlidingWindowAsrConfig&) const = default;
};

}  // namespace sonalith
