/*
 * Builds tables from custom vocabulary terms and the tokenizer's piece table, then during decoding
 * follows the emitted text to offer boosted tokens. make fills one shared Tables: each usable
 * surface becomes an entry in piece form, and a prefix trie lists every entry under each node. It
 * maps normalized piece text to token ids and precomputes freshStart, the tokens that can begin a
 * term. observe appends each emitted token's piece to tail_, cut to the longest entry, and drops
 * the cache. candidates walks every suffix of tail_ down the trie and adds the tokens that
 * continue each entry matched so far, caching the list until the next observe or resetMatchState.
 */
#include "Sonalith/ASR/Parakeet/Streaming/Multilingual/NemotronVocabularyBias.hpp"

#include <algorithm>
#include <cmath>

#include "Base/UnicodeText.hpp"

namespace sonalith {

namespace {

// Word-start mark placed before each word of a term; tokenizer pieces must use the same mark for
// word-initial tokens to match.
constexpr char32_t kMark = U'\u2581';

// Uses the term's weight when it is present, not NaN and at most weightCap, and the default
// otherwise. For example, weight 7 with cap 6 gives the default 4.5. Weight -1 passes, and then
// usableSurfaces drops the term.
float boostOf(const CustomVocabularyTerm& term, float defaultBoost) {
  const auto w = term.weight();
  return w && !std::isnan(*w) && *w <= NemotronVocabularyBias::weightCap ? *w : defaultBoost;
}

std::u32string normalized(const std::string& text) { return scalars(nfc(lowercased(text))); }

}  // namespace

// True for kana, CJK Extension A, CJK Unified Ideographs, Hangul syllables and CJK compatibility
// ideographs.
bool NemotronVocabularyBias::isCjk(char32_t s) {
  return (s >= 0x3040 && s <= 0x30FF) || (s >= 0x3400 && s <= 0x4DBF) || (s >= 0x4E00 && s <= 0x9FFF) ||
         (s >= 0xAC00 && s <= 0xD7AF) || (s >= 0xF900 && s <= 0xFAFF);
}

// Only the first normalized scalar decides CJK for the whole text. For example, "New  York" gives
// "▁new▁york": a run of spaces yields one mark and no spaces. A CJK start gives the letters with
// no marks and no spaces.
std::u32string NemotronVocabularyBias::pieceForm(const std::string& text) {
  const std::u32string in = normalized(text);
  std::u32string out;
  const bool cjk = !in.empty() && isCjk(in.front());
  bool atWordStart = true;
  for (char32_t s : in) {
    if (isWhiteSpaceScalar(s)) {
      atWordStart = true;
      continue;
    }
    if (!cjk && atWordStart) out.push_back(kMark);
    atWordStart = false;
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> NemotronVocabularyBias::usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost) {
  // Written as a negated > so that a NaN boost is also rejected. A boost of zero or below leaves
  // the term with no surfaces.
  if (!(boostOf(term, defaultBoost) > 0)) return {};
  std::vector<std::string> texts{term.text()};
  if (term.aliases()) texts.insert(texts.end(), term.aliases()->begin(), term.aliases()->end());
  std::vector<std::string> out;
  for (const auto& t : texts) {
    const std::u32string s = scalars(t);
    std::size_t letters = 0;
    bool cjk = false;
    // Counts non-whitespace scalars of the raw text, before normalization. For example, "AI" has 2
    // and is dropped, while "東京" has 2 and is kept because it contains CJK.
    for (char32_t c : s) {
      letters += isWhiteSpaceScalar(c) ? 0 : 1;
      cjk = cjk || isCjk(c);
    }
    if (letters >= (cjk ? 2u : 3u)) out.push_back(t);
  }
  return out;
}

// Grows a piece from form[offset] one scalar at a time and looks up every prefix. Each matching
// token id gets the entry's boost. For example, offset 0 and form "▁new" give: "▁" skipped, "▁n"
// skipped with one letter, then "▁ne" and "▁new" looked up.
void NemotronVocabularyBias::accumulate(const Entry& entry, std::size_t offset, const Tables& tables,
                                        std::map<int64_t, float>& into) {
  const std::u32string& form = entry.pieceForm;
  std::u32string piece;
  int letters = 0;
  for (std::size_t i = offset; i < form.size(); ++i) {
    piece.push_back(form[i]);
    if (form[i] != kMark) ++letters;
    // A lone word-start mark is never offered.
    if (piece.size() == 1 && piece.front() == kMark) continue;
    // A token that starts a word of a term carries two letters at least.
    if (offset == 0 && !form.empty() && form.front() == kMark && letters < 2) continue;
    const auto ids = tables.idsByPiece.find(piece);
    if (ids == tables.idsByPiece.end()) continue;
    for (int64_t id : ids->second) {
      // When several terms reach the same token, it keeps the highest boost.
      auto [it, inserted] = into.emplace(id, entry.boost);
      if (!inserted && entry.boost > it->second) it->second = entry.boost;
    }
  }
}

std::optional<NemotronVocabularyBias> NemotronVocabularyBias::make(const std::vector<CustomVocabularyTerm>& terms,
                                                                   const std::map<int64_t, std::string>& pieces,
                                                                   float defaultBoost) {
  // Built once; copies of the returned bias share these tables through a shared_ptr to const.
  auto tables = std::make_shared<Tables>();
  for (const auto& term : terms) {
    const float boost = boostOf(term, defaultBoost);
    for (const auto& surface : usableSurfaces(term, defaultBoost)) {
      Entry e{pieceForm(surface), boost};
      // tailCap is the longest piece form, so no more emitted text than that can affect a match.
      tables->tailCap = std::max(tables->tailCap, e.pieceForm.size());
      tables->entries.push_back(std::move(e));
    }
  }
  // With no usable surface there is no bias, and the piece tables are never built.
  if (tables->entries.empty()) return std::nullopt;
  for (const auto& [id, piece] : pieces) {
    // Pieces wrapped in angle brackets are skipped, so such tokens are never boosted or tracked by
    // observe.
    if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') continue;
    // Normalized the same way as the terms, so comparison ignores case and composition. Several
    // ids may share one key.
    const std::u32string key = normalized(piece);
    tables->idsByPiece[key].push_back(id);
    tables->pieceById[id] = key;
  }
  // Each node records every entry that passes through it. A tail that reaches a node therefore
  // names all entries that have that text as a prefix.
  for (std::size_t k = 0; k < tables->entries.size(); ++k) {
    TrieNode* node = &tables->root;
    for (char32_t s : tables->entries[k].pieceForm) {
      auto& child = node->children[s];
      if (!child) child = std::make_unique<TrieNode>();
      node = child.get();
      node->entryIndices.push_back(k);
    }
  }
  // Offset 0 makes these the tokens that start any term; candidates copies this map each time.
  for (const auto& e : tables->entries) accumulate(e, 0, *tables, tables->freshStart);
  NemotronVocabularyBias bias;
  bias.tables_ = std::move(tables);
  return bias;
}

void NemotronVocabularyBias::observe(int64_t tokenId) {
  const auto piece = tables_->pieceById.find(tokenId);
  // Ids without a tracked piece, such as skipped bracket pieces or unknown ids, leave the tail and
  // the cache untouched.
  if (piece == tables_->pieceById.end()) return;
  tail_ += piece->second;
  // Keeps only the last tailCap scalars.
  if (tail_.size() > tables_->tailCap) tail_.erase(0, tail_.size() - tables_->tailCap);
  cached_.reset();
}

void NemotronVocabularyBias::resetMatchState() {
  tail_.clear();
  cached_.reset();
}

const std::vector<NemotronVocabularyBias::Candidate>& NemotronVocabularyBias::candidates() {
  if (cached_) return *cached_;
  // Starting from freshStart means the starts of terms are always offered, whatever the tail
  // holds.
  std::map<int64_t, float> m = tables_->freshStart;
  const std::size_t t = tail_.size();
  const std::size_t a = std::min(tables_->tailCap, t);
  // Every suffix no longer than tailCap must follow a trie path from the root, that is, be a
  // prefix of some entry. For example, tail "…▁ne" with entry "▁new" matches suffix "▁ne" at depth
  // 3, and accumulate from offset 3 offers "w".
  for (std::size_t s = t - a; s < t; ++s) {
    const TrieNode* node = &tables_->root;
    for (std::size_t i = s; i < t && node; ++i) {
      const auto child = node->children.find(tail_[i]);
      node = child == node->children.end() ? nullptr : child->second.get();
    }
    if (!node) continue;
    // An offset above 0 skips the two-letter rule in accumulate. An entry already fully matched
    // has offset equal to its length and adds nothing.
    for (std::size_t k : node->entryIndices) accumulate(tables_->entries[k], t - s, *tables_, m);
  }
  std::vector<Candidate> out;
  out.reserve(m.size());
  // Map order gives ascending token ids.
  for (const auto& [id, boost] : m) out.push_back({id, boost});
  cached_ = std::move(out);
  return *cached_;
}

}  // namespace sonalith
