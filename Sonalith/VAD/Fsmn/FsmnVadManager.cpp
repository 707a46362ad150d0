/*
 * Finds speech segments in 16 kHz audio in two stages. frameSilenceProbabilities() cuts the audio
 * into overlapping windows. windowProbabilities() scales each window, runs the preprocessor for
 * features, pads them to a scorer bucket and reads one silence score per 10 ms frame. decide()
 * then slides a 20-frame vote over the scores to open and close segments, reported in
 * milliseconds; detect() checks input and models, then holds the mutex for the whole run.
 */
#include "Sonalith/VAD/Fsmn/FsmnVadManager.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "Sonalith/Shared/AudioConverter.hpp"
#include "Sonalith/Shared/ASRError.hpp"
#include "Sonalith/Shared/AudioInputCheck.hpp"

namespace sonalith {

namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

constexpr float speechSilenceLimit = 0.2f;  // a frame at or below this silence score is speech
constexpr int windowFrames = 20;
// A segment opens when 15 of the last 20 frames are speech; while the previous frame counted as
// speech, 16 are needed to keep counting.
constexpr int openSum = 15;
constexpr int strongSum = 16;
// All counts are 10 ms frames: a segment starts 350 ms before its opening frame, closes after 800
// ms of non-speech and ends 700 ms before the closing frame.
constexpr int64_t lookBackFrames = 35;
constexpr int closeSilenceFrames = 80;
constexpr int64_t closeBackFrames = 70;
constexpr int64_t maxSegmentFrames = 6000;  // 60 s

// Returns nullopt when the output is missing or is not a multi-array, letting callers throw their
// own processingFailed.
std::optional<MultiArray> arrayOutput(const platform::FeatureProvider& outputs, const std::string& name) {
  auto value = outputs.featureValue(name);
  if (!value || !value->multiArrayValue()) return std::nullopt;
  return *value->multiArrayValue();
}

}  // namespace

std::shared_ptr<FsmnVadManager> FsmnVadManager::load(const DownloadProgressHandler& progressHandler,
                                                     std::stop_token stop) {
  auto folder = FsmnVadModels::download(false, progressHandler, stop);
  return std::make_shared<FsmnVadManager>(FsmnVadModels::load(folder, stop));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio) {
  // Sample and model checks run before the lock, so invalid input fails without waiting for a
  // running detection.
  requireFiniteSamples(audio, 16000.0);
  if (!models_.preprocessor || !models_.scorer) throw ASRError::notInitialized();
  std::lock_guard lock(mutex_);
  return decide(frameSilenceProbabilities(audio));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const std::filesystem::path& audioURL) {
  const auto samples = AudioConverter().resampleAudioFile(audioURL);
  return detect(std::span<const float>(samples));
}

std::vector<float> FsmnVadManager::frameSilenceProbabilities(std::span<const float> audio) const {
  std::vector<float> result;
  const auto total = static_cast<int64_t>(audio.size());
  int64_t start = 0;
  bool first = true;
  while (start < total) {
    const int64_t n = std::min(windowSamples, total - start);
    const auto probabilities = windowProbabilities(audio.subspan(static_cast<std::size_t>(start), n));
    // Later windows begin two frames early; those frames were kept from the window before.
    const std::size_t drop = first ? 0 : overlapFrames;
    // A later window yielding no more than its overlap frames ends the scan.
    if (!first && probabilities.size() <= drop) break;
    result.insert(result.end(), probabilities.begin() + static_cast<std::ptrdiff_t>(drop), probabilities.end());
    if (start + n >= total) break;
    // The next window starts two frames before the end of what is kept. If the first window gives
    // 3050 frames, the next starts at (3050 - 2) * 160 = 487680, and its first two frames are
    // dropped as repeats.
    const int64_t next = static_cast<int64_t>(result.size()) * frameSamples - overlapFrames * frameSamples;
    // A preprocessor that yields too few frames would never get past this window.
    if (next <= start) break;
    start = next;
    first = false;
  }
  return result;
}

