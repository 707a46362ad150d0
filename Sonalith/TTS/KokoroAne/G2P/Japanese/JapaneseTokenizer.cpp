/*
 * Splits UTF-8 text into dictionary words by a cheapest-path search over a lattice. The text is
 * first cut into scalars. At each scalar where an earlier word or whitespace ended, the scan adds
 * dictionary candidates, and also unknown-word candidates when no dictionary word starts there or
 * the character's category asks for them. Each new node keeps only its cheapest predecessor. After
 * the scan, the cheapest node ending at the last byte is traced back through its predecessors to
 * give the words. All lattice state lives inside one call.
 */
#include "Sonalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>

#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace {

// One possible word starting at the current scalar, before its predecessor is chosen; `isUnknown`
// marks candidates built from unknown-word definitions, which have no feature to read later.
struct Candidate {
  int byteLength, leftID, rightID, cost, featureOffset;
  bool isUnknown;
};

// A lattice node: `cost` is the cheapest total from the start through this word, and `previous` is
// the index of that path's predecessor; node 0 is the begin node at byte 0 with right ID 0 and
// previous −1.
struct Node {
  int start, end;
  std::int64_t cost;
  int rightID, featureOffset;
  bool isUnknown;
  int charType;
  int previous;
};

// A decoded code point with its byte offset and byte length in the input.
struct Scalar {
  int offset;
  int length;
  char32_t value;
};

// Invalid bytes read as one U+FFFD each, so every byte of the input belongs to one scalar.
std::vector<Scalar> scalarList(std::string_view text) {
  std::vector<Scalar> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    // The lead byte gives the length, for example 0xE3 >> 4 == 0xE gives 3 bytes; continuation
    // bytes and bytes from 0xF8 up give 0, which makes the sequence invalid.
    int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    char32_t value = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    // A sequence cut off by the end of the text is invalid, like a non-continuation byte inside
    // it.
    bool valid = length > 0 && i + std::size_t(length) <= n;
    for (int k = 1; valid && k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) valid = false;
      value = (value << 6) | (p[i + k] & 0x3F);
    }
    // Only one byte is consumed, so the next byte is tried again as a lead byte.
    if (!valid) {
      out.push_back({int(i), 1, 0xFFFD});
      ++i;
      continue;
    }
    out.push_back({int(i), length, value});
    i += std::size_t(length);
  }
  return out;
}

