#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

// Token strings by id and ids by string, the strings kept in one buffer (a vocabulary of a few
// hundred thousand entries is read at every load, so each entry costs no allocation of its own).
class TokenTable {
 public:
  // False when the token or the id is already present.
  bool insert(std::string_view token, int32_t id);
  std::optional<int32_t> find(std::string_view token) const;
  std::optional<std::string_view> token(int32_t id) const;
  bool containsId(int32_t id) const;
  std::size_t size() const { return count_; }
  // One past the highest id.
  int32_t idLimit() const { return static_cast<int32_t>(spans_.size()); }

 private:
  struct Span {
    uint32_t offset = 0;
    uint32_t length = UINT32_MAX;  // UINT32_MAX: no token has this id
  };
  std::string_view view(const Span& s) const { return {arena_.data() + s.offset, s.length}; }
  void grow();

  std::string arena_;
  std::vector<Span> spans_;
  std::vector<int32_t> slots_;  // ids, -1 empty; open addressing over a power-of-two table
  std::size_t count_ = 0;
};

// Merge ranks keyed by the ids of the two parts.
class MergeTable {
 public:
  struct Merge {
    int32_t rank;
    int32_t merged;
  };
  // Keeps the first rank of a pair given twice.
  void insert(int32_t left, int32_t right, int32_t rank, int32_t merged);
  const Merge* find(int32_t left, int32_t right) const;
  std::size_t size() const { return count_; }
  void reserve(std::size_t n);

 private:
  struct Slot {
    uint64_t key = UINT64_MAX;
    Merge merge{};
  };
  void grow();
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

struct BpeOptions {
  bool byteLevel = false;  // pieces are bytes to spell with the byte-level table
  bool ignoreMerges = false;
  std::optional<int32_t> unknownId;
  bool fuseUnknown = false;
};

// The BPE model: one pre-tokenized piece to ids, by merge rank (the lowest first, the leftmost of
// equals). A bounded cache keeps the ids of pieces seen before; it is the only state that changes
// after loading, and is guarded for use from any thread.
class BpeModel {
 public:
  BpeModel(TokenTable vocabulary, MergeTable merges, BpeOptions options);

  void encodePiece(std::string_view piece, std::vector<int32_t>& out) const;
  const TokenTable& vocabulary() const { return vocabulary_; }
  const BpeOptions& options() const { return options_; }

 private:
  void merge(std::string_view piece, std::vector<int32_t>& out) const;
  void initialSymbols(std::string_view piece, std::vector<int32_t>& symbols) const;

  TokenTable vocabulary_;
  MergeTable merges_;
  BpeOptions options_;
  int32_t byteIds_[256];

  static constexpr std::size_t kCacheEntries = 32768;
  static constexpr std::size_t kCachedPieceBytes = 96;
  mutable std::mutex cacheMutex_;
  mutable std::unordered_map<std::string, std::vector<int32_t>> cache_;
};

}  // namespace platform