std::vector<float> FsmnVadManager::windowProbabilities(std::span<const float> window) const {
  const auto n = static_cast<int64_t>(window.size());
  MultiArray waveform({1, n}, MultiArrayDataType::Float32);
  float* w = waveform.data<float>();
  // Samples are scaled by 32768 to 16-bit magnitudes before preprocessing.
  for (int64_t i = 0; i < n; ++i) w[i] = window[static_cast<std::size_t>(i)] * 32768.0f;
  platform::DictionaryFeatureProvider preprocessorInput;
  preprocessorInput.set("waveform", waveform);
  const auto preprocessed = models_.preprocessor->prediction(preprocessorInput);
  auto features = arrayOutput(preprocessed, "features");
  if (!features) throw ASRError::processingFailed("FSMN-VAD preprocessor produced no `features`");
  const auto& shape = features->shape();
  if (shape.size() != 3 || shape[0] != 1 || shape[2] != featureWidth) {
    throw ASRError::processingFailed("FSMN-VAD preprocessor produced `features` of an unexpected shape");
  }
  const int64_t frames = shape[1];
  if (frames == 0) return {};
  const int64_t bucket = frameBuckets[std::size(frameBuckets) - 1];
  // More frames than the scorer's largest input would run past its buffer.
  if (frames > bucket) {
    throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + std::to_string(frames) +
                                     " frames, more than the scorer's " + std::to_string(bucket));
  }
  int64_t b = bucket;
  // Picks the smallest bucket holding all frames: 900 frames use 1024 and 3000 use 3072; rows past
  // `frames` are not written here.
  for (int64_t candidate : frameBuckets) {
    if (frames <= candidate) {
      b = candidate;
      break;
    }
  }
  MultiArray feats({1, b, featureWidth}, MultiArrayDataType::Float32);
  float* f = feats.data<float>();
  // Contiguous float32 features are copied in one block; other types or layouts are read element
  // by element in flat order.
  if (features->dataType() == MultiArrayDataType::Float32 && features->isContiguous()) {
    std::memcpy(f, features->dataPointer(), static_cast<std::size_t>(frames * featureWidth) * sizeof(float));
  } else {
    for (int64_t i = 0; i < frames * featureWidth; ++i) f[i] = static_cast<float>(features->value(i));
  }
  platform::DictionaryFeatureProvider scorerInput;
  scorerInput.set("feats", feats);
  const auto scored = models_.scorer->prediction(scorerInput);
  auto scores = arrayOutput(scored, "scores");
  if (!scores) throw ASRError::processingFailed("FSMN-VAD scorer produced no `scores`");
  const auto& s = scores->shape();
  // Fewer scored frames than features, or no classes, would read past the scores.
  if (s.size() != 3 || s[0] < 1 || s[1] < frames || s[2] < 1) {
    throw ASRError::processingFailed("FSMN-VAD scorer produced `scores` of an unexpected shape");
  }
  // Only class 0 of each frame is read as the silence score; the contiguous path strides by the
  // class count k, so frame i's value is at i * k.
  const int64_t k = s[2];
  std::vector<float> probabilities(static_cast<std::size_t>(frames));
  if (scores->dataType() == MultiArrayDataType::Float32 && scores->isContiguous()) {
    const float* values = scores->data<float>();
    for (int64_t i = 0; i < frames; ++i) probabilities[static_cast<std::size_t>(i)] = values[i * k];
  } else {
    for (int64_t i = 0; i < frames; ++i) {
      const std::array<int64_t, 3> index{0, i, 0};
      probabilities[static_cast<std::size_t>(i)] = static_cast<float>(scores->valueAt(index));
    }
  }
  return probabilities;
}

std::vector<FsmnVadSegment> FsmnVadManager::decide(const std::vector<float>& silenceProbabilities) {
  std::vector<FsmnVadSegment> segments;
  // A ring of the last 20 speech flags with a running sum lets each frame update the count in
  // constant time; oldest is the slot to overwrite.
  std::array<int, windowFrames> window{};
  std::size_t oldest = 0;
  int sum = 0;
  bool open = false;
  bool strong = false;
  int64_t start = 0;
  int silence = 0;

  const auto frames = static_cast<int64_t>(silenceProbabilities.size());
  for (int64_t i = 0; i < frames; ++i) {
    const int flag = silenceProbabilities[static_cast<std::size_t>(i)] <= speechSilenceLimit ? 1 : 0;
    sum += flag - window[oldest];
    window[oldest] = flag;
    oldest = (oldest + 1) % windowFrames;

    if (!open) {
      if (sum < openSum) continue;
      open = true;
      // The start is moved back 35 frames and clamped at 0: opening at frame 50 starts at frame
      // 15, 150 ms.
      start = std::max<int64_t>(0, i - lookBackFrames);
      strong = true;
      silence = 0;
    } else {
      const bool speech = strong ? sum >= strongSum : sum >= openSum;
      if (speech) {
        silence = 0;
        strong = true;
      } else {
        strong = false;
        if (++silence >= closeSilenceFrames) {
          // Closing counts from the first non-speech frame j: the 80th such frame is j + 79, so
          // the segment ends at frame j + 9.
          segments.push_back({start * 10, (i - closeBackFrames) * 10});
          open = false;
          continue;
        }
      }
    }
    // Segments are cut at 60 s, but the vote window is kept, so a segment can reopen on the next
    // frame with its start again 35 frames earlier.
    if (i - start >= maxSegmentFrames) {
      segments.push_back({start * 10, i * 10});
      open = false;
      strong = false;
    }
  }
  // A segment still open at the end runs to the end of the audio.
  if (open) segments.push_back({start * 10, frames * 10});
  return segments;
}

}  // namespace sonalith
