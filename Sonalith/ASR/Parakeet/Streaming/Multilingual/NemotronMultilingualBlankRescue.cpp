// Blank-span rescue: a loud stretch for which the streaming decoder emitted nothing lexical is
// decoded a second time from fresh states, and what that finds goes in at its place in time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <span>

#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace {

// One window of 1280 samples counts as one frame: updateRescueSpans numbers windows
// chunkStartFrame + w, and frames are kFrameSeconds apart.
constexpr int64_t kWindow = 1280;
// At most 3840 samples of quiet audio go in front of a span when it opens; a full tail gives
// spanPreRollFrames = 3840 / 1280 = 3.
constexpr std::size_t kPreRollSamples = 3840;
// A span whose audio grows past this many samples (15 s at the 16000 per second spanDescription
// divides by) is marked overflowed and is never rescued.
constexpr std::size_t kSpanCapSamples = 240000;
// Two quiet windows in a row close an open span.
constexpr int64_t kQuietWindowsToClose = 2;
// A span with only one loud window is dropped at close without a rescue.
constexpr int64_t kMinLoudWindows = 2;
constexpr double kFrameSeconds = 0.08;

// For 24000 samples at frame 50 this gives "1.50s span at frame 50" for the log lines.
std::string spanDescription(std::size_t samples, int64_t spanStartFrame) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(samples) / 16000.0);
  return std::string(seconds) + "s span at frame " + std::to_string(spanStartFrame);
}

// The root mean square of a window, summed in double over four lanes, so that the additions do
// not wait on one another.
double rootMeanSquare(std::span<const float> window) {
  double lanes[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= window.size(); i += 4)
    for (std::size_t k = 0; k < 4; ++k) lanes[k] += static_cast<double>(window[i + k]) * window[i + k];
  // Samples past the last multiple of four go into lane 0.
  for (; i < window.size(); ++i) lanes[0] += static_cast<double>(window[i]) * window[i];
  // The lanes are added in pairs, so the result can differ in its last bits from a plain
  // sequential sum.
  return std::sqrt(((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) / static_cast<double>(window.size()));
}

}  // namespace

// True when text holds any letter, mark or decimal digit; text made only of punctuation, spaces or
// symbols counts as blank.
bool StreamingNemotronMultilingualAsrManager::containsLexicalContent(std::string_view text) {
  return containsGeneralCategory(text, GeneralCategory::letter | GeneralCategory::mark | GeneralCategory::decimalDigit);
}

// A threshold of zero would make every window loud, because a root mean square is never negative.
bool StreamingNemotronMultilingualAsrManager::rescueActive() const {
  return blankRescueEnabled() && rescueRmsThreshold() > 0;
}

void StreamingNemotronMultilingualAsrManager::updateRescueSpans(std::span<const float> chunk, int64_t chunkStartFrame) {
  const float threshold = rescueRmsThreshold();
  // Samples short of a full window are not examined, so a chunk of 3000 samples yields two
  // windows.
  const std::size_t windows = chunk.size() / kWindow;
  for (std::size_t w = 0; w < windows; ++w) {
    const auto window = chunk.subspan(w * kWindow, kWindow);
    const bool loud = rootMeanSquare(window) >= threshold;
    const int64_t frame = chunkStartFrame + static_cast<int64_t>(w);
    bool close = false;
    {
      // The lock is held for one window at a time and is released before closeSpanAndMaybeRescue
      // runs, because that method takes mutex_ itself.
      std::lock_guard lock(mutex_);
      RescueState& r = rescue_;
      if (r.spanOpen) {
        if (loud) {
          r.silentWindowRun = 0;
          r.spanLastSpeechFrame = frame;
          r.spanSpeechWindows += 1;
        } else {
          // Quiet windows inside a span still join its audio below, so a closed span ends with two
          // quiet windows.
          r.silentWindowRun += 1;
        }
      } else if (!loud) {
        // Only the last kPreRollSamples count; the front goes once it is as long again, so a quiet
        // window costs its own copy rather than a move of the whole tail.
        r.preRollTail.insert(r.preRollTail.end(), window.begin(), window.end());
        // After the first trim the tail stays between 3840 and 7680 samples; at 8960 it is cut
        // back to 3840.
        if (r.preRollTail.size() > 2 * kPreRollSamples)
          r.preRollTail.erase(r.preRollTail.begin(), r.preRollTail.end() - kPreRollSamples);
      } else {
        // A loud window opens a span whose audio starts with the newest quiet samples, at most
        // 3840; a tail of 2560 gives two pre-roll frames.
        const std::size_t preRoll = std::min(r.preRollTail.size(), kPreRollSamples);
        r.spanOpen = true;
        r.spanStartFrame = r.spanLastSpeechFrame = frame;
        r.spanSpeechWindows = 1;
        r.silentWindowRun = 0;
        r.spanAudio.assign(r.preRollTail.end() - static_cast<std::ptrdiff_t>(preRoll), r.preRollTail.end());
        r.spanPreRollFrames = static_cast<int64_t>(preRoll) / kWindow;
        r.spanOverflowed = false;
      }
      if (r.spanOpen && !r.spanOverflowed) {
        r.spanAudio.insert(r.spanAudio.end(), window.begin(), window.end());
        // Past the cap the audio is released and spanOverflowed stops further appends, but the
        // span stays open until two quiet windows close it.
        if (r.spanAudio.size() > kSpanCapSamples) {
          r.spanOverflowed = true;
          r.spanAudio = {};
        }
      }
      // A span that never gets two quiet windows in a row stays open across chunks.
      close = r.spanOpen && r.silentWindowRun >= kQuietWindowsToClose;
    }
    if (close) closeSpanAndMaybeRescue();
  }
}

