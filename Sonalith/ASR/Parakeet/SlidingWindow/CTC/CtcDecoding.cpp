#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <span>
#include <string_view>
#include <unordered_map>

#include "Sonalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"
#include "Sonalith/ASR/Shared/LogitsArgmax.hpp"
#include "Sonalith/Shared/MultiArrayHelpers.hpp"
#include "Base/UnicodeText.hpp"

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

// The prefixes the search holds, as nodes of a tree: each its last id and the prefix before it.
// Extending a hypothesis adds (or finds) one node instead of copying its whole prefix, so a
// frame costs the same however long the prefixes have grown.
//
// The search only extends the prefixes it holds, so a node can be reached again only through a
// held prefix above it: `release` drops the index entries of every other node, and from time to
// time the nodes that no held prefix runs through. Neither the index nor the nodes then grow with
// the recording beyond the held prefixes themselves, of which the part every hypothesis shares is
// set aside and never walked again.
class PrefixTree {
 public:
  static constexpr int32_t root = 0;
  PrefixTree() : nodes_{{-1, 0, -1}} {}
  int32_t child(int32_t parent, int64_t id) {
    auto [it, added] = children_.try_emplace(Key{parent, id}, static_cast<int32_t>(nodes_.size()));
    if (added) nodes_.push_back({parent, nodes_[static_cast<size_t>(parent)].depth + 1, id});
    return it->second;
  }
  std::optional<int64_t> lastId(int32_t node) const {
    if (node == root) return std::nullopt;
    return nodes_[static_cast<size_t>(node)].id;
  }
  std::vector<int64_t> prefix(int32_t node) const {
    std::vector<int64_t> ids;
    for (; node != root; node = nodes_[static_cast<size_t>(node)].parent) ids.push_back(nodes_[static_cast<size_t>(node)].id);
    std::reverse(ids.begin(), ids.end());
    return ids;
  }

  // After a frame, with the nodes of the hypotheses kept; they may be renumbered in place. Each
  // pass is done once what it walks has doubled since the last, so each costs a constant per
  // node added.
  void release(std::span<int32_t> held) {
    if (children_.size() < reindexAt_) return;
    if (nodes_.size() - settled_ >= compactAt_) {
      compact(held);
      compactAt_ = std::max(kMinimumPass, 2 * (nodes_.size() - settled_));
    }
    reindex(held);
    reindexAt_ = std::max(kMinimumPass, 2 * children_.size());
  }

 private:
  static constexpr size_t kMinimumPass = 4096;

  struct Node {
    int32_t parent;
    int32_t depth;
    int64_t id;
  };
  struct Key {
    int32_t parent;
    int64_t id;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return static_cast<size_t>((static_cast<uint64_t>(k.id) * 0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(k.parent));
    }
  };
  const Node& at(int32_t n) const { return nodes_[static_cast<size_t>(n)]; }

  // Indexes only the nodes below a held prefix: no other can be reached again. A held prefix
  // lies at least as deep as the shallowest held one, so each walk stops there.
  void reindex(std::span<const int32_t> held) {
    children_.clear();
    if (held.empty()) return;
    std::vector<int32_t> sorted(held.begin(), held.end());
    std::sort(sorted.begin(), sorted.end());
    int32_t shallowest = std::numeric_limits<int32_t>::max();
    for (int32_t node : held) shallowest = std::min(shallowest, at(node).depth);
    std::vector<int32_t> below;
    for (int32_t node : held) {
      below.clear();
      for (int32_t n = node; at(n).depth > shallowest; n = at(n).parent) {
        below.push_back(n);
        if (!std::binary_search(sorted.begin(), sorted.end(), at(n).parent)) continue;
        for (int32_t b : below) children_.emplace(Key{at(b).parent, at(b).id}, b);
        below.clear();
      }
    }
  }

