/*
 * Segments text into token ids of a unigram model by finding the split whose piece scores add up
 * to the most. The constructor parses the model once and builds everything the search reads: a
 * hash map from each piece's scalar sequence to its id and score, the longest piece length in
 * scalars, a table from each byte to its "<0xHH>" piece, and a score for a scalar no piece covers.
 * encode then marks word boundaries, fills the best score of every prefix from left to right, and
 * walks back from the end to collect ids. A scalar with no piece becomes the byte pieces of its
 * UTF-8 bytes, or nothing when any of those bytes lacks one.
 */
#include "Sonalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace {

constexpr char32_t kWordBoundary = U'\u2581';

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
  // Starts at 0, not at the first score, so unknownScore_ is at most -10 even when every piece
  // scores above zero.
  float minimum = 0;
  for (size_t id = 0; id < pieces_.size(); ++id) {
    std::u32string text = scalars(pieces_[id].piece);
    maxPieceLength_ = std::max(maxPieceLength_, text.size());
    // insert_or_assign lets a later duplicate replace the earlier id, which is what pieceId
    // documents.
    pieceToId_.insert_or_assign(std::move(text), Entry{static_cast<int>(id), pieces_[id].score});
    minimum = std::min(minimum, pieces_[id].score);
  }
  // Byte pieces are looked up by spelled name, two uppercase hex digits: byte 0x41 is "<0x41>". A
  // byte with no such piece gets -1.
  for (int byte = 0; byte < 256; ++byte) {
    char name[8];
    std::snprintf(name, sizeof name, "<0x%02X>", byte);
    const Entry* entry = find(scalars(name));
    byteToId_[byte] = entry ? entry->id : -1;
  }
  // For example a lowest score of -12.5 gives -22.5, so a scalar with no piece costs 10 more than
  // the worst single piece.
  unknownScore_ = minimum - 10;
}

const SentencePieceTokenizer::Entry* SentencePieceTokenizer::find(std::u32string_view piece) const {
  auto it = pieceToId_.find(piece);
  return it == pieceToId_.end() ? nullptr : &it->second;
}

std::optional<int> SentencePieceTokenizer::pieceId(std::string_view piece) const {
  if (const Entry* entry = find(scalars(piece))) return entry->id;
  return std::nullopt;
}

std::optional<int> SentencePieceTokenizer::byteId(uint8_t byte) const {
  if (byteToId_[byte] < 0) return std::nullopt;
  return byteToId_[byte];
}

std::u32string SentencePieceTokenizer::prepared(std::string_view text) {
  std::u32string s = scalars(text);
  // "hi there" becomes "▁hi▁there". Only U+0020 is replaced; tabs and newlines stay as they are.
  std::replace(s.begin(), s.end(), U' ', kWordBoundary);
  s.insert(s.begin(), kWordBoundary);
  return s;
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
  // Empty text yields no ids, not even a lone boundary piece.
  if (text.empty()) return {};
  const std::u32string s = prepared(text);
  const size_t n = s.size();
  constexpr int kUnknown = -1;
  // The best way to reach each position: its score and last step (a piece id, or kUnknown for one
  // scalar without a piece, and where the step starts). One array keeps the search in cache.
  struct Best {
    float score = -std::numeric_limits<float>::infinity();
    int32_t id = kUnknown;
    uint32_t from = 0;
  };
  // best[k] describes the best way to reach scalar position k, so there are n + 1 entries and
  // best[0] is the empty start.
  std::vector<Best> best(n + 1);
  best[0].score = 0;
  const std::u32string_view view(s);
  for (size_t i = 0; i < n; ++i) {
    bool singleMatched = false;
    const float here = best[i].score;
    // No piece is longer than maxPieceLength_ scalars, so longer substrings are never looked up.
    const size_t longest = std::min(n - i, maxPieceLength_);
    for (size_t length = 1; length <= longest; ++length) {
      const Entry* entry = find(view.substr(i, length));
      if (!entry) continue;
      if (length == 1) singleMatched = true;
      const float score = here + entry->score;
      // Strict '>' keeps the path that reached this score first: the earlier start, then the
      // shorter piece.
      if (score > best[i + length].score) best[i + length] = {score, entry->id, static_cast<uint32_t>(i)};
    }
    // The unknown step is added only when no one-scalar piece matched here. Every position is
    // therefore reachable from the one before, so best[n] is always finite and the walk back
    // always reaches 0.
    if (!singleMatched) {
      const float score = here + unknownScore_;
      if (score > best[i + 1].score) best[i + 1] = {score, kUnknown, static_cast<uint32_t>(i)};
    }
  }
  std::vector<int> ids;
  // The walk follows `from` links from the end, so ids come out last first and are reversed at the
  // end.
  for (size_t end = n; end > 0;) {
    const Best step = best[end];
    if (step.id != kUnknown) {
      ids.push_back(step.id);
    } else {
      // An unknown step always spans exactly one scalar; these are its UTF-8 bytes.
      const std::string bytes = fromScalars(view.substr(step.from, 1));
      const bool covered = std::all_of(bytes.begin(), bytes.end(),
                                       [this](char b) { return byteToId_[static_cast<uint8_t>(b)] >= 0; });
      // Reversed below, so the bytes go in back to front.
      if (covered) {
        for (auto b = bytes.rbegin(); b != bytes.rend(); ++b) ids.push_back(byteToId_[static_cast<uint8_t>(*b)]);
      }
    }
    end = step.from;
  }
  std::reverse(ids.begin(), ids.end());
  return ids;
}

// Runs the same two loops as encode over the same prepared text and counts how many substrings are
// pieces, without scoring or walking back.
size_t SentencePieceTokenizer::countPieceLookups(std::string_view text) const {
  if (text.empty()) return 0;
  const std::u32string s = prepared(text);
  const std::u32string_view view(s);
  size_t found = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const size_t longest = std::min(s.size() - i, maxPieceLength_);
    for (size_t length = 1; length <= longest; ++length) found += find(view.substr(i, length)) != nullptr;
  }
  return found;
}

}  // namespace sonalith