void StreamingNemotronMultilingualAsrManager::closeSpanAndMaybeRescue() {
  std::vector<float> audio;
  int64_t start = 0, lastLoud = 0, preRoll = 0;
  {
    std::lock_guard lock(mutex_);
    RescueState& r = rescue_;
    // Taking the span and resetting the state under one lock means the next window starts from a
    // closed span with an empty pre-roll tail, whether or not a rescue follows.
    audio = std::move(r.spanAudio);
    start = r.spanStartFrame;
    lastLoud = r.spanLastSpeechFrame;
    preRoll = r.spanPreRollFrames;
    const int64_t loudWindows = r.spanSpeechWindows;
    const bool overflowed = r.spanOverflowed;
    r.spanOpen = false;
    r.spanAudio = {};
    r.spanSpeechWindows = 0;
    r.silentWindowRun = 0;
    r.spanOverflowed = false;
    r.preRollTail.clear();
    // Overflowed spans and spans with too few loud windows end here, after the reset.
    if (overflowed || loudWindows < kMinLoudWindows) return;
    // Heard when a lexical token starts from one frame before the span to five after its last loud window.
    const double from = static_cast<double>(start - 1) * kFrameSeconds;
    // With 0.08 s frames, a span starting at frame 100 whose last loud window is frame 110 is
    // checked from 7.92 s to 9.20 s.
    const double to = static_cast<double>(lastLoud + 5) * kFrameSeconds;
    // A lexical token already timed in that range means the decoder heard the span, so no rescue
    // runs.
    for (const auto& t : accumulatedTokenTimings_)
      if (t.startTime >= from && t.startTime <= to && containsLexicalContent(t.token)) return;
    stats_.detectedBlankSpanCount += 1;
  }
  // Runs outside mutex_. With start 100, three pre-roll frames and a last loud window at 110, the
  // decode covers frames 97 to 111.
  rescueDecode(audio, start - preRoll, lastLoud + 1);
}

void StreamingNemotronMultilingualAsrManager::resetStatesForRescue() { freshStreamArraysLocked(); }

