#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonalith::piece_text {

// Helpers over vocabulary pieces (UTF-8); the word-start marker is U+2581.
inline constexpr std::string_view wordMarker = "\xE2\x96\x81";

bool beginsWord(std::string_view piece);  // starts with the marker or a space
// The piece without its first character when it begins a word.
std::string withoutWordStart(std::string_view piece);
std::vector<char32_t> scalars(std::string_view text);
bool isPunctuation(char32_t c);  // general category P
bool isSymbol(char32_t c);       // general category S
bool isLetter(char32_t c);
std::string lowercased(std::string_view text);  // full Unicode lowercasing
std::string fromScalars(const std::vector<char32_t>& scalars);

}  // namespace sonalith::piece_text
