/*
 * Builds an `ASRConfig` from `Options` field by field, raising concurrency to at least 1 and the
 * seam-gap minimum to at least 0.5 seconds. For example, a concurrency of 0 becomes 1, and 0.2
 * seconds becomes 0.5.
 */
#include "Sonalith/ASR/Parakeet/TDT/Decoder/ASRConfig.hpp"

#include <algorithm>

namespace sonalith {

ASRConfig::ASRConfig(const Options& o)
    : sampleRate(o.sampleRate),
      tdtConfig(o.tdtConfig),
      encoderHiddenSize(o.encoderHiddenSize),
      parallelChunkConcurrency(std::max<int64_t>(1, o.parallelChunkConcurrency)),
      streamingEnabled(o.streamingEnabled),
      streamingThreshold(o.streamingThreshold),
      melChunkContextOverride(o.melChunkContext),
      dualDecodeArbitration(o.dualDecodeArbitration),
      seamGapRepair(o.seamGapRepair),
      seamGapRepairMinGapSeconds(std::max(0.5, o.seamGapRepairMinGapSeconds)) {}

}  // namespace sonalith