  // Drops the nodes no held prefix runs through, renumbering the rest in their old order (a
  // parent before its children). The prefix every hypothesis shares, and all before it, is then
  // settled: kept as it is and not walked again.
  void compact(std::span<int32_t> held) {
    const size_t base = settled_;
    std::vector<int32_t> renumbered(nodes_.size() - base, -1);
    auto unsettled = [&](int32_t n) { return static_cast<size_t>(n) >= base; };
    auto slot = [&](int32_t n) -> int32_t& { return renumbered[static_cast<size_t>(n) - base]; };
    for (int32_t node : held) {
      for (int32_t n = node; unsettled(n) && slot(n) < 0; n = at(n).parent) slot(n) = 0;
    }
    size_t write = base;
    for (size_t n = base; n < nodes_.size(); ++n) {
      if (renumbered[n - base] < 0) continue;
      renumbered[n - base] = static_cast<int32_t>(write);
      Node node = nodes_[n];
      if (unsettled(node.parent)) node.parent = slot(node.parent);
      nodes_[write++] = node;
    }
    nodes_.resize(write);
    for (int32_t& node : held) {
      if (unsettled(node)) node = slot(node);
    }
    if (held.empty()) return;
    // The shared prefix was kept before anything after it, so it and what it runs through come first.
    int32_t shared = held.front();
    for (int32_t node : held) shared = commonPrefix(shared, node);
    settled_ = std::max(settled_, static_cast<size_t>(shared) + 1);
  }

  int32_t commonPrefix(int32_t a, int32_t b) const {
    while (at(a).depth > at(b).depth) a = at(a).parent;
    while (at(b).depth > at(a).depth) b = at(b).parent;
    while (a != b) a = at(a).parent, b = at(b).parent;
    return a;
  }

  std::vector<Node> nodes_;
  std::unordered_map<Key, int32_t, KeyHash> children_;
  size_t settled_ = 1;  // the root, then the prefix every hypothesis shares
  size_t reindexAt_ = kMinimumPass;
  size_t compactAt_ = kMinimumPass;
};

// A word as the model sees it: its pieces joined as they come, or, once longer than every word
// the model holds, only that. Such a word scores as every unknown word does whatever it spells,
// so a hypothesis never carries more of its word than the model's longest, however long the word
// grows (without word markers, it runs through the whole recording).
struct ModelWord {
  std::string text;
  bool unknown = false;  // longer than any word of the model; `text` is then left empty

  bool empty() const { return !unknown && text.empty(); }
  void append(std::string_view piece, size_t longest) {
    if (unknown) return;
    if (text.size() + piece.size() > longest) {
      unknown = true;
      text = std::string();
      return;
    }
    text += piece;
  }
};

// A hypothesis: its prefix as a node of the tree, with what CtcBeam holds besides.
struct Hypothesis {
  int32_t node = PrefixTree::root;
  float pBlank = 0;
  float pNonBlank = 0;
  float lmScore = 0;
  ModelWord word;  // CtcBeam's wordPieces, joined
  std::optional<ModelWord> prevWord;

  float totalAcoustic() const;
  float total() const { return totalAcoustic() + lmScore; }
};

// Hypotheses keyed by prefix, iterated in the order they were created: ties between equal
// totals go to the hypothesis that was reached first.
class BeamTable {
 public:
  Hypothesis* find(int32_t node) {
    auto it = index_.find(node);
    return it == index_.end() ? nullptr : &beams_[it->second];
  }
  Hypothesis& add(Hypothesis beam) {
    index_.emplace(beam.node, beams_.size());
    beams_.push_back(std::move(beam));
    return beams_.back();
  }
  std::vector<Hypothesis>& beams() { return beams_; }
  // Hands the hypotheses' nodes to `rewrite`, which may renumber them, and indexes them again.
  template <typename Rewrite>
  void renumber(Rewrite rewrite) {
    nodes_.clear();
    for (const Hypothesis& beam : beams_) nodes_.push_back(beam.node);
    rewrite(std::span<int32_t>(nodes_));
    bool moved = false;
    for (size_t i = 0; i < beams_.size(); ++i) {
      moved = moved || beams_[i].node != nodes_[i];
      beams_[i].node = nodes_[i];
    }
    if (!moved) return;
    index_.clear();
    for (size_t i = 0; i < beams_.size(); ++i) index_.emplace(beams_[i].node, i);
  }
  void keepBest(int64_t width) {
    std::vector<size_t> order(beams_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return beams_[a].total() > beams_[b].total(); });
    if (static_cast<int64_t>(order.size()) > width) order.resize(static_cast<size_t>(width));
    std::vector<Hypothesis> kept;
    kept.reserve(order.size());
    for (size_t i : order) kept.push_back(std::move(beams_[i]));
    beams_.clear();
    index_.clear();
    for (auto& beam : kept) add(std::move(beam));
  }

 private:
  std::vector<Hypothesis> beams_;
  std::unordered_map<int32_t, size_t> index_;
  std::vector<int32_t> nodes_;  // scratch for renumber
};

