/*
 * Turns decoded token identifiers into text, a confidence value and per-token timings, and trims
 * tokens that a new window repeats from the previous one. The word-start marker U+2581 in
 * vocabulary pieces becomes a space. Timings convert encoder frames to seconds at 0.08 s per
 * frame, after subtracting an emission delay read from TDT_EMISSION_DELAY_FRAMES. Deduplication
 * first drops a repeated leading punctuation token, then tries an exact suffix-prefix overlap,
 * then a bounded repeated run. Tokens match on identifier and, when both carry timestamps, on
 * frames within a tolerance.
 */
#include "Sonalith/ASR/Parakeet/TokenProcessing.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "Sonalith/Shared/ASRConstants.hpp"
#include "Base/AsciiText.hpp"
#include "Base/Environment.hpp"

namespace sonalith {
namespace {

constexpr std::string_view kWordStart = "\u2581";
constexpr double kFrameSeconds = 0.08;

// Replaces every marker with a single space and resumes the search after the inserted space; for
// example, "▁the▁cat" becomes " the cat".
std::string replaceWordStarts(std::string text) {
  for (size_t pos = text.find(kWordStart); pos != std::string::npos; pos = text.find(kWordStart, pos + 1)) {
    text.replace(pos, kWordStart.size(), " ");
  }
  return text;
}

// Accepts an optional '+' only when a digit follows, and requires the whole text to be consumed.
// "12a", "+" and "+-3" give nullopt, while "-2" parses as -2.
std::optional<int64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

struct TimedToken {
  int id;
  int64_t timestamp;  // -1 when none was given
};

// Timestamps are attached only when their count equals the token count. Otherwise every token gets
// -1, which the dedup matcher treats as matching any frame.
std::vector<TimedToken> timed(const std::vector<int>& ids, const std::vector<int>* timestamps) {
  std::vector<TimedToken> out;
  out.reserve(ids.size());
  bool paired = timestamps && timestamps->size() == ids.size();
  for (size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], paired ? (*timestamps)[i] : -1});
  return out;
}

}  // namespace

// Unknown or empty pieces are skipped. The trim removes the space that a leading word-start marker
// leaves behind.
std::string convertTokensToText(const std::vector<int>& tokenIds, const Vocabulary& vocabulary) {
  if (tokenIds.empty()) return {};
  std::string joined;
  for (int id : tokenIds) {
    auto it = vocabulary.find(id);
    if (it == vocabulary.end() || it->second.empty()) continue;
    joined += it->second;
  }
  return std::string(ascii::trimmed(replaceWordStarts(std::move(joined)), " \t"));
}

// Returns the mean token confidence clamped to [0.1, 1]; for example, {0.9, 0.6} gives 0.75. An
// empty result gives 0.1, a length mismatch gives 0.5, and a NaN mean becomes 1.0.
float calculateConfidence(int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences,
                          const AppLogger& logger) {
  if (isEmpty) return 0.1f;
  if (tokenConfidences.empty() || static_cast<int64_t>(tokenConfidences.size()) != tokenCount) {
    logger.warning("Expected token confidences but got none - this should not happen");
    return 0.5f;
  }
  float sum = 0;
  for (float c : tokenConfidences) sum += c;
  float mean = sum / static_cast<float>(tokenCount);
  if (std::isnan(mean)) mean = 1.0f;
  mean = std::min(mean, 1.0f);
  return std::max(mean, 0.1f);
}

// The delay is 1 when the variable is unset or does not parse.
int64_t emissionDelayFrames() {
  auto value = Environment::get("TDT_EMISSION_DELAY_FRAMES");
  if (!value) return 1;
  return parseDecimal(*value).value_or(1);
}

std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                            const std::vector<float>& confidences,
                                            const std::vector<int>& tokenDurations, const Vocabulary& vocabulary) {
  // Returns nothing unless identifiers, timestamps and confidences share one nonzero length. Given
  // durations shorter than that cut the entries to their length.
  if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) return {};
  bool haveDurations = !tokenDurations.empty();
  size_t n = haveDurations ? std::min(tokenIds.size(), tokenDurations.size()) : tokenIds.size();
  struct Entry {
    int id;
    int64_t timestamp;
    float confidence;
    int64_t duration;
  };
  std::vector<Entry> entries;
  entries.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    entries.push_back({tokenIds[i], timestamps[i], confidences[i], haveDurations ? tokenDurations[i] : 0});
  }
  // The stable sort keeps emission order among tokens sharing a frame.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });
  int64_t delay = emissionDelayFrames();
  // With a delay of 1, frame 10 starts at 9 × 0.08 = 0.72 s; frames at or before the delay start
  // at 0.
  auto shifted = [delay](int64_t t) { return static_cast<double>(std::max<int64_t>(t - delay, 0)) * kFrameSeconds; };

  std::vector<TokenTiming> timings;
  timings.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    double start = shifted(e.timestamp);
    double end;
    // A positive duration sets the end, at least one frame after the start; for example, duration
    // 3 from 0.72 ends at 0.96. Otherwise the end is the next token's start but at least one frame
    // later, and the last token gets one frame.
    if (haveDurations && e.duration > 0) {
      end = start + std::max(static_cast<double>(e.duration) * kFrameSeconds, kFrameSeconds);
    } else if (i + 1 < entries.size()) {
      end = std::max(shifted(entries[i + 1].timestamp), start + kFrameSeconds);
    } else {
      end = start + kFrameSeconds;
    }
    // Keeps every timing at least 1 ms wide.
    end = std::max(end, start + 0.001);
    auto it = vocabulary.find(e.id);
    // An identifier missing from the vocabulary is shown as "token_<id>".
    std::string text = it != vocabulary.end() ? it->second : "token_" + std::to_string(e.id);
    timings.push_back({replaceWordStarts(std::move(text)), e.id, start, end, e.confidence});
  }
  return timings;
}

