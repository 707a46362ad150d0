#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Sonalith/Diarizer/Scoring/DiarizationDER.hpp"

namespace parlune::testing {

// One voice of the table that tools/speaker_voices.py writes into the test data: a pure tone on
// an FFT bin of a 512-point transform at 16 kHz, and the mel band each front end ("mel128",
// "mel80", "mel23") sees it in. Neighbouring voices lie at least one band apart everywhere.
struct SpeakerVoice {
  int index = 0;
  std::string label;  // "S1" … "S8"; the truth's speaker labels
  double pitchHz = 0;
  std::map<std::string, int> bands;
};

// The eight voices, read once from <testdata>/speakers/voices.json.
const std::vector<SpeakerVoice>& speakerVoices();

struct SpeakerTurn {
  int speaker = 0;  // index into speakerVoices()
  double start = 0;  // seconds
  double end = 0;
};

struct SpeakerTimelineOptions {
  int speakers = 3;  // 2 to 8
  double seconds = 60;
  double minTurnSeconds = 1;
  double maxTurnSeconds = 8;
  double pauseChance = 0.3;  // a pause of up to maxPauseSeconds before a turn
  double maxPauseSeconds = 2;
  double overlapChance = 0;  // a turn starting up to maxOverlapSeconds before the last one ends
  double maxOverlapSeconds = 1.5;
  // At most this many distinct voices in any 10 s (2 or more); none: no limit.
  std::optional<int> maxVoicesPer10Seconds = std::nullopt;
};

// Who speaks when, as the truth of a synthetic recording. At most two voices sound at once;
// every speaker of a random timeline speaks before any speaks a second time, as far as the
// limit of voices allows.
class SpeakerTimeline {
 public:
  static constexpr int sampleRate = 16000;

  SpeakerTimeline(std::vector<SpeakerTurn> turns, double seconds);
  static SpeakerTimeline random(uint32_t seed, const SpeakerTimelineOptions& options = {});

  const std::vector<SpeakerTurn>& turns() const { return turns_; }
  double seconds() const { return seconds_; }
  int speakerCount() const;  // distinct speakers that have a turn

  // 16 kHz mono: each turn its voice's tone (5 ms ramps at both ends), overlaps summed.
  std::vector<float> audio(float amplitude = 0.25f) const;
  // One segment per turn, labelled with the voice's label, in turn order.
  std::vector<sonalith::DERSpeakerSegment> truth() const;
  std::vector<int> speakersAt(double seconds) const;

 private:
  std::vector<SpeakerTurn> turns_;
  double seconds_;
};

}  // namespace parlune::testing
