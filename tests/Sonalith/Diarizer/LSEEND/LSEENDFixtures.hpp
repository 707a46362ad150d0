#pragma once

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/LSEEND/LSEENDDiarizer.hpp"
#include "Sonalith/Diarizer/LSEEND/LSEENDModel.hpp"
#include "tests/support/SpeakerTimeline.hpp"

namespace parlune::testing {

// The generated models of tools/make_lseend_models.py: "100ms" (one frame a chunk, so its delay
// of two frames masks whole chunks) and "500ms" (five frames a chunk).
std::filesystem::path lseendHubRoot();
std::filesystem::path lseendModelPath(const std::string& step);
std::shared_ptr<sonalith::LSEENDModel> lseendModel(const std::string& step);

// The turns' voices as tones at any rate (5 ms ramps), silence elsewhere.
std::vector<float> voiceAudio(const std::vector<SpeakerTurn>& turns, double seconds, double rate);
// A random timeline that starts after a second of silence (the running mean needs a quiet start).
SpeakerTimeline quietStartTimeline(uint32_t seed, double seconds, int speakers = 3);

// The timeline's finalized segments as DER hypotheses, labelled by slot (or the slot's name).
std::vector<sonalith::DERSpeakerSegment> hypothesis(const sonalith::DiarizerTimeline& timeline);

// Feeds the samples in random pieces of 1 to maxPiece samples.
void streamInPieces(sonalith::Diarizer& d, const std::vector<float>& audio, double rate, uint32_t seed,
                    size_t maxPiece = 9000);

}  // namespace parlune::testing
