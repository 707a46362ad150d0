#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"
#include "Sonalith/Diarizer/Scoring/DiarizationDER.hpp"

namespace parlune::testing {

// The generated models of tools/make_nemotron3_models.py.
std::filesystem::path nemotron3Root();
std::filesystem::path nemotron3HubRoot();  // the "nemotron-3-diarization-coreml" tree

// The preset's bundle from the generated hub tree.
sonalith::Nemotron3Models nemotron3Models(const sonalith::Nemotron3Config& config);
std::unique_ptr<sonalith::Nemotron3Diarizer> nemotron3Diarizer(const sonalith::Nemotron3Config& config);

// Feeds the samples in random pieces of 1 to maxPiece samples, collecting every result.
std::vector<sonalith::Nemotron3ChunkResult> streamInPieces(sonalith::Nemotron3Diarizer& d,
                                                           const std::vector<float>& audio, uint32_t seed,
                                                           size_t maxPiece = 9000);
// The chunks' activity one after another.
std::vector<float> joined(const std::vector<sonalith::Nemotron3ChunkResult>& results);
// Segments of the activity (threshold 0.5, 10 ms frames) as DER hypotheses labelled by slot.
std::vector<sonalith::DERSpeakerSegment> hypothesis(const std::vector<float>& probabilities, int64_t frameCount);

}  // namespace parlune::testing