DedupResult removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& currentIn,
                                         int64_t maxOverlap, const std::optional<std::vector<int>>& previousTimestamps,
                                         const std::optional<std::vector<int>>& currentTimestampsIn,
                                         int64_t frameTolerance, const std::optional<std::unordered_set<int>>& punctuationTokens,
                                         int64_t boundarySearchFrames, const AppLogger& logger) {
  // Uses the shared punctuation set when the caller passes none.
  std::unordered_set<int> punctuation = punctuationTokens.value_or(
      std::unordered_set<int>(ASRConstants::punctuationTokens.begin(), ASRConstants::punctuationTokens.end()));
  std::vector<int> current = currentIn;
  std::optional<std::vector<int>> currentTimestamps = currentTimestampsIn;
  int64_t removed = 0;
  // The same punctuation token at both ends of the boundary is dropped once from the current
  // window, along with its timestamp, and counted as removed.
  if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
      punctuation.count(current.front())) {
    current.erase(current.begin());
    if (currentTimestamps && !currentTimestamps->empty()) currentTimestamps->erase(currentTimestamps->begin());
    removed = 1;
  }

  auto prev = timed(previous, previousTimestamps ? &*previousTimestamps : nullptr);
  auto curr = timed(current, currentTimestamps ? &*currentTimestamps : nullptr);
  // Timestamps are compared only when both are known; with a tolerance of 2, frames 40 and 42
  // match but 40 and 43 do not.
  auto matches = [frameTolerance](const TimedToken& a, const TimedToken& b) {
    if (a.id != b.id) return false;
    if (a.timestamp < 0 || b.timestamp < 0) return true;
    return std::llabs(a.timestamp - b.timestamp) <= frameTolerance;
  };
  auto runMatches = [&](size_t p, size_t c, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (!matches(prev[p + i], curr[c + i])) return false;
    }
    return true;
  };
  const int64_t pc = static_cast<int64_t>(prev.size());
  const int64_t cc = static_cast<int64_t>(curr.size());

  // Exact suffix-prefix overlap.
  if (std::min(pc, maxOverlap) >= 2 && std::min(cc, maxOverlap) >= 2) {
    // Tries the longest overlap first, down to 2. For example, previous [a b c] and current [b c
    // d] match at n=2 and leave [d] with 2 removed.
    for (int64_t n = std::min({pc, cc, maxOverlap}); n >= 2; --n) {
      if (runMatches(pc - n, 0, n)) {
        logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(n));
        return {std::vector<int>(current.begin() + n, current.end()), removed + n};
      }
    }
  }

  // A repeated run near the start of the current window.
  int64_t maxSearch = std::min<int64_t>(pc, 15);
  // Searches the last 15 previous tokens for a run starting before boundarySearchFrames in
  // current. Everything up to the end of the run is dropped: for previous [... x y] and current [z
  // x y w], k=1 and n=2 leave [w] with 3 removed. A boundarySearchFrames of 0 allows no start.
  if (pc >= 2 && cc >= 2 && maxSearch >= 2 && boundarySearchFrames >= 0) {
    for (int64_t n = std::min(cc, maxSearch); n >= 2; --n) {
      for (int64_t j = std::max<int64_t>(pc - maxSearch, 0); j <= pc - n; ++j) {
        for (int64_t k = 0; k <= std::min(cc - n, boundarySearchFrames - 1); ++k) {
          if (runMatches(j, k, n)) {
            logger.debug("Found duplicate sequence length=" + std::to_string(n) + " at currStart=" +
                         std::to_string(k) + " (boundarySearch=" + std::to_string(boundarySearchFrames) + ")");
            return {std::vector<int>(current.begin() + k + n, current.end()), removed + k + n};
          }
        }
      }
    }
  }
  // With no overlap found, the current window is kept, minus any dropped punctuation token.
  return {std::move(current), removed};
}

}  // namespace sonalith
