#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonalith/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

namespace sonalith {

// Unigram segmentation by best total score over Unicode scalars, with byte pieces for characters
// that have no piece. Pieces are matched by exact scalar sequence (no canonical equivalence).
class SentencePieceTokenizer {
 public:
  // Throws SentencePieceProto::ParseError.
  explicit SentencePieceTokenizer(std::span<const uint8_t> modelData);

  std::vector<int> encode(std::string_view text) const;

  const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
  // The id of a piece text; of duplicates, the later one.
  std::optional<int> pieceId(std::string_view piece) const;
  size_t maxPieceLength() const { return maxPieceLength_; }
  std::optional<int> byteId(uint8_t byte) const;
  float unknownScore() const { return unknownScore_; }

  // The bare piece lookups that encode makes, without the search: the benchmark's baseline.
  size_t countPieceLookups(std::string_view text) const;

 private:
  struct ScalarHash {
    using is_transparent = void;
    size_t operator()(std::u32string_view s) const { return std::hash<std::u32string_view>{}(s); }
  };

  struct Entry {
    int id;
    float score;  // kept beside the id: the search reads it for every match
  };

  static std::u32string prepared(std::string_view text);
  const Entry* find(std::u32string_view piece) const;

  std::vector<SentencePieceProto::Piece> pieces_;
  std::unordered_map<std::u32string, Entry, ScalarHash, std::equal_to<>> pieceToId_;
  size_t maxPieceLength_ = 0;
  std::array<int, 256> byteToId_{};  // -1: no byte piece
  float unknownScore_ = 0;
};

}  // namespace sonalith
