#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonalith {

// Cuts long phoneme strings into pieces a synthesis model accepts, preferring to cut after a
// space or after punctuation that marks a pause.
struct PhonemeChunker {
  // , . ; : ! ? … —
  static const std::set<std::string, std::less<>>& defaultBoundaryPunctuation();

  // Pieces in text order, none empty, each trimmed of whitespace and at most `maxLength`
  // characters (grapheme clusters) long. The nearest space or boundary character before the
  // limit ends a piece; without one the piece is cut hard at the limit. Throws
  // std::invalid_argument for a limit below 1, which could never make progress.
  static std::vector<std::string> chunk(std::string_view text, int maxLength,
                                        const std::set<std::string, std::less<>>& boundaryPunctuation =
                                            defaultBoundaryPunctuation());
};

}  // namespace sonalith
