#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sonalith {

// How long each stage of one transcription took.
struct ASRPerformanceMetrics {
  double preprocessorTime = 0;
  double encoderTime = 0;
  double decoderTime = 0;
  double totalProcessingTime = 0;
  float rtfx = 0;
  float peakMemoryMB = 0;
  std::optional<float> gpuUtilization;

  std::string summary() const;
  bool operator==(const ASRPerformanceMetrics&) const = default;
};

// Keys equal the field names; "gpuUtilization" is written only when present and may be
// missing or null when read. A missing or mistyped required key throws nlohmann's error.
void to_json(nlohmann::json& j, const ASRPerformanceMetrics& m);
void from_json(const nlohmann::json& j, ASRPerformanceMetrics& m);

}  // namespace sonalith
