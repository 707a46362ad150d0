/*
 * Shared helpers for the Nemotron3 tests. They locate the generated models under the test data
 * directory and build models or a diarizer for a preset. They also stream audio in seeded random
 * pieces, concatenate chunk activity, and turn slot probabilities into DER hypothesis segments.
 */
#include "tests/Sonalith/Diarizer/Nemotron3/Nemotron3Fixtures.hpp"

#include <algorithm>
#include <random>
#include <span>

namespace parlune::testing {

std::filesystem::path nemotron3Root() { return std::filesystem::path(PARLUNE_TESTDATA_DIR) / "nemotron3"; }
std::filesystem::path nemotron3HubRoot() { return nemotron3Root() / "nemotron-3-diarization-coreml"; }

sonalith::Nemotron3Models nemotron3Models(const sonalith::Nemotron3Config& config) {
  // Reads the preset's bundle from the "local" folder with CPU-only compute.
  return sonalith::Nemotron3Models::load(config, nemotron3Root() / "local", platform::ComputeUnits::cpuOnly);
}

std::unique_ptr<sonalith::Nemotron3Diarizer> nemotron3Diarizer(const sonalith::Nemotron3Config& config) {
  return std::make_unique<sonalith::Nemotron3Diarizer>(config, nemotron3Models(config));
}

std::vector<sonalith::Nemotron3ChunkResult> streamInPieces(sonalith::Nemotron3Diarizer& d,
                                                           const std::vector<float>& audio, uint32_t seed,
                                                           size_t maxPiece) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> piece(1, maxPiece);
  std::vector<sonalith::Nemotron3ChunkResult> out;
  // Each piece is drawn from 1 to maxPiece samples, clipped to what remains, and processed right
  // after it is appended. finishStream then flushes whatever audio is left.
  for (size_t at = 0; at < audio.size();) {
    const size_t n = std::min(piece(random), audio.size() - at);
    d.appendAudio(std::span(audio).subspan(at, n));
    for (auto& r : d.processBufferedAudio()) out.push_back(std::move(r));
    at += n;
  }
  for (auto& r : d.finishStream()) out.push_back(std::move(r));
  return out;
}

std::vector<float> joined(const std::vector<sonalith::Nemotron3ChunkResult>& results) {
  std::vector<float> out;
  for (const auto& r : results) out.insert(out.end(), r.probabilities.begin(), r.probabilities.end());
  return out;
}

std::vector<sonalith::DERSpeakerSegment> hypothesis(const std::vector<float>& probabilities, int64_t frameCount) {
  std::vector<sonalith::DERSpeakerSegment> out;
  // Uses 8 slots, threshold 0.5, 10 ms frames and no minimum duration. Labels carry the slot index
  // so the DER mapping can pair slots with true speakers.
  for (const auto& s : sonalith::Nemotron3Diarizer::segments(probabilities, frameCount, 8, 0.5f, 0.01f, 0.0f)) {
    out.push_back({"slot " + std::to_string(s.speakerIndex), s.startSeconds, s.endSeconds});
  }
  return out;
}

}  // namespace parlune::testing