// Scores words for the model: an unknown word is looked up as a text longer than any the model
// holds, which gives what the word itself would.
class WordScorer {
 public:
  WordScorer(const ARPALanguageModel& lm, float lmWeight, float wordBonus)
      : lm_(lm), weight_(lmWeight), bonus_(wordBonus), unknown_(lm.longestWordBytes() + 1, ' ') {}
  size_t longest() const { return lm_.longestWordBytes(); }
  float operator()(const ModelWord& word, const std::optional<ModelWord>& prev) const {
    std::optional<std::string_view> before;
    if (prev) before = textOf(*prev);
    return bonus_ + weight_ * lm_.score(textOf(word), before);
  }

 private:
  std::string_view textOf(const ModelWord& word) const { return word.unknown ? unknown_ : word.text; }
  const ARPALanguageModel& lm_;
  float weight_, bonus_;
  std::string unknown_;
};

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
float Hypothesis::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }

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

  std::optional<WordScorer> scorer;
  if (lm) scorer.emplace(*lm, lmWeight, wordBonus);
  PrefixTree tree;
  BeamTable beams;
  beams.add(Hypothesis{PrefixTree::root, 0.0f, kNegativeInfinity, 0.0f, {}, std::nullopt});
  for (const auto& row : logProbs) {
    const float blank = blankId >= 0 && blankId < static_cast<int64_t>(row.size())
                            ? row[static_cast<size_t>(blankId)]
                            : kNegativeInfinity;
    const auto candidates = candidatesOf(row, width, blankId, tokenCandidates);
    BeamTable next;
    for (const Hypothesis& beam : beams.beams()) {
      const float acoustic = beam.totalAcoustic();
      // Merges into the entry of `node`, or creates it with the given language-model state.
      // Merges into the entry of `node`, or creates it with the language-model state `make` gives;
      // the state is only built for an entry that is created.
      auto contribute = [&next](int32_t node, float mass, bool endsInBlank, auto make) {
        if (Hypothesis* entry = next.find(node)) {
          float& slot = endsInBlank ? entry->pBlank : entry->pNonBlank;
          slot = logAddExp(slot, mass);
          return;
        }
        Hypothesis& created = next.add(Hypothesis{node, endsInBlank ? mass : kNegativeInfinity,
                                                  endsInBlank ? kNegativeInfinity : mass, 0.0f, {}, std::nullopt});
        make(created);
      };
      auto same = [&beam](Hypothesis& h) {
        h.lmScore = beam.lmScore;
        h.word = beam.word;
        h.prevWord = beam.prevWord;
      };
      contribute(beam.node, blank + acoustic, true, same);

      const std::optional<int64_t> last = tree.lastId(beam.node);
      for (int64_t c : candidates) {
        const float p = row[static_cast<size_t>(c)];
        // The extension's state: the beam's, with the candidate's piece added to its word or
        // ending it.
        auto extend = [&](Hypothesis& h) {
          same(h);
          if (!scorer) return;
          auto it = vocabulary.find(c);
          const std::string_view piece = it == vocabulary.end() ? std::string_view() : std::string_view(it->second);
          if (!piece.starts_with(kWordMarker)) {
            h.word.append(piece, scorer->longest());
            return;
          }
          if (!beam.word.empty()) {
            h.lmScore += (*scorer)(beam.word, beam.prevWord);
            h.prevWord = std::move(h.word);
          }
          h.word = ModelWord{};
          h.word.append(piece.substr(kWordMarker.size()), scorer->longest());
        };
        const int32_t extended = tree.child(beam.node, c);
        float mass = acoustic + p;
        if (last == c) {
          contribute(beam.node, beam.pNonBlank + p, false, same);
          mass = beam.pBlank + p;
        }
        contribute(extended, mass, false, extend);
      }
    }
    next.keepBest(beamWidth);
    beams = std::move(next);
    beams.renumber([&](std::span<int32_t> nodes) { tree.release(nodes); });
  }

  const Hypothesis* best = nullptr;
  float bestTotal = 0;
  for (Hypothesis& beam : beams.beams()) {
    if (scorer && !beam.word.empty()) beam.lmScore += (*scorer)(beam.word, beam.prevWord);
    if (!best || beam.total() > bestTotal) {
      best = &beam;
      bestTotal = beam.total();
    }
  }
  return best ? decodeCtcTokenIds(tree.prefix(best->node), vocabulary) : std::string();
}

std::string ctcBeamSearch(const platform::MultiArray& logProbs, const TokenPieces& vocabulary,
                          const ARPALanguageModel* lm, int64_t beamWidth, float lmWeight, float wordBonus,
                          int64_t blankId, int64_t tokenCandidates) {
  return ctcBeamSearch(rowsOf(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace sonalith
