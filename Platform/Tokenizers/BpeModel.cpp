/*
 * Holds two open-addressing hash tables with linear probing: token text to id, with texts packed
 * into one arena and found through per-id spans, and token-id pair to merge rank and result. A BPE
 * encoder splits a piece into initial symbols, either byte-level characters or UTF-8 characters,
 * then repeatedly merges the adjacent pair of lowest rank. Results for short pieces are cached
 * under a mutex.
 */
#include "Platform/Tokenizers/BpeModel.hpp"

#include <algorithm>
#include <functional>
#include <queue>

#include "Platform/Tokenizers/ByteLevel.hpp"
#include "Platform/Tokenizers/Utf8.hpp"

namespace platform {

namespace {

inline std::size_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

// Folds high bits into low ones, since slots are chosen by masking the low bits.
inline std::size_t hashOf(uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  return static_cast<std::size_t>(key);
}

// Left id in the high half, right in the low half, so each pair of ids gets its own key.
inline uint64_t pairKey(int32_t left, int32_t right) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
}

}  // namespace

// ---- TokenTable

void TokenTable::grow() {
  // Sizes start at 1024 and double, staying powers of two so that "& mask" replaces a modulo.
  const std::size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
  std::vector<int32_t> slots(size, -1);
  const std::size_t mask = size - 1;
  for (int32_t id : slots_) {
    if (id < 0) continue;
    std::size_t i = hashOf(view(spans_[id])) & mask;
    while (slots[i] >= 0) i = (i + 1) & mask;
    slots[i] = id;
  }
  slots_.swap(slots);
}

bool TokenTable::insert(std::string_view token, int32_t id) {
  if (id < 0) return false;
  // An id is taken when its span length is not UINT32_MAX, the same mark containsId checks.
  if (static_cast<std::size_t>(id) < spans_.size() && spans_[id].length != UINT32_MAX) return false;
  // Load stays at most one half, so probing always reaches an empty slot and ends.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hashOf(token) & mask;
  while (slots_[i] >= 0) {
    // A text already present under another id is refused; the table may still have grown.
    if (view(spans_[slots_[i]]) == token) return false;
    i = (i + 1) & mask;
  }
  // Ids may be sparse; the spans of unused ids in between keep their default value.
  if (static_cast<std::size_t>(id) >= spans_.size()) spans_.resize(static_cast<std::size_t>(id) + 1);
  spans_[id] = Span{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(token.size())};
  arena_.append(token);
  slots_[i] = id;
  ++count_;
  return true;
}

std::optional<int32_t> TokenTable::find(std::string_view token) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hashOf(token) & mask; slots_[i] >= 0; i = (i + 1) & mask)
    if (view(spans_[slots_[i]]) == token) return slots_[i];
  return std::nullopt;
}

bool TokenTable::containsId(int32_t id) const {
  return id >= 0 && static_cast<std::size_t>(id) < spans_.size() && spans_[id].length != UINT32_MAX;
}

std::optional<std::string_view> TokenTable::token(int32_t id) const {
  if (!containsId(id)) return std::nullopt;
  return view(spans_[id]);
}

// ---- MergeTable

void MergeTable::reserve(std::size_t n) {
  while (slots_.size() < n * 2) grow();
}

void MergeTable::grow() {
  const std::size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
  std::vector<Slot> slots(size);
  const std::size_t mask = size - 1;
  for (const Slot& s : slots_) {
    if (s.key == UINT64_MAX) continue;
    std::size_t i = hashOf(s.key) & mask;
    while (slots[i].key != UINT64_MAX) i = (i + 1) & mask;
    slots[i] = s;
  }
  slots_.swap(slots);
}

void MergeTable::insert(int32_t left, int32_t right, int32_t rank, int32_t merged) {
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const uint64_t key = pairKey(left, right);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hashOf(key) & mask;
  while (slots_[i].key != UINT64_MAX) {
    // The first insert of a pair wins; a later one with another rank or result is ignored.
    if (slots_[i].key == key) return;
    i = (i + 1) & mask;
  }
  slots_[i] = Slot{key, Merge{rank, merged}};
  ++count_;
}

const MergeTable::Merge* MergeTable::find(int32_t left, int32_t right) const {
  if (slots_.empty()) return nullptr;
  const uint64_t key = pairKey(left, right);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hashOf(key) & mask; slots_[i].key != UINT64_MAX; i = (i + 1) & mask)
    if (slots_[i].key == key) return &slots_[i].merge;
  return nullptr;
}

// ---- BpeModel

BpeModel::BpeModel(TokenTable vocabulary, MergeTable merges, BpeOptions options)
    : vocabulary_(std::move(vocabulary)), merges_(std::move(merges)), options_(options) {
  // byteIds_ holds, for each byte, the id of its byte-level character, or -1 when not byte-level
  // or missing from the vocabulary.
  for (int b = 0; b < 256; ++b) {
    std::string spelled;
    if (options_.byteLevel) utf8::append(spelled, bytelevel::charOf(static_cast<unsigned char>(b)));
    const auto id = options_.byteLevel ? vocabulary_.find(spelled) : std::nullopt;
    byteIds_[b] = id ? *id : -1;
  }
}

