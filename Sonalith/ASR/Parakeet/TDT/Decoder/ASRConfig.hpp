/*
 * Holds batch-transcription settings. `Options` carries the defaults, and every constructor path
 * goes through the `Options` constructor, so its two clamps always apply. `melChunkContext()`
 * resolves the optional override to true when it is unset.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "Sonalith/ASR/Parakeet/TDT/Decoder/TdtConfig.hpp"

namespace sonalith {

// Settings of batch transcription.
struct ASRConfig {
  // Plain settings with no checks; values are only clamped when they pass through the `ASRConfig`
  // constructor.
  struct Options {
    int64_t sampleRate = 16000;
    TdtConfig tdtConfig = TdtConfig::defaultConfig();
    int64_t encoderHiddenSize = 1024;
    int64_t parallelChunkConcurrency = 4;
    bool streamingEnabled = true;
    int64_t streamingThreshold = 480000;
    // When left unset, `melChunkContext()` reports true.
    std::optional<bool> melChunkContext;
    bool dualDecodeArbitration = false;
    bool seamGapRepair = true;
    double seamGapRepairMinGapSeconds = 1.5;
  };

  // The default constructor delegates to the `Options` constructor, so default-built configs are
  // clamped the same way.
  ASRConfig() : ASRConfig(Options{}) {}
  explicit ASRConfig(const Options& options);
  static ASRConfig defaultConfig() { return ASRConfig{}; }

  int64_t sampleRate;
  TdtConfig tdtConfig;
  int64_t encoderHiddenSize;
  int64_t parallelChunkConcurrency;  // never below 1
  bool streamingEnabled;
  int64_t streamingThreshold;
  std::optional<bool> melChunkContextOverride;
  bool dualDecodeArbitration;
  bool seamGapRepair;
  double seamGapRepairMinGapSeconds;  // never below 0.5

  // Unset means true, so only an explicit false disables it.
  bool melChunkContext() const { return melChunkContextOverride.value_or(true); }
};

}  // namespace sonalith
