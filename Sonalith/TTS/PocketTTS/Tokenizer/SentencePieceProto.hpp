#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonalith {

// Reads the pieces and scores of a serialized unigram model and nothing else.
namespace SentencePieceProto {

struct Piece {
  std::string piece;  // UTF-8
  float score = 0;
  bool operator==(const Piece&) const = default;
};

class ParseError : public std::runtime_error {
 public:
  enum class Kind { invalidData, unexpectedEnd, invalidUtf8 };
  explicit ParseError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

std::vector<Piece> parse(std::span<const uint8_t> data);

}  // namespace SentencePieceProto

}  // namespace sonalith