// Pushes -1 for a missing symbol; it becomes the unknown id if there is one. With fuseUnknown, a
// run of unknowns collapses to one id.
void BpeModel::initialSymbols(std::string_view piece, std::vector<int32_t>& symbols) const {
  auto push = [&](int32_t id) {
    if (id >= 0) {
      symbols.push_back(id);
    } else if (options_.unknownId) {
      // Without an unknown token a character the vocabulary lacks is left out, as the format has it.
      if (!(options_.fuseUnknown && !symbols.empty() && symbols.back() == *options_.unknownId))
        symbols.push_back(*options_.unknownId);
    }
  };
  if (options_.byteLevel) {
    for (char c : piece) push(byteIds_[static_cast<unsigned char>(c)]);
    return;
  }
  for (std::size_t pos = 0; pos < piece.size();) {
    const std::size_t start = pos;
    utf8::next(piece, pos);
    const auto id = vocabulary_.find(piece.substr(start, pos - start));
    push(id ? *id : -1);
  }
}

void BpeModel::merge(std::string_view piece, std::vector<int32_t>& out) const {
  // Looks the whole piece up first and uses its id if present; otherwise it is merged as usual.
  if (options_.ignoreMerges) {
    std::string whole;
    if (options_.byteLevel) bytelevel::appendChars(whole, piece);
    const auto id = vocabulary_.find(options_.byteLevel ? std::string_view(whole) : piece);
    if (id) {
      out.push_back(*id);
      return;
    }
  }
  std::vector<int32_t> ids;
  ids.reserve(piece.size());
  initialSymbols(piece, ids);
  const std::size_t n = ids.size();
  // With zero or one symbol there is no pair to merge.
  if (n < 2) {
    out.insert(out.end(), ids.begin(), ids.end());
    return;
  }

  if (n <= 24) {
    // Short pieces: scanning every pair is cheaper than a heap.
    while (ids.size() > 1) {
      const MergeTable::Merge* best = nullptr;
      std::size_t at = 0;
      // Strict "<" keeps the leftmost pair on equal ranks. Example: symbols a b c with (a,b) rank
      // 5 and (b,c) rank 2 merge b c first.
      for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
        const MergeTable::Merge* m = merges_.find(ids[i], ids[i + 1]);
        if (m && (!best || m->rank < best->rank)) {
          best = m;
          at = i;
        }
      }
      if (!best) break;
      ids[at] = best->merged;
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    out.insert(out.end(), ids.begin(), ids.end());
    return;
  }

  // Long pieces: symbols in a linked list, candidate pairs in a heap ordered by rank, then position.
  std::vector<int32_t> prev(n), next(n);
  // Only right-hand nodes are ever marked dead, so node 0 stays the head of the list.
  std::vector<char> alive(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    prev[i] = static_cast<int32_t>(i) - 1;
    next[i] = i + 1 < n ? static_cast<int32_t>(i + 1) : -1;
  }
  struct Candidate {
    int32_t rank, left, leftId, rightId, merged;
    // Ties on rank go to the smaller position, matching the short path's leftmost choice.
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
  auto consider = [&](int32_t left) {
    if (left < 0 || next[left] < 0) return;
    const int32_t right = next[left];
    if (const MergeTable::Merge* m = merges_.find(ids[left], ids[right]))
      heap.push(Candidate{m->rank, left, ids[left], ids[right], m->merged});
  };
  for (std::size_t i = 0; i + 1 < n; ++i) consider(static_cast<int32_t>(i));
  while (!heap.empty()) {
    const Candidate c = heap.top();
    heap.pop();
    // Entries are never removed when their pair changes; a stale entry is skipped when its left
    // node died or now holds another id.
    if (!alive[c.left] || ids[c.left] != c.leftId) continue;
    const int32_t right = next[c.left];
    if (right < 0 || ids[right] != c.rightId) continue;
    ids[c.left] = c.merged;
    alive[right] = 0;
    next[c.left] = next[right];
    if (next[right] >= 0) prev[next[right]] = c.left;
    // The merged node forms new pairs with its neighbours on both sides, which are queued here.
    consider(prev[c.left]);
    consider(c.left);
  }
  // Walks the surviving list from node 0 to the end.
  for (int32_t i = 0; i >= 0; i = next[i]) out.push_back(ids[i]);
}

void BpeModel::encodePiece(std::string_view piece, std::vector<int32_t>& out) const {
  if (piece.empty()) return;
  // Only pieces up to kCachedPieceBytes are cached.
  const bool cacheable = piece.size() <= kCachedPieceBytes;
  if (cacheable) {
    std::lock_guard lock(cacheMutex_);
    if (auto it = cache_.find(std::string(piece)); it != cache_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      return;
    }
  }
  // out may already hold ids of earlier pieces; start marks where this piece's ids begin.
  const std::size_t start = out.size();
  // Merging runs outside the lock, so two threads may encode the same piece at once; emplace then
  // keeps the first entry.
  merge(piece, out);
  if (cacheable) {
    std::lock_guard lock(cacheMutex_);
    // A full cache is emptied at once rather than evicting single entries.
    if (cache_.size() >= kCacheEntries) cache_.clear();
    cache_.emplace(std::string(piece), std::vector<int32_t>(out.begin() + static_cast<std::ptrdiff_t>(start), out.end()));
  }
}

}  // namespace platform
