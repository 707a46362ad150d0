/*
 * Derives encoder frame counts and minimum sample counts from audio lengths, and picks out
 * vocabulary entries that are sentence-final punctuation.
 */
#include "Sonalith/Shared/ASRConstants.hpp"

#include <cmath>

namespace sonalith::ASRConstants {

// Rounds up, so 16000 samples give 12.5, which becomes 13 frames.
int calculateEncoderFrames(int64_t sampleCount) {
  return static_cast<int>(std::ceil(static_cast<double>(sampleCount) / 1280.0));
}

int minimumRequiredSamples(int rate) { return static_cast<int>(static_cast<double>(rate) * 0.3); }

// Strips at most one leading word-boundary marker or space, then requires an exact match, so "▁?"
// counts but "?!" does not.
std::unordered_set<int> punctuationTokenIds(const std::map<int, std::string>& vocabulary) {
  std::unordered_set<int> ids;
  for (const auto& [id, token] : vocabulary) {
    std::string_view rest = token;
    if (rest.starts_with(sentencePieceWordBoundary)) {
      rest.remove_prefix(sentencePieceWordBoundary.size());
    } else if (rest.starts_with(' ')) {
      rest.remove_prefix(1);
    }
    if (sentenceFinalPunctuation.count(std::string(rest))) ids.insert(id);
  }
  return ids;
}

}  // namespace sonalith::ASRConstants
