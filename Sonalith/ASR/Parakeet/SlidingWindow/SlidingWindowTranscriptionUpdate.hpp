#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Sonalith/ASR/Parakeet/ASRTypes.hpp"

namespace sonalith {

// What one transcribed window publishes: its own text (not the whole transcript), whether it
// passed the confirmation test, and the tokens it added, timed from the stream's start.
struct SlidingWindowTranscriptionUpdate {
  std::string text;
  bool isConfirmed = false;
  float confidence = 0;
  std::chrono::system_clock::time_point timestamp;
  std::vector<int> tokenIds;
  std::vector<TokenTiming> tokenTimings;
  std::optional<std::vector<std::string>> ctcDetectedTerms;  // none without boosting
  std::optional<std::vector<std::string>> ctcAppliedTerms;   // none when nothing was applied

  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    out.reserve(tokenTimings.size());
    for (const auto& t : tokenTimings) out.push_back(t.token);
    return out;
  }
};

}  // namespace sonalith
