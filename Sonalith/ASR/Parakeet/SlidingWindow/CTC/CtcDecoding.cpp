#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonalith/ASR/Shared/LogitsArgmax.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Sonalith/Shared/UnicodeText.hpp"

namespace sonalith {

namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // U+2581

std::string replacedMarkers(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (std::string_view(text).substr(i, kWordMarker.size()) == kWordMarker) {
      out += ' ';
      i += kWordMarker.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The rows of a [1, T, V, ...] float32 array, read through its strides.
CtcLogProbRows rowsOf(const platform::MultiArray& array) {
  if (array.dataType() != platform::MultiArrayDataType::Float32) {
    throw std::invalid_argument("CTC log-probabilities must be float32, not " +
                                std::string(platform::dataTypeName(array.dataType())));
  }
  if (array.rank() < 3) {
    throw std::invalid_argument("CTC log-probabilities need at least 3 dimensions, not " +
                                std::to_string(array.rank()));
  }
  if (array.count() == 0) return {};
  const int64_t frames = array.shape()[1];
  const auto width = static_cast<std::ptrdiff_t>(array.shape()[2]);
  const auto values = readRows(array, frames);
  CtcLogProbRows rows(static_cast<size_t>(frames));
  for (int64_t t = 0; t < frames; ++t) rows[static_cast<size_t>(t)].assign(values.begin() + t * width, values.begin() + (t + 1) * width);
  return rows;
}

struct PrefixHash {
  size_t operator()(const std::vector<int64_t>& prefix) const {
    uint64_t h = 1469598103934665603ull;
    for (int64_t id : prefix) h = (h ^ static_cast<uint64_t>(id)) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

// Beams keyed by prefix, iterated in the order they were created: ties between equal totals go
// to the hypothesis that was reached first.
class BeamTable {
 public:
  CtcBeam* find(const std::vector<int64_t>& prefix) {
    auto it = index_.find(prefix);
    return it == index_.end() ? nullptr : &beams_[it->second];
  }
  CtcBeam& add(CtcBeam beam) {
    index_.emplace(beam.prefix, beams_.size());
    beams_.push_back(std::move(beam));
    return beams_.back();
  }
  std::vector<CtcBeam>& beams() { return beams_; }
  void keepBest(int64_t width) {
    std::vector<size_t> order(beams_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return beams_[a].total() > beams_[b].total(); });
    if (static_cast<int64_t>(order.size()) > width) order.resize(static_cast<size_t>(width));
    std::vector<CtcBeam> kept;
    kept.reserve(order.size());
    for (size_t i : order) kept.push_back(std::move(beams_[i]));
    beams_.clear();
    index_.clear();
    for (auto& beam : kept) add(std::move(beam));
  }

 private:
  std::vector<CtcBeam> beams_;
  std::unordered_map<std::vector<int64_t>, size_t, PrefixHash> index_;
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string word;
  for (const auto& p : pieces) word += p;
  return word;
}

float wordScore(const ARPALanguageModel& lm, const std::string& word, const std::optional<std::string>& prev,
                float lmWeight, float wordBonus) {
  std::optional<std::string_view> before;
  if (prev) before = *prev;
  return wordBonus + lmWeight * lm.score(word, before);
}

// The ids other than the blank, best first, equal values in increasing id order.
std::vector<int64_t> candidatesOf(std::span<const float> row, int64_t width, int64_t blankId, int64_t count) {
  std::vector<int64_t> ids;
  ids.reserve(static_cast<size_t>(width));
  for (int64_t id = 0; id < width; ++id) {
    if (id != blankId) ids.push_back(id);
  }
  auto key = [&](int64_t id) {
    const float v = row[static_cast<size_t>(id)];
    return std::isnan(v) ? kNegativeInfinity : v;
  };
  const auto take = std::min<size_t>(ids.size(), static_cast<size_t>(count));
  std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(take), ids.end(), [&](int64_t a, int64_t b) {
    const float ka = key(a), kb = key(b);
    return ka > kb || (ka == kb && a < b);
  });
  ids.resize(take);
  return ids;
}

}  // namespace

float CtcBeam::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }

std::optional<int64_t> CtcBeam::lastToken() const {
  if (prefix.empty()) return std::nullopt;
  return prefix.back();
}

float logAddExp(float a, float b) {
  if (a == kNegativeInfinity) return b;
  if (b == kNegativeInfinity) return a;
  const float m = a <= b ? b : a;
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string decodeCtcTokenIds(std::span<const int64_t> ids, const TokenPieces& vocabulary) {
  std::string text;
  for (int64_t id : ids) {
    if (auto it = vocabulary.find(id); it != vocabulary.end()) text += it->second;
  }
  return std::string(trimScalars(replacedMarkers(std::move(text)), &isSpaceOrTab));
}

std::string ctcGreedyDecode(const CtcLogProbRows& logProbs, const TokenPieces& vocabulary, int64_t blankId) {
  std::vector<int64_t> ids;
  int64_t previous = -1;
  for (const auto& row : logProbs) {
    if (row.empty()) continue;
    const int64_t best = LogitsArgmax::firstMaximum(row);
    if (best != blankId && best != previous) ids.push_back(best);
    previous = best;
  }
  return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const platform::MultiArray& logProbs, const TokenPieces& vocabulary, int64_t blankId) {
  return ctcGreedyDecode(rowsOf(logProbs), vocabulary, blankId);
}

std::string ctcBeamSearch(const CtcLogProbRows& logProbs, const TokenPieces& vocabulary, const ARPALanguageModel* lm,
                          int64_t beamWidth, float lmWeight, float wordBonus, int64_t blankId,
                          int64_t tokenCandidates) {
  if (beamWidth < 0) throw std::invalid_argument("CTC beam width must not be negative");
  if (tokenCandidates < 0) throw std::invalid_argument("CTC token candidates must not be negative");
  if (logProbs.empty() || logProbs.front().empty()) return {};
  const auto width = static_cast<int64_t>(logProbs.front().size());
  for (size_t t = 0; t < logProbs.size(); ++t) {
    if (static_cast<int64_t>(logProbs[t].size()) < width) {
      throw std::invalid_argument("CTC row " + std::to_string(t) + " has " + std::to_string(logProbs[t].size()) +
                                  " entries, fewer than the first row's " + std::to_string(width));
    }
  }

  BeamTable beams;
  beams.add(CtcBeam{{}, 0.0f, kNegativeInfinity, 0.0f, {}, std::nullopt});
  for (const auto& row : logProbs) {
    const float blank = blankId >= 0 && blankId < static_cast<int64_t>(row.size())
                            ? row[static_cast<size_t>(blankId)]
                            : kNegativeInfinity;
    const auto candidates = candidatesOf(row, width, blankId, tokenCandidates);
    BeamTable next;
    for (const CtcBeam& beam : beams.beams()) {
      const float acoustic = beam.totalAcoustic();
      // Merges into the entry of `prefix`, or creates it with the given language-model state.
      auto contribute = [&next](std::vector<int64_t> prefix, float mass, bool endsInBlank, float lmScore,
                                const std::vector<std::string>& pieces, const std::optional<std::string>& prevWord) {
        if (CtcBeam* entry = next.find(prefix)) {
          float& slot = endsInBlank ? entry->pBlank : entry->pNonBlank;
          slot = logAddExp(slot, mass);
          return;
        }
        next.add(CtcBeam{std::move(prefix), endsInBlank ? mass : kNegativeInfinity,
                         endsInBlank ? kNegativeInfinity : mass, lmScore, pieces, prevWord});
      };
      contribute(beam.prefix, blank + acoustic, true, beam.lmScore, beam.wordPieces, beam.prevWord);

      for (int64_t c : candidates) {
        const float p = row[static_cast<size_t>(c)];
        float step = 0;
        std::vector<std::string> pieces = beam.wordPieces;
        std::optional<std::string> prevWord = beam.prevWord;
        if (lm) {
          auto it = vocabulary.find(c);
          const std::string piece = it == vocabulary.end() ? std::string() : it->second;
          if (std::string_view(piece).starts_with(kWordMarker)) {
            const std::string word = joined(beam.wordPieces);
            if (!word.empty()) {
              step = wordScore(*lm, word, beam.prevWord, lmWeight, wordBonus);
              prevWord = word;
            }
            pieces.clear();
            if (piece.size() > kWordMarker.size()) pieces.push_back(piece.substr(kWordMarker.size()));
          } else {
            pieces.push_back(piece);
          }
        }
        std::vector<int64_t> extended = beam.prefix;
        extended.push_back(c);
        float mass = acoustic + p;
        if (beam.lastToken() == c) {
          contribute(beam.prefix, beam.pNonBlank + p, false, beam.lmScore, beam.wordPieces, beam.prevWord);
          mass = beam.pBlank + p;
        }
        contribute(std::move(extended), mass, false, beam.lmScore + step, pieces, prevWord);
      }
    }
    next.keepBest(beamWidth);
    beams = std::move(next);
  }

  const CtcBeam* best = nullptr;
  float bestTotal = 0;
  for (CtcBeam& beam : beams.beams()) {
    if (lm) {
      const std::string word = joined(beam.wordPieces);
      if (!word.empty()) beam.lmScore += wordScore(*lm, word, beam.prevWord, lmWeight, wordBonus);
    }
    if (!best || beam.total() > bestTotal) {
      best = &beam;
      bestTotal = beam.total();
    }
  }
  return best ? decodeCtcTokenIds(best->prefix, vocabulary) : std::string();
}

std::string ctcBeamSearch(const platform::MultiArray& logProbs, const TokenPieces& vocabulary,
                          const ARPALanguageModel* lm, int64_t beamWidth, float lmWeight, float wordBonus,
                          int64_t blankId, int64_t tokenCandidates) {
  return ctcBeamSearch(rowsOf(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace sonalith