void StreamingNemotronMultilingualAsrManager::rescueDecode(const std::vector<float>& span, int64_t spanStartFrame,
                                                           int64_t spanEndFrame) {
  // Everything the second decoding overwrites in the live stream; restore puts it back on every
  // way out.
  struct Saved {
    StreamState stream;
    Prefetch prefetch;
    int64_t absoluteFrameBase = 0, chunkCount = 0, processedChunks = 0, vadConsecutiveLowChunks = 0;
    StreamingTranscriptCallback partialCallback;
  } saved;
  std::size_t chunkSamples = 0;
  std::size_t p = 0, q = 0;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
  std::set<int64_t> tags;
  {
    std::lock_guard lock(mutex_);
    // Without an encoder, a tokenizer or a positive chunk length the rescue is skipped before
    // anything is saved.
    if (!models_.encoder || !tokenizer_ || config_.chunkMelFrames * 160 < 1) return;
    chunkSamples = static_cast<std::size_t>(config_.chunkMelFrames * 160);
    tokenizer = tokenizer_;
    tags = config_.langTagTokenIds;
    // partialCallback_ is moved out and cleared, so processChunkLocked queues no partials for the
    // rescue's own tokens.
    saved = {stream_, prefetch_, absoluteFrameBase_, stats_.chunkCount, processedChunks_, vadConsecutiveLowChunks_,
             std::move(partialCallback_)};
    partialCallback_ = nullptr;
    rescue_.inBlankRescue = true;
    // p and q mark where the rescue's tokens and timings start in the shared lists.
    p = accumulatedTokenIds_.size();
    q = accumulatedTokenTimings_.size();
  }
  // The second decoding's own entries are cut back on a failure, so the stream resumes as it was.
  auto restore = [&](bool dropNewEntries) {
    std::lock_guard lock(mutex_);
    if (dropNewEntries) {
      // min keeps the resize from growing a list that is already shorter than its mark.
      accumulatedTokenIds_.resize(std::min(accumulatedTokenIds_.size(), p));
      accumulatedTokenTimings_.resize(std::min(accumulatedTokenTimings_.size(), q));
    }
    stream_ = std::move(saved.stream);
    prefetch_ = std::move(saved.prefetch);
    absoluteFrameBase_ = saved.absoluteFrameBase;
    stats_.chunkCount = saved.chunkCount;
    processedChunks_ = saved.processedChunks;
    vadConsecutiveLowChunks_ = saved.vadConsecutiveLowChunks;
    partialCallback_ = std::move(saved.partialCallback);
    rescue_.inBlankRescue = false;
  };
  std::vector<int64_t> kept;
  std::vector<TokenTiming> newTimings;
  try {
    resetStatesForRescue();
    applyForcedPrefixLocked();
    {
      std::lock_guard lock(mutex_);
      // The rescue's timings follow the span's own frames, with a start before the stream's first
      // frame clamped to 0.
      absoluteFrameBase_ = std::max<int64_t>(spanStartFrame, 0);
    }
    std::vector<float> audio = span;
    // The span is rounded up to whole chunks, plus one chunk of zeros: 10000 samples with
    // 8960-sample chunks become 26880, which is three chunks.
    audio.resize(((audio.size() + chunkSamples - 1) / chunkSamples + 1) * chunkSamples, 0.0f);
    for (std::size_t at = 0; at < audio.size(); at += chunkSamples)
      processChunkLocked(std::span<const float>(audio.data() + at, chunkSamples), std::nullopt);

    std::lock_guard lock(mutex_);
    // Language tags are dropped from the recovered ids.
    for (auto id = accumulatedTokenIds_.begin() + std::ptrdiff_t(p); id != accumulatedTokenIds_.end(); ++id)
      if (!tags.contains(*id)) kept.push_back(*id);
    const double end = static_cast<double>(spanEndFrame) * kFrameSeconds;
    newTimings.assign(accumulatedTokenTimings_.begin() + std::ptrdiff_t(q), accumulatedTokenTimings_.end());
    for (auto& t : newTimings)
      if (t.startTime > end) t.startTime = end, t.endTime = end + kFrameSeconds;
    // The rescue's entries are cut out here and put back below at their place in time.
    accumulatedTokenIds_.resize(p);
    accumulatedTokenTimings_.resize(q);
  } catch (...) {
    restore(true);
    throw;
  }

  bool lexical = false;
  for (int64_t id : kept) lexical = lexical || containsLexicalContent(tokenizer->rawToken(id).value_or(""));
  const std::string where = spanDescription(span.size(), spanStartFrame);
  // A rescue that finds only blanks, tags or punctuation restores the stream and leaves the lists
  // as they were before the call.
  if (!lexical) {
    logger_.info("Blank-span rescue found no lexical content in a " + where);
    restore(false);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // The rescue goes in at its first timing, or at the span's start when it has no timings.
    const double insertAt = newTimings.empty() ? static_cast<double>(std::max<int64_t>(spanStartFrame, 0)) * kFrameSeconds
                                               : newTimings.front().startTime;
    std::size_t j = 0;
    while (j < accumulatedTokenTimings_.size() && accumulatedTokenTimings_[j].startTime <= insertAt) ++j;
    // The id that follows j non-tag ids; tags standing at that point stay before the insertion.
    std::size_t i = 0, counted = 0;
    // Timings exist only for non-tag ids and in the same order, as emitToken keeps them. For ids
    // [tag, a, b], timings [a, b] and j = 1, the loop stops at i = 2, before b.
    while (i < accumulatedTokenIds_.size()) {
      const bool tag = tags.contains(accumulatedTokenIds_[i]);
      if (counted == j && !tag) break;
      if (!tag) ++counted;
      ++i;
    }
    accumulatedTokenIds_.insert(accumulatedTokenIds_.begin() + std::ptrdiff_t(i), kept.begin(), kept.end());
    accumulatedTokenTimings_.insert(accumulatedTokenTimings_.begin() + std::ptrdiff_t(j), newTimings.begin(),
                                    newTimings.end());
    stats_.blankRescueCount += 1;
    // saved.partialCallback is used because partialCallback_ stays cleared until restore; the text
    // is that of the whole stream with the rescue inserted.
    if (saved.partialCallback) {
      partials_.add([callback = saved.partialCallback, text = tokenizer->decode(accumulatedTokenIds_).text] {
        callback(text);
      });
    }
  }
  logger_.info("Blank-span rescue recovered " + std::to_string(kept.size()) + " token(s) from a " + where);
  // restore(false) leaves the lists as they are, with the rescue inserted.
  restore(false);
}

}  // namespace sonalith