std::string decode(std::string_view bytes) { return fromScalars(scalars(bytes)); }

}  // namespace

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(std::string_view text) const {
  // An empty text, or a tokenizer with no dictionary, gives no words.
  if (text.empty() || !dictionary) return {};
  const auto& dict = *dictionary;
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  const auto list = scalarList(text);

  std::vector<Node> nodes{{0, 0, 0, 0, -1, false, 0, -1}};
  // endsAt[o]: nodes ending at byte o, in insertion order (which decides ties).
  std::vector<std::vector<int>> endsAt(text.size() + 1);
  endsAt[0].push_back(0);

  // The end (scalar index) of the current run of one category, found once per run so a long run
  // stays linear.
  std::size_t runEnd = 0;
  int runMask = 0;
  const auto belongs = [&](std::size_t s, int mask) { return (dict.charInfo(list[s].value).typeMask & mask) != 0; };

  std::vector<Candidate> candidates;
  for (std::size_t s = 0; s < list.size(); ++s) {
    const auto [o, len, scalar] = list[s];
    // No node ends here, so no word may start here; words only start where an earlier word or a
    // whitespace run ended.
    if (endsAt[std::size_t(o)].empty()) continue;
    // Whitespace becomes no node: the nodes ending before it are copied to the position after it,
    // so the next word connects to the word before the gap at no extra cost.
    if (isWhiteSpaceScalar(scalar)) {
      auto& next = endsAt[std::size_t(o + len)];
      const auto& here = endsAt[std::size_t(o)];
      next.insert(next.end(), here.begin(), here.end());
      continue;
    }
    candidates.clear();
    for (const auto& e : dict.system().entries(bytes, std::size_t(o))) {
      candidates.push_back({e.byteLength, e.leftID, e.rightID, e.cost, e.featureOffset, false});
    }
    const auto info = dict.charInfo(scalar);
    // Unknown-word candidates are added when no dictionary word starts here, or when the
    // category's invoke flag asks for them even though dictionary words exist.
    if (candidates.empty() || info.invoke) {
      // This is the bit of the character's default category; a category number of 32 or more gives
      // mask 0, and `belongs` then never matches.
      const int mask = info.defaultType < 32 ? int(1u << info.defaultType) : 0;
      std::set<int> lengths;
      // For grouping categories, one candidate spans the whole run of characters sharing the
      // category. The run end is recomputed only after the scan passes it or the mask changes. For
      // a run of five katakana, it is found once at the first scalar and reused for the rest of
      // the run.
      if (info.group) {
        if (!(s < runEnd && runMask == mask)) {
          runEnd = s;
          while (runEnd < list.size() && belongs(runEnd, mask)) ++runEnd;
          runMask = mask;
        }
        // The run is empty when the current scalar does not itself belong to its default category;
        // it then adds no length.
        if (runEnd > s) {
          const int endByte = runEnd < list.size() ? list[runEnd].offset : int(text.size());
          lengths.insert(endByte - o);
        }
      }
      int sum = 0;
      // Prefixes of 1 to `info.length` scalars are also added, stopping at the first scalar
      // outside the category. The set merges equal lengths: for five 3-byte katakana with length 2
      // and grouping, the lengths are {3, 6, 15}.
      for (std::size_t k = 0; k < std::size_t(info.length) && s + k < list.size() && belongs(s + k, mask); ++k) {
        sum += list[s + k].length;
        lengths.insert(sum);
      }
      // When nothing else applies, the single scalar is used as the length.
      if (lengths.empty()) lengths.insert(len);
      // Each definition of the category is crossed with each length, so 3 lengths and 2
      // definitions give 6 candidates.
      const auto definitions = dict.unknown().entries(dict.categoryName(info.defaultType));
      for (const int length : lengths) {
        for (const auto& d : definitions) {
          candidates.push_back({length, d.leftID, d.rightID, d.cost, d.featureOffset, true});
        }
      }
    }
    // This is a copy, so nodes added by the loop below never join the list it iterates.
    const std::vector<int> predecessors = endsAt[std::size_t(o)];
    for (const auto& c : candidates) {
      std::int64_t best = std::numeric_limits<std::int64_t>::max();
      int bestIndex = -1;
      // Viterbi step: predecessor cost plus connection cost from its right ID to this word's left
      // ID, plus the word cost. The strict `<` keeps the earliest-inserted predecessor on ties.
      for (const int p : predecessors) {
        const std::int64_t total = nodes[std::size_t(p)].cost + dict.connectionCost(nodes[std::size_t(p)].rightID, c.leftID) + c.cost;
        if (total < best) {
          best = total;
          bestIndex = p;
        }
      }
      const int end = o + c.byteLength;
      nodes.push_back({o, end, best, c.rightID, c.featureOffset, c.isUnknown, info.defaultType, bestIndex});
      endsAt[std::size_t(end)].push_back(int(nodes.size() - 1));
    }
  }

  int picked = -1;
  std::int64_t best = std::numeric_limits<std::int64_t>::max();
  // Each final node pays the connection to ID 0. Node 0 is skipped, so whitespace-only text picks
  // nothing and returns no words.
  for (const int n : endsAt[text.size()]) {
    if (n == 0) continue;
    const std::int64_t total = nodes[std::size_t(n)].cost + dict.connectionCost(nodes[std::size_t(n)].rightID, 0);
    if (total < best) {
      best = total;
      picked = n;
    }
  }
  if (picked < 0) return {};

  std::vector<int> path;
  // The walk follows `previous` links and stops at node 0, which is not a word; the reverse puts
  // the words in text order.
  for (int n = picked; n >= 1; n = nodes[std::size_t(n)].previous) path.push_back(n);
  std::reverse(path.begin(), path.end());

  std::vector<Word> words;
  words.reserve(path.size());
  for (const int n : path) {
    const Node& node = nodes[std::size_t(n)];
    Word w;
    w.surface = decode(text.substr(std::size_t(node.start), std::size_t(node.end - node.start)));
    // Unknown words keep `pron` and `kana` empty.
    if (!node.isUnknown) {
      auto f = dict.system().feature(node.featureOffset);
      w.pron = std::move(f.pron);
      w.kana = std::move(f.kana);
    }
    // This is the default category of the word's first scalar, because `info` came from that
    // scalar.
    w.charType = node.charType;
    w.isUnknown = node.isUnknown;
    words.push_back(std::move(w));
  }
  return words;
}

}  // namespace sonalith
