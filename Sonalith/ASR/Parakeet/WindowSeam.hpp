#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonalith {

// Word helpers over vocabulary pieces, used where one window of a stream meets the next.
// A piece beginning with the word-start marker (U+2581) or a space begins a word.

struct SeamWord {
  std::string core;
  int frame = 0;
  bool operator==(const SeamWord&) const = default;
};

struct SeamReconciliation {
  int64_t droppedPrevious = 0;
  int64_t droppedCurrent = 0;
  bool operator==(const SeamReconciliation&) const = default;
};

// Joined, lower-cased, marker as space, curly apostrophe straight, edge spaces and punctuation cut.
std::string wordCore(std::span<const std::string> pieces);
// Index of the last word-initial piece when it is not the first piece.
std::optional<size_t> trailingWordStartIndex(std::span<const std::string> pieces);
bool isPunctuationPiece(const std::string& piece);
bool startsWordPiece(std::span<const std::string> pieces, size_t index);
size_t wordExtent(std::span<const std::string> pieces, size_t start);
std::vector<SeamWord> words(std::span<const std::string> pieces, std::span<const int> timestamps, size_t upTo);
std::vector<std::string> firstWordPieces(std::span<const std::string> pieces);

// How many trailing previous tokens and leading current tokens to drop so the seam between a
// re-decoded window and the output before it neither loses nor repeats a word. Frames are global.
SeamReconciliation reconcileFinalWindowSeam(std::span<const int> previousTokens, std::span<const int> previousTimestamps,
                                            size_t trailingWordStart, std::span<const int> currentTokens,
                                            std::span<const int> currentTimestamps,
                                            std::span<const std::string> currentPieces,
                                            std::span<const std::string> previousPieces,
                                            std::span<const std::string> suppressedPieces,
                                            std::span<const int> suppressedTimestamps, int jitterFrames,
                                            int frameTolerance);

}  // namespace sonalith
