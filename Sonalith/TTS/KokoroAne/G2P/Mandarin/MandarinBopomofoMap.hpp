#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace sonalith {

// Pinyin syllables to the symbols of the Kokoro Mandarin vocabulary: the initial's symbol, the
// final's symbol, ㄦ for erhua and the tone digit.
namespace MandarinBopomofoMap {

// Pinyin to symbol, in the order the encoder tries them ("zh" before "z").
const std::vector<std::pair<std::string, std::string>>& initialMap();
// Final (rewritten form, "v" for ü) to symbol.
const std::vector<std::pair<std::string, std::string>>& finalMap();
// The characters the Mandarin front end copies to its output as punctuation.
const std::vector<std::string>& allowedPunctuation();
bool isAllowedPunctuation(std::string_view character);

// The symbols of one syllable base (lower-case ASCII, as the normalizer gives it); nothing when
// the syllable has no encoding. Tones outside 1–5 add no digit.
std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);

}  // namespace MandarinBopomofoMap

namespace MandarinErhua {

// Folds the character 儿 in its erhua reading (a neutral-tone "er") into the syllable before it
// (unless that is empty or another "er"), scanning from the end. `characters` holds the Han
// character of each syllable ("" where it is not known) and shrinks with the list; 二, 而 and a
// full-tone 儿 (女儿) stay syllables of their own.
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, std::vector<std::string>& characters);

}  // namespace MandarinErhua

}  // namespace sonalith
