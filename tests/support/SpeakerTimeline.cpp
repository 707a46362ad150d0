/*
 * Builds synthetic multi-speaker recordings for diarization tests. A voice table is read once from
 * the test data, and random() draws a seeded sequence of turns from it. audio(), truth() and
 * speakersAt() then turn those turns into summed tones, labelled scoring segments and point
 * queries. Each of these indexes speakerVoices() by a turn's speaker, so every speaker must be a
 * valid index into the voice table.
 */
#include "tests/support/SpeakerTimeline.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Base/JsonFile.hpp"

namespace parlune::testing {

namespace {

// Throws runtime_error when the file cannot be read. Each entry must carry index, label, pitchHz
// and bands, or nlohmann's at() throws. bands maps a front-end name to its band number.
std::vector<SpeakerVoice> readVoices() {
  const auto path = std::filesystem::path(PARLUNE_TESTDATA_DIR) / "speakers" / "voices.json";
  auto document = sonalith::readJsonFile(path);
  if (!document) throw std::runtime_error("No voice table at " + path.string());
  std::vector<SpeakerVoice> voices;
  for (const auto& v : document->at("voices")) {
    SpeakerVoice voice;
    voice.index = v.at("index").get<int>();
    voice.label = v.at("label").get<std::string>();
    voice.pitchHz = v.at("pitchHz").get<double>();
    for (const auto& [name, band] : v.at("bands").items()) voice.bands[name] = band.get<int>();
    voices.push_back(std::move(voice));
  }
  return voices;
}

}  // namespace

const std::vector<SpeakerVoice>& speakerVoices() {
  // A function-local static, so the file is read on the first call only; if readVoices throws, the
  // next call tries again.
  static const std::vector<SpeakerVoice> voices = readVoices();
  return voices;
}

SpeakerTimeline::SpeakerTimeline(std::vector<SpeakerTurn> turns, double seconds)
    : turns_(std::move(turns)), seconds_(seconds) {}

// The turns depend only on the seed and the options, given the same standard library's
// distributions.
SpeakerTimeline SpeakerTimeline::random(uint32_t seed, const SpeakerTimelineOptions& o) {
  const int voiceCount = int(speakerVoices().size());
  // Speaker indices address the voice table, so there can be no more speakers than voices.
  if (o.speakers < 2 || o.speakers > voiceCount) throw std::invalid_argument("A timeline has 2 to 8 speakers");
  if (o.maxVoicesPer10Seconds && *o.maxVoicesPer10Seconds < 2) {
    throw std::invalid_argument("A limit of voices per 10 s must allow two");
  }
  std::mt19937 rng(seed);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto chance = [&](double p) { return uniform(0, 1) < p; };

  std::vector<SpeakerTurn> turns;
  std::vector<bool> heard(std::size_t(o.speakers), false);
  double cursor = 0.5;  // a little silence at the start
  // The loop runs while a turn of minimal length still fits, e.g. 60 s and minTurnSeconds 1 allow
  // starts up to 59 s.
  while (cursor <= o.seconds - o.minTurnSeconds) {
    double start = cursor;
    // A pause can only come between turns, never before the first one.
    if (!turns.empty() && chance(o.pauseChance)) start += uniform(0.3, o.maxPauseSeconds);
    const int previous = turns.empty() ? -1 : turns.back().speaker;
    const double duration = uniform(o.minTurnSeconds, o.maxTurnSeconds);
    if (!turns.empty() && chance(o.overlapChance)) {
      // Start before the last turn ends by at most half of either turn, and never before the
      // turn ahead of it ends: two voices at most, and turns end in order.
      const SpeakerTurn& last = turns.back();
      // before is the end of the turn ahead of the last one; starting no earlier keeps at most two
      // turns sounding at once.
      const double before = turns.size() >= 2 ? turns[turns.size() - 2].end : 0.0;
      const double most = std::min({o.maxOverlapSeconds, (last.end - last.start) / 2, duration / 2});
      // Example: the last turn runs 10–14 s, the new duration is 3 s and maxOverlapSeconds is 1.5,
      // so most = min(1.5, 2, 1.5) = 1.5 and start lands in 12.5–13.8 s. min(0.2, most) keeps the
      // range valid when most is under 0.2.
      start = std::max(last.end - uniform(std::min(0.2, most), most), before);
    }
    // A pause can push the start past the last possible turn, which ends the timeline.
    if (start > o.seconds - o.minTurnSeconds) break;

    // Who may speak: not the previous speaker, and within the limit of voices in any 10 s
    // (counted over the turns still sounding in the 10 s before this start).
    std::set<int> recent;
    for (const auto& t : turns) {
      if (t.end > start - 10.0) recent.insert(t.speaker);
    }
    std::vector<int> allowed;
    for (int s = 0; s < o.speakers; ++s) {
      if (s == previous) continue;
      // A speaker not heard recently is allowed only if it keeps the distinct count within the
      // limit. With a limit of 3 and recent {0,1,2}, speaker 3 is skipped. Because the limit is at
      // least 2, some speaker always remains allowed.
      if (o.maxVoicesPer10Seconds && !recent.contains(s) && int(recent.size()) + 1 > *o.maxVoicesPer10Seconds) {
        continue;
      }
      allowed.push_back(s);
    }
    std::vector<int> unheard;
    for (int s : allowed) {
      if (!heard[std::size_t(s)]) unheard.push_back(s);
    }
    // Unheard speakers are preferred, so every speaker gets a turn before anyone repeats, as far
    // as the limit allows.
    const std::vector<int>& pool = unheard.empty() ? allowed : unheard;
    const int speaker = pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
    heard[std::size_t(speaker)] = true;

    // Clipping can't shorten a turn below minTurnSeconds, because start is at most seconds −
    // minTurnSeconds.
    const double end = std::min(start + duration, o.seconds);
    turns.push_back({speaker, start, end});
    cursor = end;
  }
  return SpeakerTimeline(std::move(turns), o.seconds);
}

int SpeakerTimeline::speakerCount() const {
  std::set<int> speakers;
  for (const auto& t : turns_) speakers.insert(t.speaker);
  return int(speakers.size());
}

std::vector<float> SpeakerTimeline::audio(float amplitude) const {
  // One sample per 1/16000 s, e.g. 60 s gives 960000 samples.
  std::vector<float> samples(std::size_t(std::llround(seconds_ * sampleRate)), 0.0f);
  const auto& voices = speakerVoices();
  constexpr double ramp = 0.005;
  for (const auto& t : turns_) {
    const double pitch = voices.at(std::size_t(t.speaker)).pitchHz;
    const auto first = std::size_t(std::max<long long>(std::llround(t.start * sampleRate), 0));
    // Indices are clamped to the buffer, so a turn ending at or beyond seconds_ cannot write past
    // it.
    const auto last = std::min(samples.size(), std::size_t(std::max<long long>(std::llround(t.end * sampleRate), 0)));
    for (std::size_t n = first; n < last; ++n) {
      const double time = double(n) / sampleRate;
      const double edge = std::min(time - t.start, t.end - time);
      // Raised-cosine ramp: gain is 0 at the edge, 0.5 at 2.5 ms and 1 from 5 ms in.
      const double gain = edge >= ramp ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * std::max(edge, 0.0) / ramp);
      // Samples are added, so overlapping turns sum; two voices at 0.25 peak near 0.5.
      samples[n] += float(amplitude * gain * std::sin(2 * std::numbers::pi * pitch * time));
    }
  }
  return samples;
}

std::vector<sonalith::DERSpeakerSegment> SpeakerTimeline::truth() const {
  std::vector<sonalith::DERSpeakerSegment> out;
  out.reserve(turns_.size());
  for (const auto& t : turns_) out.push_back({speakerVoices().at(std::size_t(t.speaker)).label, t.start, t.end});
  return out;
}

std::vector<int> SpeakerTimeline::speakersAt(double seconds) const {
  std::vector<int> out;
  for (const auto& t : turns_) {
    // The interval is half-open, so at a boundary only the turn that starts there counts.
    if (t.start <= seconds && seconds < t.end) out.push_back(t.speaker);
  }
  return out;
}

}  // namespace parlune::testing
