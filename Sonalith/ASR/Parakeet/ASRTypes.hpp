#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Sonalith/ASR/Parakeet/TDT/Decoder/ASRConfig.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/ASRPerformanceMetrics.hpp"

namespace sonalith {

struct TokenTiming {
  std::string token;  // vocabulary piece, word-start markers replaced by spaces
  int64_t tokenId = 0;
  double startTime = 0;
  double endTime = 0;
  float confidence = 0;
  bool operator==(const TokenTiming&) const = default;
};

struct WordTiming {
  std::string word;
  double startTime = 0;
  double endTime = 0;
  bool operator==(const WordTiming&) const = default;
};

struct ASRResult {
  std::string text;
  float confidence = 0;
  double duration = 0;
  double processingTime = 0;
  std::optional<std::vector<TokenTiming>> tokenTimings;
  std::optional<ASRPerformanceMetrics> performanceMetrics;
  std::optional<std::vector<std::string>> ctcDetectedTerms;
  std::optional<std::vector<std::string>> ctcAppliedTerms;

  // Real-time factor in 32-bit arithmetic; no guard against a zero processing time.
  float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }
  ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                          std::optional<std::vector<std::string>> applied) const;
};

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

nlohmann::json toJson(const TokenTiming& timing);
nlohmann::json toJson(const WordTiming& timing);
nlohmann::json toJson(const ASRResult& result);
// Throw nlohmann::json::exception on a missing required key or a value of the wrong type.
TokenTiming tokenTimingFromJson(const nlohmann::json& json);
WordTiming wordTimingFromJson(const nlohmann::json& json);
ASRResult asrResultFromJson(const nlohmann::json& json);

}  // namespace sonalith
