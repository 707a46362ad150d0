/*
 * Scores a diarization hypothesis against a reference by laying both segment lists on one shared
 * frame grid. Each side's labels get dense indices in order of first appearance, and segments are
 * marked frame by frame. Per-pair overlap counts then feed a Hungarian assignment that maps each
 * hypothesis speaker to at most one reference speaker. Frames inside the collar around reference
 * boundaries are dropped. The remaining frames are counted per speaker slot into miss, false alarm
 * and confusion, then converted to seconds by the frame step.
 */
#include "Sonalith/Diarizer/Scoring/DiarizationDER.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Sonalith/Diarizer/Scoring/HungarianAssignment.hpp"

namespace sonalith::DiarizationDER {

namespace {

struct Speakers {
  std::vector<std::string> labels;
  std::unordered_map<std::string, std::size_t> index;

  explicit Speakers(const std::vector<DERSpeakerSegment>& segments) {
    for (const auto& s : segments) {
      // Only the first occurrence of a label is added, so indices follow first appearance.
      if (index.emplace(s.speaker, labels.size()).second) labels.push_back(s.speaker);
    }
  }
  std::size_t size() const { return labels.size(); }
};

// One Boolean per (frame, speaker), frame-major.
struct Grid {
  std::size_t speakers;
  std::vector<char> active;

