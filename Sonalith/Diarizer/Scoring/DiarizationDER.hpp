#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonalith {

struct DERSpeakerSegment {
  std::string speaker;  // compared as exact text; reference and hypothesis labels are apart
  double start = 0;     // seconds
  double end = 0;

  // 0.0 and −0.0 compare (and hash) alike.
  bool operator==(const DERSpeakerSegment&) const = default;
};

struct DERResult {
  // (confusion + falseAlarm + miss) ÷ totalRefSpeech; 0 when nothing was counted, +inf when
  // errors were counted but there was no reference speech to score.
  double der = 0;
  double confusion = 0;   // seconds
  double falseAlarm = 0;  // seconds
  double miss = 0;        // seconds
  double totalRefSpeech = 0;  // seconds, once per active reference speaker
  std::unordered_map<std::string, std::string> mapping;  // hypothesis label → reference label
};

// The diarization error rate of a hypothesis against a reference on a uniform frame grid, with
// overlapped speech counted per speaker slot and hypothesis speakers mapped one-to-one to
// reference speakers by largest total overlap. A pure function.
namespace DiarizationDER {

// The largest frame grid a call may build: ⌈horizon ÷ frameStep⌉ + 1 frames (at 10 ms about
// 93 hours).
inline constexpr int64_t maxFrames = int64_t(1) << 25;

// `collar` is the total width of the unscored zone around every reference boundary. Throws
// std::invalid_argument for a frameStep that is not positive and finite, a negative or
// non-finite collar, a non-finite time, or a grid of more than maxFrames frames.
DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar);

}  // namespace DiarizationDER

}  // namespace sonalith

template <>
struct std::hash<sonalith::DERSpeakerSegment> {
  std::size_t operator()(const sonalith::DERSpeakerSegment& s) const noexcept;
};
