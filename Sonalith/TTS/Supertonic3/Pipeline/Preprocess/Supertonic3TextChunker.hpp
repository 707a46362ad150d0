#pragma once

#include <string>
#include <string_view>
#include <vector>

// Cuts a text into chunks of at most `maxLen` characters (grapheme clusters), preferring whole
// paragraphs, then sentences packed together, then comma clauses, then words. Never breaks inside a
// word: a word longer than the limit is a chunk of its own.
namespace sonalith::Supertonic3TextChunker {

std::vector<std::string> chunk(std::string_view text, int maxLen);

}  // namespace sonalith::Supertonic3TextChunker
