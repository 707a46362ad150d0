/*
 * Picks the encoder's input length bucket and maps encoder precisions to and from their names.
 */
#include "Sonalith/ASR/SenseVoice/SenseVoiceConfig.hpp"

namespace sonalith {

// E.g. 300 frames give 512; 2000 frames fit no bucket and give maxFrames.
int64_t SenseVoiceConfig::pickBucket(int64_t frames) {
  for (int64_t bucket : buckets) {
    if (bucket >= frames) return bucket;
  }
  return maxFrames;
}

std::string_view rawValue(SenseVoiceEncoderPrecision precision) {
  switch (precision) {
    case SenseVoiceEncoderPrecision::int8: return "int8";
    case SenseVoiceEncoderPrecision::fp32: return "fp32";
    // fp16 falls through to the shared return below.
    case SenseVoiceEncoderPrecision::fp16: break;
  }
  return "fp16";
}

std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecisionFromRawValue(std::string_view raw) {
  for (auto precision :
       {SenseVoiceEncoderPrecision::fp16, SenseVoiceEncoderPrecision::int8, SenseVoiceEncoderPrecision::fp32}) {
    if (rawValue(precision) == raw) return precision;
  }
  // Names other than the three precisions return nullopt.
  return std::nullopt;
}

}  // namespace sonalith
