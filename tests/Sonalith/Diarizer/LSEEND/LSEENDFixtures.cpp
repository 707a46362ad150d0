/*
 * Builds the LS-EEND test fixtures: paths to the generated model bundles under the test-data
 * folder, CPU-only model loading, tone audio for speaker turns, random timelines behind a silent
 * second, DER hypotheses from a diarizer's finalized segments, and streaming in random pieces.
 */
#include "tests/Sonalith/Diarizer/LSEEND/LSEENDFixtures.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

namespace parlune::testing {

std::filesystem::path lseendHubRoot() { return std::filesystem::path(PARLUNE_TESTDATA_DIR) / "lseend"; }

std::filesystem::path lseendModelPath(const std::string& step) {
  // For step "500ms" the path ends in ami/500ms/ls_eend_ami_500ms.mlmodelc.
  return lseendHubRoot() / "ls-eend-coreml" / "optimized" / "ami" / step / ("ls_eend_ami_" + step + ".mlmodelc");
}

std::shared_ptr<sonalith::LSEENDModel> lseendModel(const std::string& step) {
  return std::make_shared<sonalith::LSEENDModel>(lseendModelPath(step), platform::ComputeUnits::cpuOnly);
}

std::vector<float> voiceAudio(const std::vector<SpeakerTurn>& turns, double seconds, double rate) {
  // The length is seconds × rate, rounded; for example 2.3 s at 16 kHz gives 36800 samples.
  std::vector<float> out(static_cast<size_t>(std::llround(seconds * rate)), 0.0f);
  // A 5 ms ramp in samples, for example 80 at 16 kHz or 240 at 48 kHz.
  const double ramp = 0.005 * rate;
  for (const auto& turn : turns) {
    const double pitch = speakerVoices().at(static_cast<size_t>(turn.speaker)).pitchHz;
    const auto first = static_cast<int64_t>(std::llround(turn.start * rate));
    // A turn that runs past the clip is cut at its end.
    const auto last = std::min<int64_t>(static_cast<int64_t>(std::llround(turn.end * rate)),
                                        static_cast<int64_t>(out.size()));
    for (int64_t i = first; i < last; ++i) {
      // The gain rises and falls linearly over the ramp at both edges, capped at 1; overlapping
      // turns add.
      const double gain = std::min({1.0, (i - first) / ramp, (last - i) / ramp});
      out[static_cast<size_t>(i)] +=
          static_cast<float>(0.25 * gain * std::sin(2 * std::numbers::pi * pitch * static_cast<double>(i) / rate));
    }
  }
  return out;
}

SpeakerTimeline quietStartTimeline(uint32_t seed, double seconds, int speakers) {
  SpeakerTimelineOptions options;
  options.speakers = speakers;
  options.seconds = seconds;
  const auto random = SpeakerTimeline::random(seed, options);
  std::vector<SpeakerTurn> turns = random.turns();
  for (auto& t : turns) {
    // Shifting every turn by 1 s and lengthening the clip by 1 s keeps the last turn inside it.
    t.start += 1.0;
    t.end += 1.0;
  }
  return SpeakerTimeline(turns, random.seconds() + 1.0);
}

std::vector<sonalith::DERSpeakerSegment> hypothesis(const sonalith::DiarizerTimeline& timeline) {
  std::vector<sonalith::DERSpeakerSegment> out;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    // Unnamed slots are labelled by number, for example "slot 2".
    const std::string label = speaker->name().value_or("slot " + std::to_string(slot));
    for (const auto& s : speaker->finalizedSegments()) out.push_back({label, s.startTime(), s.endTime()});
  }
  return out;
}

void streamInPieces(sonalith::Diarizer& d, const std::vector<float>& audio, double rate, uint32_t seed,
                    size_t maxPiece) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<size_t> piece(1, maxPiece);
  for (size_t at = 0; at < audio.size();) {
    // The last piece is cut to the samples left.
    const size_t n = std::min(piece(random), audio.size() - at);
    d.process(std::span(audio).subspan(at, n), rate);
    at += n;
  }
}

}  // namespace parlune::testing