  // Grids are built only after frames has been checked against maxFrames, which keeps this product
  // bounded.
  Grid(int64_t frames, std::size_t speakers) : speakers(speakers), active(std::size_t(frames) * speakers, 0) {}
  char* frame(int64_t f) { return active.data() + std::size_t(f) * speakers; }
};

// A frame position held within [−1, frames + 1] before it becomes an integer, so that far-off
// finite times cannot overflow the conversion.
int64_t clampedFrame(double position, int64_t frames) {
  return static_cast<int64_t>(std::clamp(position, -1.0, double(frames) + 1.0));
}

// The frame nearest to t; a time halfway between two frames goes to the lower one.
int64_t nearestFrame(double t, double step, int64_t frames) { return clampedFrame(std::ceil(t / step - 0.5), frames); }

void mark(Grid& grid, const std::vector<DERSpeakerSegment>& segments, const Speakers& speakers, int64_t frames,
          double step) {
  for (const auto& s : segments) {
    // Empty or reversed segments mark nothing.
    if (!(s.start < s.end)) continue;
    // A segment covers frames from its rounded start up to, but not including, its rounded end.
    // Example: step 0.01, start 0.123 and end 0.456 round to 12 and 46, so frames 12 through 45
    // are marked.
    const int64_t first = std::max<int64_t>(nearestFrame(s.start, step, frames), 0);
    const int64_t last = std::min<int64_t>(nearestFrame(s.end, step, frames), frames);
    // The lookup always finds the label, because the Speakers passed in were built from this same
    // list.
    const std::size_t k = speakers.index.at(s.speaker);
    for (int64_t f = first; f < last; ++f) grid.frame(f)[k] = 1;
  }
}

void checkTimes(const std::vector<DERSpeakerSegment>& segments) {
  for (const auto& s : segments) {
    if (!std::isfinite(s.start) || !std::isfinite(s.end)) {
      throw std::invalid_argument("Diarization segments need finite times");
    }
  }
}

}  // namespace

DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar) {
  // Negated comparisons make NaN fail these checks too.
  if (!(frameStep > 0) || !std::isfinite(frameStep)) throw std::invalid_argument("The frame step must be positive");
  if (!(collar >= 0) || !std::isfinite(collar)) throw std::invalid_argument("The collar must be 0 or more");
  checkTimes(ref);
  checkTimes(hyp);

  const Speakers refSpeakers(ref);
  const Speakers hypSpeakers(hyp);
  // The horizon starts at 0, so negative end times never shrink the grid.
  double horizon = 0;
  for (const auto* list : {&ref, &hyp}) {
    for (const auto& s : *list) horizon = std::max(horizon, s.end);
  }
  // One frame is added past the horizon: a horizon of 10 s at step 0.5 gives 21 frames. The
  // comparison is done in double before conversion, so huge values cannot overflow.
  const double frameCount = std::ceil(horizon / frameStep) + 1;
  if (!(frameCount <= double(maxFrames))) throw std::invalid_argument("The frame grid would be too large");
  const auto frames = static_cast<int64_t>(frameCount);

  DERResult result;
  // With no speakers on either side, every field stays zero, der included.
  if (refSpeakers.size() == 0 && hypSpeakers.size() == 0) return result;

  const std::size_t R = refSpeakers.size(), H = hypSpeakers.size();
  Grid refGrid(frames, R), hypGrid(frames, H);
  mark(refGrid, ref, refSpeakers, frames, frameStep);
  mark(hypGrid, hyp, hypSpeakers, frames, frameStep);

  // overlap[h × R + r] counts the frames where hypothesis speaker h and reference speaker r are
  // both active.
  std::vector<int64_t> overlap(H * R, 0);
  for (int64_t f = 0; f < frames; ++f) {
    const char* rf = refGrid.frame(f);
    const char* hf = hypGrid.frame(f);
    for (std::size_t h = 0; h < H; ++h) {
      if (!hf[h]) continue;
      for (std::size_t r = 0; r < R; ++r) overlap[h * R + r] += rf[r];
    }
  }

  // Rows are hypothesis speakers, columns reference speakers; filler costs as much as no overlap.
  const std::size_t N = std::max(H, R);
  const int64_t most = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
  // The cost is most minus overlap, so minimizing cost maximizes total overlap and every cost lies
  // in [0, most]. Filler cells for the smaller side cost most, the same as a pair with no overlap.
  std::vector<int64_t> cost(N * N, most);
  for (std::size_t h = 0; h < H; ++h) {
    for (std::size_t r = 0; r < R; ++r) cost[h * N + r] = most - overlap[h * R + r];
  }
  const std::vector<int64_t> solved = HungarianAssignment::solve(cost, int64_t(N));
  std::vector<int64_t> map(H, -1);
  for (std::size_t h = 0; h < H; ++h) {
    const int64_t r = solved[h];
    // A pairing with no shared frame is dropped. That hypothesis speaker keeps −1 and is left out
    // of mapping.
    if (r >= 0 && std::size_t(r) < R && overlap[h * R + std::size_t(r)] > 0) {
      map[h] = r;
      result.mapping[hypSpeakers.labels[h]] = refSpeakers.labels[std::size_t(r)];
    }
  }

  std::vector<char> scored(std::size_t(frames), 1);
  // Each reference boundary t unscores frames from ⌊(t − collar/2)/step⌋ up to ⌈(t +
  // collar/2)/step⌉. Example: step 0.5, collar 1.0 and t = 2.0 unscore frames 3 and 4.
  if (collar > 0) {
    for (const auto& s : ref) {
      if (!(s.start < s.end)) continue;
      for (double t : {s.start, s.end}) {
        const int64_t from = std::max<int64_t>(clampedFrame(std::floor((t - collar / 2) / frameStep), frames), 0);
        const int64_t to = std::min<int64_t>(clampedFrame(std::ceil((t + collar / 2) / frameStep), frames), frames);
        for (int64_t f = from; f < to; ++f) scored[std::size_t(f)] = 0;
      }
    }
  }

  int64_t miss = 0, falseAlarm = 0, confusion = 0, total = 0;
  for (int64_t f = 0; f < frames; ++f) {
    if (!scored[std::size_t(f)]) continue;
    const char* rf = refGrid.frame(f);
    const char* hf = hypGrid.frame(f);
    // correct counts active hypothesis speakers whose mapped reference speaker is also active in
    // this frame.
    int64_t nRef = 0, nHyp = 0, correct = 0;
    for (std::size_t r = 0; r < R; ++r) nRef += rf[r];
    for (std::size_t h = 0; h < H; ++h) {
      if (!hf[h]) continue;
      ++nHyp;
      if (map[h] >= 0 && rf[std::size_t(map[h])]) ++correct;
    }
    // In each frame, extra reference speakers are missed speech and extra hypothesis speakers are
    // false alarms. Of the min(nRef, nHyp) matched slots, those not correctly mapped are
    // confusion. Example: two reference speakers and one hypothesis speaker mapped to neither give
    // miss 1, false alarm 0 and confusion 1.
    miss += std::max<int64_t>(nRef - nHyp, 0);
    falseAlarm += std::max<int64_t>(nHyp - nRef, 0);
    confusion += std::min(nRef, nHyp) - correct;
    total += nRef;
  }

  result.miss = double(miss) * frameStep;
  result.falseAlarm = double(falseAlarm) * frameStep;
  result.confusion = double(confusion) * frameStep;
  result.totalRefSpeech = double(total) * frameStep;
  const double errors = result.miss + result.falseAlarm + result.confusion;
  if (total > 0) {
    result.der = errors / result.totalRefSpeech;
  } else {
    // Errors against no reference speech are no perfect score.
    result.der = errors > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return result;
}

}  // namespace sonalith::DiarizationDER

// Mixes the label and both times with multiplier 31, consistent with the defaulted operator==.
std::size_t std::hash<sonalith::DERSpeakerSegment>::operator()(const sonalith::DERSpeakerSegment& s) const noexcept {
  // + 0.0 turns −0.0 into 0.0, so equal segments hash alike.
  std::size_t h = std::hash<std::string>()(s.speaker);
  h = h * 31 + std::hash<double>()(s.start + 0.0);
  h = h * 31 + std::hash<double>()(s.end + 0.0);
  return h;
}
